// The account gate and dialogs in the browser, against the real account commands and the fake
// account service. Started by run-account-browser.sh in phases; argument: the web UI folder.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, pagePixels, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, invoke, calls } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const phase = process.env.VARO_ACCOUNT_PHASE;
const fw = `http://127.0.0.1:${process.env.VARO_FW_HTTP}`;
const TOKEN = 'tok-Fixture-7d3e9a51c2';

const control = async (p) => (await fetch(fw + p)).text();
const rule = (apiPath, params) => control(`/_fw/set?path=${encodeURIComponent(`/api/account${apiPath}`)}&${params}`);
const errorReply = (apiPath, status, body) =>
  rule(apiPath, `fw_status=${status}&fw_body=${encodeURIComponent(body)}&fw_type=application/json`);

function filesHolding(root, needle) {
  const hits = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      const st = statSync(p);
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && readFileSync(p).includes(needle)) hits.push(p);
    }
  };
  walk(root);
  return hits;
}

async function openApp(context, { noticeSeen = true } = {}) {
  const page = await context.newPage();
  page.log = [];
  page.on('console', (m) => page.log.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.log.push(`pageerror: ${e.message}`));
  if (noticeSeen) await page.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  await page.goto(appUrl);
  return page;
}

const gate = (page) => page.locator('[data-auth-gate]');
const panelMessage = (page) => page.locator('[data-auth-message]');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1280, height: 800 }, process.env.VARO_ACCOUNT_ONLY || '');

if (phase === 'online') {
  await test('the gate asks for a sign-in and shows each refusal of a registration in Chinese', async (context) => {
    await control('/_fw/clear');
    const page = await openApp(context);
    await gate(page).locator('.gate__title', { hasText: '登录后使用 Varo Vodorez' }).waitFor();
    assert.equal(await page.locator('[data-account-entry]').count(), 0);
    // The gate's promise is what the program keeps: the tuner reads the game's process and changes
    // its scheduling, the game-config views write the game's own files.
    const claim = (await page.locator('[data-gate-claim]').textContent()).trim();
    assert.doesNotMatch(claim, /不读(取)?游戏进程|不改游戏文件/);
    for (const said of ['读取游戏进程', '优先级', 'profile.cfg', 'videoconfig.txt', 'settings.cfg', '不读写游戏内存'])
      assert.ok(claim.includes(said), `${said}: ${claim}`);
    await page.screenshot({ path: path.join(process.env.VARO_ARTIFACTS, 'gate.png') });
    await page.locator('[data-mode-register]').click();
    const submit = page.locator('[data-submit]');
    // A code request starts the countdown; another address drops the request and its message.
    await page.locator('[data-email]').fill('Code.Player@example.com');
    await page.locator('[data-send-code]').click();
    await panelMessage(page).filter({ hasText: '验证码已发送' }).waitFor();
    assert.match(await page.locator('[data-send-code]').textContent(), /^\s*(60|59|58)s\s*$/);
    const codeReq = JSON.parse(await control('/_fw/requests')).filter((r) => r.path === '/api/account/verify-code/request');
    assert.equal(codeReq[0].body, '{"email":"code.player@example.com"}');
    await page.locator('[data-email]').fill('other@example.com');
    await panelMessage(page).waitFor({ state: 'detached' });
    assert.equal((await page.locator('[data-send-code]').textContent()).trim(), '发送验证码');
    await page.locator('[data-email]').fill('New.Player@example.c');
    await page.locator('[data-code]').fill('123456');
    await page.locator('[data-password]').fill('1234567');
    assert.equal(await submit.isDisabled(), true);  // one-letter top-level label, 7-character password
    await page.locator('[data-email]').fill(' New.Player@Example.com ');
    assert.equal(await submit.isDisabled(), true);
    await page.locator('[data-password]').fill('12345678');
    assert.equal(await submit.isDisabled(), false);
    const cases = [
      [409, '{"error":"email_exists"}', '该邮箱已注册，请直接登录。'],
      [400, '{"error":"code_invalid"}', '验证码不正确或已过期。'],
      [400, '{"error":"code_exhausted"}', '验证码错误次数过多，请重新获取。'],
      [400, '{"error":"invalid_email"}', '邮箱格式不正确。'],
      [400, '{"error":"password_length"}', '密码长度不符合要求（8–128 位）。'],
      [429, '{"error":"rate_limited"}', '操作过于频繁，请稍后再试。'],
      [500, '<html><body>Internal</body></html>', '请求失败（500）：unknown'],
    ];
    for (const [status, body, text] of cases) {
      await errorReply('/register', status, body);
      await submit.click();
      await panelMessage(page).filter({ hasText: text }).waitFor();
    }
    const sent = JSON.parse(await control('/_fw/requests')).filter((r) => r.path === '/api/account/register');
    assert.equal(sent.length, cases.length);
    assert.equal(sent[0].body, '{"code":"123456","email":"new.player@example.com","password":"12345678"}');
    await control('/_fw/clear');
    await submit.click();
    await panelMessage(page).filter({ hasText: '注册成功，请使用刚设置的密码登录。' }).waitFor();
    assert.equal(await page.locator('[data-auth-panel]').getAttribute('data-mode'), 'login');
  });

  await test('the code texts name one period, the one the service names, and a service without mail says where the code is', async (context) => {
    await control('/_fw/clear');
    const page = await openApp(context);
    await page.locator('[data-mode-register]').click();
    const note = page.locator('[data-auth-note]');
    assert.equal((await note.textContent()).trim(), '密码须为 8–128 位；验证码 15 分钟内有效。');
    // The maker's service says nothing of the code: the mail, and the one period the form knows.
    await page.locator('[data-email]').fill('period.player@example.com');
    await page.locator('[data-send-code]').click();
    const mailed = (await panelMessage(page).filter({ hasText: '验证码已发送' }).textContent()).trim();
    assert.match(mailed, /请查收邮件（含垃圾箱），15 分钟内有效。/);
    assert.doesNotMatch(mailed, /30 分钟/);
    // A service without mail (the local one) says so, and how long its codes hold.
    const local = '{"ok":true,"delivery":"console","code_valid_seconds":600}';
    await rule('/password/reset-request', `fw_status=200&fw_type=application/json&fw_body=${encodeURIComponent(local)}`);
    await page.locator('[data-mode-login]').click();
    await page.locator('[data-forgot]').click();
    assert.equal((await note.textContent()).trim(), '验证码 15 分钟内有效；新密码须为 8–128 位，重置后需重新登录。');
    await page.locator('[data-email]').fill('period.player@example.com');
    await page.locator('[data-send-code]').click();
    const printed = (await panelMessage(page).filter({ hasText: '本地账号服务不发邮件' }).textContent()).trim();
    assert.equal(printed, '本地账号服务不发邮件：重置验证码已印在启动该服务的终端里（运行 scripts/run 的那个窗口），10 分钟内有效。');
    assert.equal((await note.textContent()).trim(), '验证码 10 分钟内有效；新密码须为 8–128 位，重置后需重新登录。');
    await page.screenshot({ path: path.join(process.env.VARO_ARTIFACTS, 'code-printed.png') });
  });

  await test('About says what leaves this computer and when; the sign-in sends the settings it names', async (context) => {
    await control('/_fw/clear');
    const settings = encodeURIComponent('/api/account/settings');
    await control(`/_fw/set?path=${settings}&fw_store=1&fw_status=200&fw_type=application/json&fw_body=${encodeURIComponent('{"revision":0}')}`);
    const page = await openApp(context);
    // The fixture's profile is this address: the sync runs for the account the service confirmed.
    await page.locator('[data-email]').fill('player@example.com');
    await page.locator('[data-password]').fill('correct horse');
    await page.locator('[data-submit]').click();
    await page.locator('[data-enter-toolbox]').click();
    await gate(page).waitFor({ state: 'detached' });
    try {
      // The sign-in's sync: a fresh account's settings go up at once.
      const putAt = performance.now();
      let puts = [];
      while (!puts.length && performance.now() - putAt < 30000) {
        puts = JSON.parse(await control('/_fw/requests')).filter((r) => r.path === '/api/account/settings' && r.method === 'PUT');
        if (!puts.length) await new Promise((r) => setTimeout(r, 200));
      }
      assert.equal(puts.length, 1, 'the sign-in uploaded the settings');
      assert.equal(puts[0].tls, true);
      await page.locator('[data-nav="about"]').click();
      const sub = (await page.locator('[data-about-sub]').textContent()).trim();
      assert.doesNotMatch(sub, /不离开这台电脑/);
      assert.match(sub, /账号、云同步与日志上传/);
      const items = (await page.locator('[data-about-outbound] li').allTextContents()).map((t) => t.trim());
      assert.equal(items.length, 3, items.join('\n'));
      assert.match(items[0], /^登录时、以及已登录时每次启动：.*上传本机设置.*API Key/);
      assert.match(items[1], /云同步」开着时.*战绩快照/);
      assert.match(items[2], /^每次启动（「设置 → 隐私 → 匿名日志上传」开着时，每天最多一次）：上传脱敏后的日志尾部/);
      // The release notes say the claim changed.
      await page.locator('[data-about-note]').first().locator('button').click();
      assert.ok((await page.locator('.about__highlights li').allTextContents())
        .some((t) => t.startsWith('关于页：不再称数据不离开这台电脑')));
      await page.locator('[data-about-outbound]').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(process.env.VARO_ARTIFACTS, 'about-outbound.png') });
    } finally {
      assert.equal((await invoke('account_logout')).ok, true);
    }
  });

  await test('the log-upload notice waits until the gate is gone and then covers nothing of it', async (context) => {
    await control('/_fw/clear');
    const page = await openApp(context, { noticeSeen: false });
    await gate(page).locator('[data-auth-panel]').waitFor();
    assert.equal(await page.locator('.notice').count(), 0);
    await page.locator('[data-email]').fill('player@example.com');
    await page.locator('[data-password]').fill('correct horse');
    // The gate's own button is clickable: nothing lies over it.
    await page.locator('[data-submit]').click({ trial: true, timeout: 2000 });
    await page.locator('[data-submit]').click();
    await page.locator('[data-enter-toolbox]').click();
    await gate(page).waitFor({ state: 'detached' });
    await page.locator('.notice', { hasText: '关于匿名日志上传' }).waitFor();
    await page.locator('.notice button', { hasText: '知道了' }).click();
    await page.locator('.notice').waitFor({ state: 'detached' });
    assert.equal((await invoke('account_logout')).ok, true);
  });

  await test('signing in opens the toolbox through 进入工具箱 and keeps the token out of every file', async (context) => {
    await control('/_fw/clear');
    const page = await openApp(context);
    await page.locator('[data-email]').fill('player@example.com');
    await page.locator('[data-password]').fill('correct horse');
    await page.locator('[data-submit]').click();
    const enter = page.locator('[data-enter-toolbox]');
    await enter.waitFor();
    assert.equal(await gate(page).count(), 1);  // the gate stays until the user continues
    await enter.click();
    await gate(page).waitFor({ state: 'detached' });
    await page.locator('.sidebar [data-nav="share"]').click();
    const entry = page.locator('[data-account-entry]');
    assert.equal(await entry.getAttribute('title'), '已登录：player@example.com（点击管理）');
    assert.equal(await entry.textContent(), 'P');
    const local = await invoke('account_local_state');
    assert.equal(local.ok, true);
    assert.equal(local.value.signedIn, true);
    assert.deepEqual(filesHolding(process.env.VARO_APP_LOCAL, TOKEN), []);
    assert.deepEqual(filesHolding(process.env.VARO_APP_LOCAL, 'correct horse'), []);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(stored.includes('correct horse'), false);
    assert.equal(stored.includes(TOKEN), false);
    const file = path.join(process.env.VARO_APP_LOCAL, 'com.varotoolkit.desktop', 'account.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(statSync(path.dirname(file)).mode & 0o777, 0o700);
  });

  await test('a new avatar is the centred square of the picture at 256 × 256; other files are refused first', async (context) => {
    await control('/_fw/clear');
    const page = await openApp(context);
    const entry = page.locator('[data-account-entry]');
    await entry.waitFor();
    await entry.click();
    const dialog = page.locator('[data-account-dialog]');
    await dialog.locator('[data-account-email]').waitFor();
    await page.screenshot({ path: path.join(process.env.VARO_ARTIFACTS, 'dialog.png') });
    const file = dialog.locator('[data-avatar-file]');
    await file.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
    await dialog.locator('[data-account-message]', { hasText: '请选择 PNG、JPG、WebP 或 GIF 图片。' }).waitFor();
    // A 4000 × 3000 picture whose centre square is green and whose sides are red.
    const png = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 4000;
      c.height = 3000;
      const g = c.getContext('2d');
      g.fillStyle = '#f00';
      g.fillRect(0, 0, 4000, 3000);
      g.fillStyle = '#0f0';
      g.fillRect(500, 0, 3000, 3000);
      return c.toDataURL('image/png').split(',')[1];
    });
    await file.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    await dialog.locator('[data-account-message]', { hasText: '头像已更新。' }).waitFor();
    const sent = JSON.parse(await control('/_fw/requests')).filter((r) => r.path === '/api/account/avatar');
    assert.equal(sent.length, 1);
    const avatar = JSON.parse(sent[0].body).avatar;
    assert.match(avatar, /^data:image\/(webp|png);base64,/);
    const pic = await pagePixels(page, avatar);
    const px = (x, y) => pic.rgba.slice((y * pic.width + x) * 4, (y * pic.width + x) * 4 + 3);
    const seen = { w: pic.width, h: pic.height, corner: px(2, 2), middle: px(128, 128) };
    assert.equal(seen.w, 256);
    assert.equal(seen.h, 256);
    assert.ok(seen.corner[1] > 200 && seen.corner[0] < 60, JSON.stringify(seen));  // no red side left in the crop
    assert.ok(seen.middle[1] > 200 && seen.middle[0] < 60, JSON.stringify(seen));
  });

  await test('settings sync sends the typed API keys only in the https upload, then a conflict blocks plain uploads', async (context) => {
    await control('/_fw/clear');
    const settings = encodeURIComponent('/api/account/settings');
    // A fresh account: the service holds no snapshot until the first upload.
    await control(`/_fw/set?path=${settings}&fw_store=1&fw_status=200&fw_type=application/json&fw_body=${encodeURIComponent('{"revision":0}')}`);
    assert.equal((await invoke('account_login', { email: 'player@example.com', password: 'x' })).ok, true);
    const KEYS = { varotoolkit_api_key: 'KEY-api-77c1', varotoolkit_trn_api_key: 'KEY-trn-0b9e', varotoolkit_tavily_api_key: 'KEY-tav-4d2a' };
    const page = await context.newPage();
    await page.addInitScript((keys) => {
      localStorage.setItem('varotoolkit_logupload_notice_v1', '1');
      if (!sessionStorage.getItem('keys-typed')) {
        for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v);
        sessionStorage.setItem('keys-typed', '1');
      }
    }, KEYS);
    await page.goto(appUrl);
    const entry = page.locator('[data-account-entry]');
    await entry.waitFor();
    await entry.click();
    const dialog = page.locator('[data-account-dialog]');
    await dialog.locator('.acct__sync p', { hasText: '云端暂无设置，已把本机设置上传为初始快照。' }).waitFor();
    const puts = JSON.parse(await control('/_fw/requests')).filter((r) => r.path === '/api/account/settings' && r.method === 'PUT');
    assert.equal(puts.length, 1);
    assert.equal(puts[0].tls, true);
    const local = JSON.parse(JSON.parse(puts[0].body).payload).local;
    for (const [k, v] of Object.entries(KEYS)) assert.equal(local[k], v, k);
    const logs = path.join(process.env.VARO_APP_LOCAL, 'com.varotoolkit.desktop', 'logs');
    for (const v of Object.values(KEYS)) assert.deepEqual(filesHolding(logs, v), [], v);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    for (const v of Object.values(KEYS)) assert.equal(stored.includes(v), false, v);

    // Another device uploaded meanwhile: the service answers 409 with its snapshot.
    await control('/_fw/clear');
    await errorReply('/settings', 409, JSON.stringify({ revision: 4, updated_at: 1700000000,
      payload: JSON.stringify({ schemaVersion: 1, local: { varotoolkit_theme: 'light' } }) }));
    await dialog.getByRole('button', { name: '立即同步' }).click();
    await dialog.locator('.acct__sync p', { hasText: '云端版本与本机记录不一致，已暂停上传' }).waitFor();
    await dialog.locator('[data-sync-overwrite]').waitFor();
    await dialog.getByRole('button', { name: '用云端版本覆盖本机' }).waitFor();
    // Only the settings requests count: the views' own background fetches may come meanwhile.
    const settingsRequests = async () => JSON.parse(await control('/_fw/requests')).filter((r) => r.path === '/api/account/settings').length;
    const before = await settingsRequests();
    await dialog.getByRole('button', { name: '立即同步' }).click();
    await dialog.locator('.acct__sync p', { hasText: '云端冲突尚未处理：普通上传已阻止' }).waitFor();
    assert.equal(await settingsRequests(), before);
    // Overwriting asks first.
    await dialog.locator('[data-sync-overwrite]').click();
    await dialog.locator('[data-sync-overwrite-confirm]').waitFor();
    assert.equal(await settingsRequests(), before);

    // Taking the cloud version into a read-only crosshair.json fails naming the file.
    const roaming = path.resolve(process.env.VARO_APP_LOCAL, '..', 'roaming', 'com.varotoolkit.desktop');
    mkdirSync(roaming, { recursive: true });
    const crosshair = path.join(roaming, 'crosshair.json');
    writeFileSync(crosshair, '{"size":9}');
    chmodSync(crosshair, 0o444);
    await control('/_fw/clear');
    await errorReply('/settings', 200, JSON.stringify({ revision: 4, updated_at: 1700000000,
      payload: JSON.stringify({ schemaVersion: 1, files: { 'crosshair.json': '{"size":3}' }, local: {} }) }));
    await dialog.getByRole('button', { name: '用云端版本覆盖本机' }).click();
    const failed = dialog.locator('.acct__sync p', { hasText: '设置同步未完成：' });
    await failed.waitFor();
    assert.match(await failed.textContent(), /crosshair\.json/);
    assert.equal(readFileSync(crosshair, 'utf8'), '{"size":9}');
    chmodSync(crosshair, 0o644);
    await control('/_fw/clear');
  });

  await test('signing out in the dialog brings the gate back', async (context) => {
    const page = await openApp(context);
    const entry = page.locator('[data-account-entry]');
    await entry.waitFor();
    await entry.click();
    const dialog = page.locator('[data-account-dialog]');
    await dialog.locator('[data-account-email]', { hasText: 'player@example.com' }).waitFor();
    // Opening moves the focus into the dialog, so Tab and Escape work from the first key.
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[data-account-dialog]')), true);
    await dialog.locator('[data-sign-out]').click();
    await gate(page).locator('[data-auth-panel]').waitFor();
    assert.equal(await dialog.count(), 0);
    assert.equal((await invoke('account_local_state')).value.signedIn, false);
  });

  await test('a session the service rejects is cleared and the gate returns', async (context) => {
    await control('/_fw/clear');
    assert.equal((await invoke('account_login', { email: 'player@example.com', password: 'x' })).ok, true);
    await errorReply('/me', 401, '{"error":"unauthorized"}');
    const page = await openApp(context);
    await gate(page).locator('[data-auth-panel]').waitFor();
    assert.equal(await gate(page).getAttribute('data-reason'), 'signed-out');
    assert.equal((await invoke('account_stored_email')).value, '');
    await control('/_fw/clear');
  });

  await test('a stored sign-in opens the toolbox while the service is unreachable', async (context) => {
    assert.equal((await invoke('account_login', { email: 'player@example.com', password: 'x' })).ok, true);
    process.kill(Number(process.env.VARO_FW_PID), 'SIGTERM');
    const page = await openApp(context);
    const entry = page.locator('[data-account-entry]');
    await entry.waitFor();
    await page.waitForFunction(() => {
      const e = document.querySelector('[data-account-entry]');
      return e && e.title.startsWith('离线使用：');
    });
    assert.equal(await entry.getAttribute('title'), '离线使用：player@example.com（本次未校验，点击管理）');
    assert.equal(await gate(page).count(), 0);
  });
}

if (phase === 'lost-key') {
  await test('a sign-in that can no longer be unsealed shows the gate with the re-login text', async (context) => {
    const page = await openApp(context);
    await gate(page).locator('[data-gate-notice]', { hasText: '登录状态已失效，请重新登录。' }).waitFor();
    assert.equal(await gate(page).getAttribute('data-reason'), 'signed-out');
    assert.equal(page.log.filter((l) => l.startsWith('pageerror')).length, 0, page.log.join('\n'));
  });
}

if (phase === 'expired-offline') {
  await test('an expired sign-in without the service shows the connection alert, and retry checks again', async (context) => {
    const page = await openApp(context);
    const alert = gate(page).locator('[data-gate-offline]');
    await alert.locator('strong', { hasText: '无法连接账号服务' }).waitFor();
    await page.screenshot({ path: path.join(process.env.VARO_ARTIFACTS, 'offline.png') });
    assert.equal(await gate(page).getAttribute('data-reason'), 'offline-locked');
    assert.equal(await page.locator('[data-email]').inputValue(), 'old@example.com');
    const before = (await calls('account_state')).length;
    await alert.locator('[data-gate-retry]').click();
    await page.waitForFunction(() => document.querySelector('[data-gate-offline]'));
    for (let i = 0; i < 100 && (await calls('account_state')).length === before; i += 1) await page.waitForTimeout(50);
    assert.equal((await calls('account_state')).length, before + 1);
    await alert.waitFor();
  });
}

await browser.close();
process.exit(failures() ? 1 : 0);
