// The settings view and its sidebar editor in chromium against `varo-vodorez --serve-ui` with the
// real commands and the fake log server. Started by run-settings-browser.sh; argument: the web UI
// folder.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, calls } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const appDir = process.env.VARO_APP_DIR;
const fw = `http://127.0.0.1:${process.env.VARO_FW_HTTP}`;
const control = async (p) => (await fetch(fw + p)).text();
const puts = async () => JSON.parse(await control('/_fw/requests')).filter((r) => r.method === 'PUT');
const stateFile = path.join(appDir, 'log-upload-state.json');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1300, height: 1400 }, process.env.VARO_SETTINGS_ONLY || '');
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const view = '[data-view="settings"]';

async function open(context, { notice = true } = {}) {
  if (notice) await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor({ timeout: 20000 });
  await page.locator('[data-nav="settings"]').click();
  await page.locator(`${view} .settings`).waitFor();
  return page;
}

await test('the notice stores the switch; an upload sends the masked tail with its headers in order', async (context) => {
  await control('/_fw/clear');
  await control('/_fw/set?prefix=/logs/upload/&fw_status=200');
  const page = await open(context, { notice: false });
  assert.equal(existsSync(stateFile), false);
  await page.locator('.notice button', { hasText: '知道了' }).click();
  for (let i = 0; i < 50 && !existsSync(stateFile); i += 1) await page.waitForTimeout(100);
  assert.equal(JSON.parse(readFileSync(stateFile, 'utf8')).enabled, true);
  assert.equal((await puts()).length, 0);

  const msg = page.locator(`${view} [data-msg="log-upload"]`);
  await page.locator(`${view} [data-option="log-upload"] button`, { hasText: '立即上传' }).click();
  await msg.filter({ hasText: '上传成功，感谢帮工具箱变得更好。' }).waitFor();
  const sent = await puts();
  assert.equal(sent.length, 1);
  assert.match(sent[0].path, /^\/logs\/upload\/[0-9a-f]{32}\/\d{8}-\d{6}\.log$/);
  const order = Object.keys(sent[0].headers).filter((k) => k === 'Content-Type' || k.startsWith('X-'));
  assert.deepEqual(order, ['Content-Type', 'X-App-Version', 'X-Client-Id', 'X-Upload-Reason']);
  assert.match(sent[0].headers['X-App-Version'], /^\d+\.\d+\.\d+/);
  assert.equal(sent[0].headers['X-Upload-Reason'], 'manual');
  const body = sent[0].body;
  for (const kept of ['[隧道地址已脱敏]', '?k=[已脱敏]&x=1', '/home/[用户名]/x']) assert.ok(body.includes(kept), kept);
  for (const gone of ['alice', 'u:p', '10.0.0.2', 'example.org']) assert.ok(!body.includes(gone), gone);

  await page.locator(`${view} [data-option="log-upload"] button`, { hasText: '立即上传' }).click();
  await msg.filter({ hasText: '上传失败：两次上传间隔至少 60 秒' }).waitFor();
  assert.equal((await puts()).length, 1);

  // A minute later the server fails: the state shows it and the day of success stays.
  const state = JSON.parse(readFileSync(stateFile, 'utf8'));
  state.lastAttemptAtMs -= 61000;
  state.lastUploadDay = '20000101';
  writeFileSync(stateFile, JSON.stringify(state));
  await control('/_fw/set?prefix=/logs/upload/&fw_status=500&fw_body=');
  await page.locator(`${view} [data-option="log-upload"] button`, { hasText: '立即上传' }).click();
  await msg.filter({ hasText: '上传失败：服务器返回 500 Internal Server Error' }).waitFor();
  await page.locator(`${view} [data-last-upload]`).filter({ hasText: '服务器返回 500 Internal Server Error' }).waitFor();
  assert.equal(JSON.parse(readFileSync(stateFile, 'utf8')).lastUploadDay, '20000101');

  await page.locator(`${view} [data-switch="log-upload"]`).click();
  await msg.filter({ hasText: '已关闭：' }).waitFor();
  assert.equal(JSON.parse(readFileSync(stateFile, 'utf8')).enabled, false);
  await shot(page, 'settings');
});

await test('an API key saves once, sealed, and comes back after a reload', async (context) => {
  const page = await open(context);
  const key = 'UserKey-5f1c9e0a77';
  await page.locator(`${view} [data-field="api-key"]`).pressSequentially(key, { delay: 20 });
  await page.locator(`${view} .settings__saved`).waitFor();
  await page.waitForTimeout(800);
  // Typed key by key, written once after the pause.
  const writes = (await calls('plugin:store|set')).filter((c) => c.args.key === 'varotoolkit_api_key');
  assert.deepEqual(writes.map((c) => c.args.value), [key]);
  assert.match(await page.locator(`${view} [data-key-source]`).textContent(), /你自己填写的 Key/);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  assert.ok(!stored.includes(key), 'the key is not in local storage');
  const holders = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (readFileSync(p).includes(key)) holders.push(p);
    }
  };
  const roots = [process.env.LOCALAPPDATA, process.env.APPDATA].filter((r) => r && existsSync(r));
  roots.forEach(walk);
  assert.deepEqual(holders, []);
  const secrets = roots.flatMap((r) => readdirSync(r, { recursive: true })).filter((f) => String(f).endsWith('secrets.json'));
  assert.ok(secrets.length > 0, 'secrets.json exists');
  await page.reload();
  await page.locator('[data-nav="settings"]').click();
  await page.waitForFunction((k) => document.querySelector('[data-view="settings"] [data-field="api-key"]')?.value === k, key);
});

await test('proxy text is checked and sent once; autostart writes and removes its entry', async (context) => {
  const page = await open(context);
  const before = (await calls('set_custom_proxy')).length;
  const input = page.locator(`${view} [data-field="proxy"]`);
  await page.waitForTimeout(800);
  assert.equal((await calls('set_custom_proxy')).length, before, 'opening sends nothing');
  await input.fill('socks5://:0');
  await page.locator(`${view} [data-msg="proxy"]`).filter({ hasText: '保存失败：' }).waitFor();
  assert.equal((await calls('set_custom_proxy')).length, before);
  await input.fill('');
  await input.pressSequentially('socks5://127.0.0.1:10808', { delay: 15 });
  await page.locator(`${view} [data-msg="proxy"]`).filter({ hasText: '网络通道设置已保存。' }).waitFor();
  const sent = (await calls('set_custom_proxy')).slice(before);
  assert.deepEqual(sent.map((c) => c.args.proxy), ['socks5://127.0.0.1:10808']);

  const entry = path.join(process.env.XDG_CONFIG_HOME, 'autostart');
  const sw = page.locator(`${view} [data-switch="autostart"]`);
  await page.waitForFunction(() => !document.querySelector('[data-view="settings"] [data-switch="autostart"]')?.disabled);
  await sw.click();
  await page.locator(`${view} [data-msg="autostart"]`).filter({ hasText: '已开启开机自启' }).waitFor();
  assert.equal(readdirSync(entry).filter((f) => f.endsWith('.desktop')).length, 1);
  await sw.click();
  await page.locator(`${view} [data-msg="autostart"]`).filter({ hasText: '已关闭开机自启' }).waitFor();
  assert.equal(existsSync(entry) ? readdirSync(entry).filter((f) => f.endsWith('.desktop')).length : 0, 0);
});

await test('the backup text promises only what the backup holds (snapshots and favourites), the autostart text no tray click', async (context) => {
  const page = await open(context);
  const text = await page.locator(`${view} [data-backup-text]`).textContent();
  assert.match(text, /^查询快照与关注列表保存在本机，可一键备份与迁移/);
  assert.match(text, /配置集与个人设置不在这份备份里/);
  assert.equal(await page.locator(`${view}`, { hasText: '点托盘图标' }).count(), 0);
});

await test('sidebar editor: Alt+Down moves the first row, a short press moves nothing, order survives a reload', async (context) => {
  const page = await open(context);
  const rows = page.locator(`${view} .nav-row`);
  const ids = () => rows.evaluateAll((els) => els.map((e) => e.dataset.navId));
  const first = await ids();
  // A press that moves less than 6 px writes nothing.
  const handle = rows.nth(0).locator('.nav-row__handle');
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(box.x + 5, box.y + 9);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => localStorage.getItem('varotoolkit_nav_prefs_v1')), null);

  await handle.focus();
  await page.keyboard.press('Alt+ArrowDown');
  const moved = await ids();
  assert.deepEqual(moved.slice(0, 2), [first[1], first[0]]);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.nav-row')?.dataset.navId), first[0]);
  // Alt+Up on the new first row's neighbour at the top does nothing.
  await rows.nth(0).locator('.nav-row__handle').focus();
  await page.keyboard.press('Alt+ArrowUp');
  assert.deepEqual(await ids(), moved);
  const sidebar = await page.locator('.sidebar [data-nav]').evaluateAll((els) => els.map((e) => e.dataset.nav));
  assert.ok(sidebar.indexOf(first[1]) < sidebar.indexOf(first[0]), 'the sidebar follows');

  // Dragging the second row above the first by pointer.
  const h2 = rows.nth(1).locator('.nav-row__handle');
  const b2 = await h2.boundingBox();
  const b1 = await rows.nth(0).boundingBox();
  await page.mouse.move(b2.x + 5, b2.y + 5);
  await page.mouse.down();
  await page.mouse.move(b2.x + 5, b2.y - 2, { steps: 3 });
  await page.mouse.move(b2.x + 5, b1.y + 2, { steps: 3 });
  await page.mouse.up();
  assert.deepEqual((await ids()).slice(0, 2), first.slice(0, 2));

  await page.keyboard.press('Tab');
  await rows.nth(0).locator('.nav-row__handle').focus();
  await page.keyboard.press('Alt+ArrowDown');
  await page.reload();
  await page.locator('[data-nav="settings"]').click();
  await rows.first().waitFor();
  assert.deepEqual((await ids()).slice(0, 2), [first[1], first[0]]);

  await rows.nth(0).locator('.nav-row__eye').click();
  assert.equal(await page.locator(`.sidebar [data-nav="${first[1]}"]`).count(), 0);
});

await browser.close();
if (failures() > 0) process.exit(1);
