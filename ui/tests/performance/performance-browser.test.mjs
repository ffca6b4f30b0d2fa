// The performance page in chromium against `varo-vodorez --serve-ui` with the real performance
// and automatic game mode commands; a stand-in game is started here when a case needs one.
// Started by run-performance-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const server = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1400, height: 1600 }, process.env.VARO_PERFORMANCE_ONLY);
const v = (sel) => `[data-view="performance"] ${sel}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function open(context) {
  await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(server.appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="performance"]').click();
  await page.locator(v('[data-headline]')).waitFor({ timeout: 30000 });
  return page;
}

// A stand-in game for the length of `fn`; ended (bounded) afterwards.
async function withGame(fn) {
  const game = spawn(process.env.VARO_GAME, ['120'], { stdio: 'ignore' });
  try {
    for (let i = 0; i < 100; i += 1) {
      if ((await server.invoke('auto_game_mode_status')).value?.varoRunning) break;
      await sleep(100);
    }
    return await fn(game);
  } finally {
    game.kill('SIGTERM');
    await Promise.race([new Promise((r) => game.once('exit', r)), sleep(3000)]);
    if (game.exitCode === null && game.signalCode === null) game.kill('SIGKILL');
  }
}

// A command's answer through the server (not the page); fails the case on an error.
async function call(cmd, args = {}) {
  const r = await server.invoke(cmd, args);
  assert.ok(r.ok, `${cmd}: ${JSON.stringify(r)}`);
  return r.value;
}
const count = async (cmd) => (await server.calls(cmd)).length;
async function waitFor(pred, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await pred()) return; await sleep(100); }
  assert.fail(`timed out: ${what}`);
}

await test('the status card names each state', async (context) => {
  const running = { running: true, processId: 42, executable: 'r5varo.exe', executablePath: '/g/r5varo.exe', creationTime: 1 };
  const idle = { running: false, processId: null, executable: null, executablePath: null, creationTime: null };
  const st = (over) => ({ replace: true, value: { schemaVersion: 2, writeEnabled: true, activeTransaction: false, recoveryRequired: false, varoProcess: idle, message: '', ...over } });
  const autoStatus = (over) => ({ replace: true, value: { enabled: false, varoRunning: false, active: false, suppressedCount: 0, restorePendingCount: 0, restoreFailures: [], skippedRecent: [], selfUnsuppressed: [], visibleWindowExempt: 0, ...over } });
  const config = (enabled) => ({ replace: true, value: { enabled, whitelist: [], optimizeMode: 'competitive' } });
  const cases = [
    [{ performance_status: st({ recoveryRequired: true, activeTransaction: true, writeEnabled: false }) }, '上次优化未完整恢复', 'recover'],
    [{ performance_status: st({ activeTransaction: true }) }, '优化正在生效', 'restore'],
    [{ auto_game_mode_status: { replace: true, error: '读取失败' } }, '自动优化状态不可用', null],
    [{ auto_game_mode_config: config(true), auto_game_mode_status: autoStatus({ enabled: true, varoRunning: true }), performance_status: st({ varoProcess: running }) }, 'Varo 已识别，即将自动优化', null],
    [{ auto_game_mode_config: config(true), auto_game_mode_status: autoStatus({ enabled: true }) }, '等待 Varo 启动', null],
    [{}, '自动优化未开启', null],
  ];
  for (const [fixtures, headline, button] of cases) {
    await server.fixtures({ performance_status: null, auto_game_mode_status: null, auto_game_mode_config: null, ...fixtures });
    const page = await open(context);
    await page.locator(v('[data-headline]')).filter({ hasText: headline }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator(v('[data-action="recover"]')).count(), button === 'recover' ? 1 : 0, headline);
    assert.equal(await page.locator(v('[data-action="restore"]')).count(), button === 'restore' ? 1 : 0, headline);
    await page.close();
  }
  await server.fixtures({ performance_status: null, auto_game_mode_status: null, auto_game_mode_config: null });
});

await test('switching on tells whether the game already runs', async (context) => {
  let page = await open(context);
  await page.locator(v('[data-input="auto-enabled"]')).click();
  await page.locator(v('[data-feedback]')).filter({ hasText: '启动 Varo 后自动生效。' }).waitFor();
  assert.equal((await call('auto_game_mode_config')).enabled, true);
  await page.locator(v('[data-input="auto-enabled"]')).click();
  await page.locator(v('[data-feedback]')).filter({ hasText: '已关闭：被压制的后台程序与自动应用的优化正在恢复原值。' }).waitFor();
  await page.close();
  await withGame(async () => {
    page = await open(context);
    await page.locator(v('[data-game-line]')).filter({ hasText: 'Varo 已识别 · PID' }).waitFor({ timeout: 20000 });
    await page.locator(v('[data-input="auto-enabled"]')).click();
    await page.locator(v('[data-feedback]')).filter({ hasText: '检测到 Varo 正在运行，数秒内生效。' }).waitFor();
    await page.screenshot({ path: path.join(artifacts, 'switched-on.png'), fullPage: true });
    await page.locator(v('[data-input="auto-enabled"]')).click();
    await page.locator(v('[data-feedback]')).filter({ hasText: '已关闭' }).waitFor();
  });
  assert.equal((await call('auto_game_mode_config')).enabled, false);
});

await test('a whitelist change while a save runs is refused and keeps the input', async (context) => {
  const page = await open(context);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/__varo/invoke', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd === 'auto_game_mode_set_config') await held;
    await route.continue();
  });
  await page.locator(v('[data-whitelist] summary')).click();
  const input = page.locator(v('[data-input="whitelist"]'));
  await input.fill(' Chrome.EXE ');
  await page.locator(v('[data-action="whitelist-add"]')).click();
  await input.fill('second.exe');
  await input.press('Enter');
  await page.locator(v('[data-feedback]')).filter({ hasText: '正在保存上一项变更，请稍候再试' }).waitFor();
  assert.equal(await input.inputValue(), 'second.exe');
  release();
  await page.locator(v('[data-whitelist-entry]')).filter({ hasText: 'chrome.exe' }).waitFor();
  assert.deepEqual((await call('auto_game_mode_config')).whitelist, ['chrome.exe']);
  await page.unroute('**/__varo/invoke');
  await call('auto_game_mode_set_config', { enabled: false, whitelist: [], optimizeMode: 'competitive' });
});

await test('the picker shows at most 60 unique programs that may be lowered', async (context) => {
  const list = [];
  for (let i = 0; i < 70; i += 1) list.push({ pid: 1000 + i, name: `p${i}.exe`, excluded: false, reason: null });
  list.splice(3, 0, { pid: 5, name: 'P1.EXE', excluded: false, reason: null }, { pid: 6, name: 'svchost.exe', excluded: true, reason: '反作弊/系统/安全软件/启动器，硬编码排除' });
  await server.fixtures({ performance_background_processes: { replace: true, value: list } });
  const page = await open(context);
  await page.locator(v('[data-whitelist] summary')).click();
  await page.locator(v('[data-picker-item]')).first().waitFor();
  const names = (await page.locator(v('[data-picker-item]')).allTextContents()).map((t) => t.trim().split(' ')[0].toLowerCase());
  assert.equal(names.length, 60);
  assert.equal(new Set(names).size, 60);
  assert.ok(!names.includes('svchost.exe'));
  await server.fixtures({ performance_background_processes: null });
});

// An applied transaction reads as needing a restore ("立即恢复"); a prepared one as active ("结束优化").
await test('an optimisation in force reads as in effect; only an unfinished one is red', async (context) => {
  const governor = path.join(process.env.VARO_SYS, 'devices/system/cpu/cpufreq/policy0/scaling_governor');
  const journal = path.join(process.env.VARO_PERF_DIR, 'active-transaction.json');
  await withGame(async () => {
    const plan = await call('performance_preview', { mode: 'competitive' });
    const applied = await call('performance_apply', { planId: plan.planId, confirmed: true });
    assert.equal(applied.state, 'applied', JSON.stringify(applied));
    assert.equal(readFileSync(governor, 'utf8').trim(), 'performance');
    const page = await open(context);
    await page.locator(v('[data-headline]')).filter({ hasText: '优化正在生效' }).waitFor({ timeout: 20000 });
    const card = page.locator(v('[data-status-card]'));
    assert.doesNotMatch(await card.getAttribute('class'), /card--danger/);
    assert.doesNotMatch(await card.innerText(), /写入未开放|未完整恢复/);
    assert.equal(await page.locator(v('[data-action="recover"]')).count(), 0);
    await page.screenshot({ path: path.join(artifacts, 'applied.png'), fullPage: true });
    await page.locator(v('[data-action="restore"]')).click();
    await page.locator(v('[data-feedback]')).filter({ hasText: '系统原值已恢复' }).waitFor({ timeout: 20000 });
    await page.locator(v('[data-headline]')).filter({ hasText: '自动优化未开启' }).waitFor({ timeout: 20000 });
    assert.equal(readFileSync(governor, 'utf8').trim(), 'powersave');
    await page.close();
  });
  const snapshot = (state) => ({ schemaVersion: 2, transactionId: 'txn-1-1-0', state, createdAtUnixMs: 1, varoProcessId: null,
    varoExecutablePath: null, varoCreationTime: null, origin: null, applied: [] });
  mkdirSync(process.env.VARO_PERF_DIR, { recursive: true });
  // A restore that did not finish is the one red state.
  writeFileSync(journal, JSON.stringify(snapshot('recovery_required'), null, 2));
  let page = await open(context);
  await page.locator(v('[data-headline]')).filter({ hasText: '上次优化未完整恢复' }).waitFor({ timeout: 20000 });
  assert.match(await page.locator(v('[data-status-card]')).getAttribute('class'), /card--danger/);
  await page.locator(v('[data-action="recover"]')).click();
  await page.locator(v('[data-feedback]')).filter({ hasText: '异常事务已恢复' }).waitFor({ timeout: 20000 });
  assert.ok(!existsSync(journal));
  await page.close();
  writeFileSync(journal, JSON.stringify(snapshot('prepared'), null, 2));
  page = await open(context);
  await page.locator(v('[data-headline]')).filter({ hasText: '优化正在生效' }).waitFor({ timeout: 20000 });
  await page.locator(v('[data-action="restore"]')).click();
  await page.locator(v('[data-feedback]')).filter({ hasText: '已清理未执行的空事务' }).waitFor({ timeout: 20000 });
  assert.ok(!existsSync(journal));
});

await test('copying the diagnostics puts 2-space JSON on the clipboard', async (context) => {
  const page = await open(context);
  await page.locator(v('[data-advanced] summary')).click();
  await server.reset();
  await page.locator(v('[data-action="copy-diagnostics"]')).click();
  await page.locator(v('[data-feedback]')).waitFor();
  const copies = await server.calls('clipboard_write_text');
  assert.equal(copies.length, 1);
  const text = copies[0].args.text;
  assert.ok(text.startsWith('{\n  "schemaVersion": 2,\n  "generatedAtUnixMs"'), text.slice(0, 80));
  assert.equal(JSON.parse(text).platform, 'linux');
});

await test('no polling while the window is hidden, one refresh on return', async (context) => {
  const page = await open(context);
  await server.api('POST', '/__varo/test/emit', { event: 'app-window-visibility', payload: false });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-window-engaged') === 'false');
  const before = await count('auto_game_mode_status');
  await sleep(11000);  // two poll periods
  assert.equal(await count('auto_game_mode_status'), before, 'polled while hidden');
  await server.api('POST', '/__varo/test/emit', { event: 'app-window-visibility', payload: true });
  await waitFor(async () => (await count('auto_game_mode_status')) > before, 4000, 'refresh on return');
});

await browser.close();
process.exit(failures() ? 1 : 0);
