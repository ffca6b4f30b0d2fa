// The launch page in chromium against `varo-vodorez --serve-ui` with the real launcher commands, a
// fake Steam tree (with a stand-in client when a case starts one) and a recording URL opener.
// Started by run-launcher-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const server = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const tmp = process.env.VARO_TMP;
const opened = path.join(tmp, 'opened');
const steamDir = process.env.VARO_STEAM;
const localconfig = path.join(steamDir, 'userdata', '1001', 'config', 'localconfig.vdf');
const snapshotsDir = path.join(tmp, 'local', 'VaroVodorez', 'launch-management', 'snapshots');
const snapshotCount = () => (existsSync(snapshotsDir) ? readdirSync(snapshotsDir).length : 0);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1400, height: 1600 }, process.env.VARO_LAUNCHER_ONLY);
const v = (sel) => `[data-view="profiles"] ${sel}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function open(context) {
  await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(server.appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="profiles"]').click();
  await page.locator(v('[data-testid="checklist-state"]')).waitFor({ timeout: 20000 });
  await page.locator(v('[data-testid="tile-state"]')).first().filter({ hasNotText: '正在检测…' }).waitFor();
  return page;
}
// Each case works on a plan of its own (the plans are kept between cases in profiles.json).
async function freshPlan(page) {
  const before = await page.locator(v('[data-testid="plan-card"]')).count();
  await page.locator(v('[data-testid="new-plan"]')).click();
  await page.locator(v('[data-testid="plan-card"]')).nth(before).waitFor();
}
async function openedLines(count) {
  for (let i = 0; i < 400; i += 1) {
    if (existsSync(opened)) {
      const lines = readFileSync(opened, 'utf8').trim().split('\n');
      if (lines.length >= count) return lines;
    }
    await sleep(50);
  }
  return existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : [];
}
async function pickAsked(count) {
  for (let i = 0; i < 300; i++) {
    if ((await server.calls('plugin:dialog|open')).length >= count) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the folder dialog was not asked for (${count} calls expected)`);
}
const card = (page, key) => page.locator(v(`[data-key="${key}"]`)).first();
const toggle = (page, key) => card(page, key).locator('input[type="checkbox"]').check();
const message = (page) => page.locator(v('[data-testid="launch-message"]'));
const saved = (page) => page.locator(v('[data-testid="sync-row"]')).filter({ hasNotText: '正在保存到本机…' }).waitFor();

// The stand-in client, started as a user's Steam would be; ended by the case (bounded) or by the
// run script's clean-up.
async function startClient(args) {
  const child = spawn(path.join(steamDir, 'steam'), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('the stand-in Steam client did not start')), 10000);
    child.stdout.on('data', (d) => { if (String(d).includes('steam running')) { clearTimeout(t); resolve(); } });
  });
  return child;
}
async function stopClient(child) {
  if (child.exitCode !== null) return;
  child.kill('SIGTERM');
  for (let i = 0; i < 50 && child.exitCode === null; i += 1) await sleep(100);
  if (child.exitCode === null) child.kill('SIGKILL');
}

await test('launch with two arguments sends both, each encoded, in one address', async (context) => {
  rmSync(opened, { force: true });
  const page = await open(context);
  await freshPlan(page);
  await toggle(page, '-novid');
  await toggle(page, '+fps_max');
  assert.equal((await page.locator(v('[data-testid="launch-lines"]')).textContent()).trim(), '-novid +fps_max 144');
  await page.getByRole('button', { name: '启动 VARO', exact: true }).click();
  await message(page).filter({ hasText: '启动请求已发送' }).waitFor();
  assert.deepEqual(await openedLines(1), ['steam://rungameid/1172470//-novid%20%2Bfps_max%20144']);
  // A fresh app folder holds no performance transaction: the checklist says nothing is left over.
  await page.locator(v('[data-testid="checklist"]')).filter({ hasText: '性能优化无遗留事务' }).waitFor();
  await page.screenshot({ path: path.join(artifacts, 'launched.png'), fullPage: true });
});

await test('an option that fails the checks is left out of the launch and named', async (context) => {
  rmSync(opened, { force: true });
  const page = await open(context);
  await freshPlan(page);
  await toggle(page, '+cl_liveapi_session_name');
  const input = card(page, '+cl_liveapi_session_name').getByLabel('会话标识名当前值');
  await input.fill('a;b');
  await input.press('Enter');
  await page.locator(v('[data-testid="launch-lines"]')).filter({ hasText: '+cl_liveapi_session_name a;b' }).waitFor();
  await page.getByRole('button', { name: '启动 VARO', exact: true }).click();
  await message(page).filter({ hasText: '以下启动参数未通过校验' }).waitFor();
  assert.ok((await message(page).textContent()).includes('+cl_liveapi_session_name a;b'));
  // And the command itself, with an option the page cannot build.
  const r = await server.invoke('launch_only', { platform: 'steam', options: '+exec x.cfg' });
  assert.ok(JSON.stringify(r).includes('+exec x.cfg'), JSON.stringify(r));
  assert.deepEqual(await openedLines(2), ['steam://rungameid/1172470', 'steam://rungameid/1172470']);
});

await test('a pre-shared key is kept sealed, never in profiles.json, and comes back after a reload', async (context) => {
  const profiles = path.join(tmp, 'roaming', 'com.varotoolkit.desktop', 'profiles.json');
  let page = await open(context);
  await freshPlan(page);
  const name = await page.locator(v('[data-testid="plan-card"]')).last().getAttribute('data-plan');
  await toggle(page, '+cl_liveapi_requests_psk');
  const input = () => card(page, '+cl_liveapi_requests_psk').getByLabel('请求预共享密钥当前值');
  await input().fill('Sekr3t_key');
  await input().press('Enter');
  await page.locator(v('[data-testid="launch-lines"]')).filter({ hasText: '+cl_liveapi_requests_psk Sekr3t_key' }).waitFor();
  await saved(page);
  for (let i = 0; i < 100 && !existsSync(profiles); i += 1) await sleep(50);
  const stored = readFileSync(profiles, 'utf8');
  assert.ok(stored.includes('+cl_liveapi_requests_psk'), stored);
  assert.ok(!stored.includes('Sekr3t_key'), 'the key stands in profiles.json');
  await page.close();
  page = await open(context);
  await page.locator(v(`[data-plan="${name}"] .plan-main`)).click();
  assert.equal(await input().inputValue(), 'Sekr3t_key');
});

await test('tabs jump to their section, follow the scroll and move by keys; search filters', async (context) => {
  const page = await open(context);
  const tab = (id) => page.locator(v(`[data-tab="${id}"]`));
  const scroller = page.locator(v('[data-testid="arg-scroll"]'));
  assert.equal(await page.locator(v('[role="tab"]')).count(), 12);
  await tab('cat-3').click();
  const liveTop = async () => page.evaluate(() => {
    const s = document.querySelector('[data-view="profiles"] [data-testid="arg-scroll"]');
    const sec = s.querySelector('[data-section="cat-3"]');
    return Math.round(sec.getBoundingClientRect().top - s.getBoundingClientRect().top);
  });
  for (let i = 0; i < 100 && Math.abs(await liveTop()) > 30; i += 1) await sleep(50);
  assert.ok(Math.abs(await liveTop()) <= 30, `picture section at ${await liveTop()} px`);
  // Scrolling by hand marks the section in the top band.
  await scroller.evaluate((s) => s.querySelector('[data-section="cat-7"]').scrollIntoView({ block: 'start' }));
  await page.locator(v('[data-tab="cat-7"][aria-selected="true"]')).waitFor();
  await tab('cat-7').focus();
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'recommended');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'cat-10');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'recommended');

  await page.getByLabel('搜索参数').fill('RAW');
  await page.locator(v('[data-testid="hit-count"]')).filter({ hasText: '命中 1 项参数' }).waitFor();
  assert.equal(await page.locator(v('[data-section="filtered"] [data-key]')).count(), 1);
  assert.equal(await page.locator(v('[role="tab"]')).count(), 0);
  await page.getByLabel('搜索参数').fill('');
  await freshPlan(page);
  await page.getByLabel('仅看已启用').check();
  await page.locator(v('[data-testid="no-match"]')).filter({ hasText: '没有匹配的参数' }).waitFor();
  await page.getByLabel('仅看已启用').uncheck();
  await page.locator(v('[data-tab="recommended"][aria-selected="true"]')).waitFor();
});

await test('plans are renamed, copied and deleted, and kept across a reload', async (context) => {
  let page = await open(context);
  await freshPlan(page);
  const last = page.locator(v('[data-testid="plan-card"]')).last();
  const name = await last.getAttribute('data-plan');
  await toggle(page, '-high');
  await page.getByRole('button', { name: `重命名 ${name}`, exact: true }).click();
  const field = page.getByLabel('方案名称');
  assert.equal(await field.inputValue(), name);
  await field.fill('   ');
  assert.ok(await page.getByRole('button', { name: '保存名称', exact: true }).isDisabled());
  await field.fill('排位方案');
  await field.press('Enter');
  await page.locator(v('[data-plan="排位方案"]')).waitFor();
  await page.getByRole('button', { name: '创建 排位方案 的副本', exact: true }).click();
  await page.locator(v('[data-plan="排位方案（副本）"].active')).waitFor();
  assert.equal((await page.locator(v('[data-testid="launch-lines"]')).textContent()).trim(), '-high');
  await page.getByRole('button', { name: '删除 排位方案（副本）', exact: true }).click();
  const del = page.locator(v('[data-testid="delete-dialog"]'));
  assert.ok((await del.textContent()).includes('删除“排位方案（副本）”'));
  await del.getByRole('button', { name: '关闭删除确认', exact: true }).click();
  assert.equal(await page.locator(v('[data-plan="排位方案（副本）"]')).count(), 1, 'closing deletes nothing');
  await page.getByRole('button', { name: '删除 排位方案（副本）', exact: true }).click();
  await del.getByRole('button', { name: '确认删除方案', exact: true }).click();
  await page.locator(v('[data-plan="排位方案（副本）"]')).waitFor({ state: 'detached' });
  await saved(page);
  await page.close();
  page = await open(context);
  await page.locator(v('[data-plan="排位方案"]')).waitFor();
  assert.equal(await page.locator(v('[data-plan="排位方案（副本）"]')).count(), 0);
  // Deleting every plan leaves one new one.
  for (let n = await page.locator(v('[data-testid="plan-card"]')).count(); n > 0; n -= 1) {
    const first = await page.locator(v('[data-testid="plan-card"]')).first().getAttribute('data-plan');
    await page.getByRole('button', { name: `删除 ${first}`, exact: true }).click();
    await page.getByRole('button', { name: '确认删除方案', exact: true }).click();
  }
  await page.locator(v('[data-plan="新启动方案 1"]')).waitFor();
  assert.equal(await page.locator(v('[data-testid="plan-card"]')).count(), 1);
});

await test('the bulk actions, typed numbers and the game-default mode', async (context) => {
  const page = await open(context);
  await freshPlan(page);
  await page.getByRole('button', { name: '补齐推荐', exact: true }).click();
  await message(page).filter({ hasText: '已添加 11 项缺失推荐设置' }).waitFor();
  await page.locator(v('[data-testid="sync-row"]')).filter({ hasText: '11 项修改待应用' }).waitFor();
  const fps = card(page, '+fps_max').getByLabel('FPS 上限自定义数值');
  await fps.fill('12.6');
  await fps.press('Enter');
  await page.locator(v('[data-testid="launch-lines"]')).filter({ hasText: '+fps_max 13' }).waitFor();
  assert.equal(await fps.inputValue(), '13');
  await fps.fill('-5');
  await fps.press('Enter');
  assert.equal(await fps.inputValue(), '13');
  await card(page, '+cl_fovScale').getByRole('button', { name: '104°', exact: true }).click();
  await page.locator(v('[data-testid="launch-lines"]')).filter({ hasText: '+cl_fovScale 1.4675' }).waitFor();
  await page.getByRole('button', { name: '恢复默认…', exact: true }).click();
  await page.getByRole('button', { name: '确认恢复默认设置', exact: true }).click();
  await page.locator(v('[data-testid="launch-lines"]')).filter({ hasText: '（游戏默认启动 · 无工具参数）' }).waitFor();
  await page.locator(v('[data-testid="game-default-note"]')).waitFor();
  assert.ok(await card(page, '-novid').locator('input[type="checkbox"]').isDisabled());
  assert.ok(await page.getByRole('button', { name: '补齐推荐', exact: true }).isDisabled());
  assert.ok((await message(page).textContent()).includes('当前方案已恢复为游戏默认启动设置'));
});

await test('the EA game folder is picked, checked and stored', async (context) => {
  const page = await open(context);
  await page.locator(v('[data-platform="ea"]')).click();
  await page.locator(v('[data-platform="ea"] [data-testid="tile-state"]')).filter({ hasText: '已安装 · 游戏位置待确认' }).waitFor();
  await server.fixtures({ 'plugin:dialog|open': { value: path.join(tmp, 'not-a-game') } });
  await page.locator(v('[data-testid="pick-ea-folder"]')).click();
  await page.locator(v('[data-testid="launch-error"]')).filter({ hasText: '设置游戏目录失败：目录中未找到 Varo 可执行文件（r5varo.exe / r5varo_dx12.exe）' }).waitFor();
  await server.fixtures({ 'plugin:dialog|open': { value: null } });
  const asked = (await server.calls('plugin:dialog|open')).length;
  await page.locator(v('[data-testid="pick-ea-folder"]')).click();
  // The cancelled pick must have asked before the next answer is set: on a busy machine the click's
  // request can come later, take the game folder and remove the button the next click is for.
  await pickAsked(asked + 1);
  await server.fixtures({ 'plugin:dialog|open': { value: path.join(tmp, 'ea-game') } });
  await page.locator(v('[data-testid="pick-ea-folder"]')).click();
  await message(page).filter({ hasText: `已记录 EA 版 Varo 安装目录：${path.join(tmp, 'ea-game')}` }).waitFor();
  await page.locator(v('[data-platform="ea"] [data-testid="tile-state"]')).filter({ hasText: '已检测 · 已记录游戏目录' }).waitFor();
  assert.equal(await page.locator(v('[data-testid="pick-ea-folder"]')).count(), 0);
  const picks = await server.calls('plugin:dialog|open');
  assert.equal(picks.at(-1).args.options.title, '选择 EA 版 Varo 安装目录（包含 r5varo.exe 或 r5varo_dx12.exe）');
  assert.equal(picks.at(-1).args.options.directory, true);
  await server.fixtures({ 'plugin:dialog|open': null });
});

await test('a failing performance check leaves the rest of the checklist', async (context) => {
  await server.fixtures({ performance_status: { error: '性能模块未响应', replace: true } });
  try {
    const page = await open(context);
    await page.locator(v('[data-testid="checklist"]')).filter({ hasText: '性能状态未知' }).waitFor();
    await page.locator(v('[data-testid="checklist-failure"]')).filter({ hasText: '部分检查未能完成：性能模块未响应' }).waitFor();
    assert.ok((await page.locator(v('[data-testid="checklist"]')).textContent()).includes('Steam 已识别'));
  } finally {
    await server.fixtures({ performance_status: null });
  }
});

await test('review then confirm writes Steam options behind a snapshot', async (context) => {
  const before = readFileSync(localconfig, 'utf8');
  const snaps = snapshotCount();
  const page = await open(context);
  await freshPlan(page);
  await toggle(page, '-novid');
  await page.getByRole('button', { name: '应用启动项', exact: true }).click();
  const dialog = page.locator(v('[data-testid="review-dialog"]'));
  await dialog.waitFor();
  assert.equal((await dialog.locator('[data-testid="review-current"]').textContent()).trim(), '-high');
  assert.equal((await dialog.locator('[data-testid="review-desired"]').textContent()).trim(), '-high -novid');
  assert.equal(readFileSync(localconfig, 'utf8'), before, 'the review writes nothing');
  await dialog.getByRole('button', { name: '取消', exact: true }).click();
  await message(page).filter({ hasText: '已取消写入；未修改任何文件。' }).waitFor();
  await page.getByRole('button', { name: '应用启动项', exact: true }).click();
  await dialog.locator('[data-testid="review-confirm"]').filter({ hasText: '确认写入 Steam' }).click();
  await message(page).filter({ hasText: '启动方案已安全应用。 已创建恢复快照。' }).waitFor({ timeout: 30000 });
  assert.ok(readFileSync(localconfig, 'utf8').includes('"LaunchOptions"\t\t"-high -novid"'), readFileSync(localconfig, 'utf8'));
  assert.equal(snapshotCount(), snaps + 1);
  await page.locator(v('[data-testid="sync-row"]')).filter({ hasText: '已与平台同步' }).waitFor();
  await page.locator(v('.plan-card.active [data-testid="plan-badge"]')).filter({ hasText: '✓' }).waitFor();
  assert.ok((await page.locator(v('.plan-card.active .plan-main')).getAttribute('title')).startsWith('1 项参数 · 上次由工具应用 · 上次应用 '));
  await page.locator(v('[data-testid="checklist"]')).filter({ hasText: `有 ${snaps + 1} 个应用前快照` }).waitFor();
  await page.screenshot({ path: path.join(artifacts, 'applied.png'), fullPage: true });
});

await test('confirming while Steam runs quits it first and asks again when its exit changed the file', async (context) => {
  // The client holds the file as it is now; the player then edits it outside. On its way out the
  // client writes its own copy back, as Steam does.
  const held = readFileSync(localconfig, 'utf8');
  const client = await startClient(['--rewrite-on-exit']);
  try {
    writeFileSync(localconfig, held.replace('"LaunchOptions"\t\t"', '"LaunchOptions"\t\t"-nojoy '));
    const page = await open(context);
    await freshPlan(page);
    await toggle(page, '-preload');
    await page.getByRole('button', { name: '应用启动项', exact: true }).click();
    const dialog = page.locator(v('[data-testid="review-dialog"]'));
    await dialog.waitFor();
    assert.ok((await dialog.locator('[data-testid="review-current"]').textContent()).includes('-nojoy'));
    const snaps = snapshotCount();
    await dialog.locator('[data-testid="review-confirm"]').filter({ hasText: '确认并退出 Steam 后写入' }).click();
    await message(page).filter({ hasText: '平台状态在确认后发生了变化' }).waitFor({ timeout: 90000 });
    assert.equal(client.exitCode, 0, 'the client was asked to quit and did');
    assert.equal(readFileSync(localconfig, 'utf8'), held, 'nothing written over the client\'s copy');
    assert.equal(snapshotCount(), snaps);
    assert.ok(!(await dialog.locator('[data-testid="review-current"]').textContent()).includes('-nojoy'));
    await dialog.locator('[data-testid="review-confirm"]').click();
    await message(page).filter({ hasText: '启动方案已安全应用。' }).waitFor({ timeout: 30000 });
    assert.ok(readFileSync(localconfig, 'utf8').includes('-preload'));
  } finally {
    await stopClient(client);
  }
});

await browser.close();
process.exit(failures() ? 1 : 0);
