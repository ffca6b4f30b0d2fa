// Browser tests of the web UI against serve-ui (the embedded assets and the real dispatcher).
// Started by run-browser-tests.sh; argument: the web UI folder (for its node_modules).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { testServer, watchAppErrors } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const server = JSON.parse(process.env.VARO_SERVE_UI);
const artifacts = process.env.VARO_ARTIFACTS;
const base = server.url;
const appUrl = `${base}?varo_token=${encodeURIComponent(server.token)}`;

const NAV_ORDER = ['data', 'datalib', 'stats', 'matches', 'packs', 'predator', 'algs', 'streams', 'share', 'recorder',
  'video', 'profilecfg', 'profiles', 'color', 'crosshair', 'performance', 'fix', 'about'];
// Views that are built, each with an element it always shows.
const BUILT_VIEWS = { share: '[data-card="status"]', recorder: '[data-rail]', video: '[data-card="save-path"]',
  profilecfg: '[data-card="save-path"]', streams: 'section.streams',
  fix: '[data-runtime-panel]', settings: '[aria-label="应用设置"]',
  profiles: '[data-testid="profiles-view"]', matches: '.matches-view', data: 'section.data-panel', datalib: 'section.datalib',
  color: '[data-color-page]',
  performance: '[data-auto-section]', algs: '.algs',
  crosshair: '[data-designer]',
  packs: '[data-testid="packs-view"]',
  stats: '.stats-view', predator: '.predator-view' };
BUILT_VIEWS.about = '[data-about-update]';
const LABELS = { data: '地图轮换', datalib: '资料查询', stats: '战绩查询', matches: '逐局战绩', packs: '开箱统计',
  predator: '猎杀雷达', algs: 'ALGS', streams: '主播直播', share: '屏幕共享', recorder: '屏幕录制', video: '画面设置',
  profilecfg: '玩家设置', profiles: '启动管理', color: '画面滤镜', crosshair: '游戏准星', settings: '设置',
  performance: '性能优化', fix: '问题修复', about: '关于' };

// ---- the loopback server's test interface ----
const { api } = testServer(server);
const recordedCalls = async () => (await api('GET', '/__varo/test/calls')).calls;
// The calls of the named commands, in order. Views keep working in the background (the statistics
// store is read at start and on every tick), so a step's calls are compared without theirs.
const callsOf = async (cmds) => (await recordedCalls()).filter((c) => cmds.includes(c.cmd));
const resetCalls = () => api('POST', '/__varo/test/reset', {});
const setFixtures = (f) => api('POST', '/__varo/test/fixtures', f);
const emit = (event, payload) => api('POST', '/__varo/test/emit', { event, payload });
// The protected store of the user's API keys lives in the server's app folder, across pages:
// each test starts with it empty.
async function clearSecrets() {
  const open = await api('POST', '/__varo/invoke', { cmd: 'plugin:store|load',
    args: { path: 'secrets.json', options: { protected: true } } });
  assert.ok(open.ok, JSON.stringify(open));
  const cleared = await api('POST', '/__varo/invoke', { cmd: 'plugin:store|clear', args: { rid: open.value } });
  assert.ok(cleared.ok, JSON.stringify(cleared));
}

// ---- browser ----
// Playwright starts chromium with a fresh temporary profile (--user-data-dir) of its own; every test
// gets a new browser context, so storage and fake clocks never leak from one test into the next.
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync'],
});
let context = null;
let appErrors = null;

// Counts the page's commands still on their way: one is done once its answer has been read, and
// whatever the page does next with it runs before any other task, so the count only reads 0 when
// a chain of awaited commands has come to its end.
function countInvokes() {
  const fetchNow = window.fetch.bind(window);
  window.__varoPendingInvokes = 0;
  window.fetch = (input, init) => {
    if (!String(input).includes('/__varo/invoke')) return fetchNow(input, init);
    window.__varoPendingInvokes += 1;
    const done = () => { window.__varoPendingInvokes -= 1; };
    return fetchNow(input, init).then((res) => {
      const text = res.text.bind(res);
      res.text = () => text().finally(done);
      return res;
    }, (e) => { done(); throw e; });
  };
}
// Until every command the page has sent is answered: the event a step's last command makes, where
// a fixed pause would be too short on a busy machine.
const settled = (page) => page.waitForFunction(() => window.__varoPendingInvokes === 0);

// Opens the app with exactly `storage` in local storage (strings as stored; `null` for nothing),
// once `ready` shows.
async function openApp({ storage = {}, clock = false, before, ready = '.sidebar' } = {}) {
  const page = await context.newPage();
  await page.addInitScript(countInvokes);
  const log = [];
  page.on('console', (m) => log.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => log.push(`pageerror: ${e.message}`));
  await page.route(`${base}__storage_setup`, (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html>' }));
  await page.goto(`${base}__storage_setup`);
  await page.evaluate((items) => {
    localStorage.clear();
    sessionStorage.clear();
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, { varotoolkit_logupload_notice_v1: '1', ...storage });
  await page.unroute(`${base}__storage_setup`);
  if (clock) await page.clock.install();
  if (before) await before(page);
  await clearSecrets();
  await resetCalls();
  await page.goto(appUrl);
  await page.locator(ready).waitFor();
  page.log = log;
  return page;
}

const sidebarIds = (page) => page.$$eval('.sidebar__list [data-nav]', (els) => els.map((e) => e.dataset.nav));
const cspViolations = (page) => page.log.filter((l) => /Content Security Policy/i.test(l));

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// ---------------------------------------------------------------------------------------------------
test('shell: title bar, sections, pinned settings, version, default view; a screenshot per view', async () => {
  const page = await openApp({ storage: { varotoolkit_preview_views: '1' } });
  await assert.doesNotReject(page.locator('.titlebar__name', { hasText: 'Varo Vodorez' }).waitFor());
  assert.deepEqual(await page.$$eval('.sidebar__section-name', (els) => els.map((e) => e.textContent)), ['情报', '配置', '系统']);
  assert.deepEqual(await sidebarIds(page), NAV_ORDER);
  assert.equal(await page.locator('.sidebar__pinned [data-nav]').getAttribute('data-nav'), 'settings');
  await page.locator('[data-version]', { hasText: 'v0.3.43 内测版' }).waitFor();
  assert.equal(await page.locator('[aria-current="page"]').getAttribute('data-nav'), 'data');
  assert.equal(await page.locator('#main-content h1').textContent(), '地图轮换');
  assert.equal(await page.title(), 'Varo Vodorez');
  assert.equal(await page.locator('.titlebar__logo').evaluate((img) => img.naturalWidth > 0), true);

  // The first calls of the page, exactly as sent.
  const calls = await recordedCalls();
  assert.deepEqual(calls.find((c) => c.cmd === 'app_window_engaged'), { cmd: 'app_window_engaged', args: {} });
  assert.deepEqual(calls.find((c) => c.cmd === 'plugin:app|version'), { cmd: 'plugin:app|version', args: {} });

  for (const id of [...NAV_ORDER.slice(1), 'settings', 'data']) {
    await page.locator(`[data-nav="${id}"]`).click();
    const view = page.locator(`[data-view="${id}"]`);
    assert.ok(BUILT_VIEWS[id], `no mark to find the view ${id} by`);
    await view.locator(BUILT_VIEWS[id]).first().waitFor();
    assert.equal(await page.locator('#main-content h1').textContent(), LABELS[id]);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'main-content');
    const file = path.join(artifacts, `view-${id}.png`);
    await page.screenshot({ path: file });
    assert.ok(statSync(file).size > 5000, `screenshot of ${id} is empty`);
  }
  // Views stay alive: every visited view is still in the page, only the current one shown.
  assert.equal(await page.locator('[data-view]').count(), 19);
  assert.equal(await page.locator('[data-view]:visible').count(), 1);
  assert.deepEqual(cspViolations(page), []);
  await page.close();
});

test('the emoji of the About view draw as colour pictures, not missing-glyph boxes', async () => {
  const page = await openApp({ storage: { varotoolkit_preview_views: '1' } });
  // The first pictograph of each text, drawn in black in the text's own font: a colour glyph brings
  // its own colours (white and grey too); a missing-glyph box or a plain outline draws only black.
  const uncoloured = (selector) => page.$$eval(selector, (els) => els.map((el) => {
    const ch = [...el.textContent].find((c) => /\p{Emoji_Presentation}/u.test(c));
    if (!ch) return null;
    const c = document.createElement('canvas');
    c.width = 48;
    c.height = 48;
    const g = c.getContext('2d');
    g.font = `32px ${getComputedStyle(el).fontFamily}`;
    g.textBaseline = 'top';
    g.fillText(ch, 4, 4);
    const d = g.getImageData(0, 0, 48, 48).data;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 128 && d[i] + d[i + 1] + d[i + 2] > 120) return null;
    }
    return ch;
  }).filter(Boolean));
  await page.locator('[data-nav="about"]').click();
  await page.locator('[data-view="about"] dt').first().waitFor();
  assert.ok((await page.locator('[data-view="about"] dt').count()) > 3);
  assert.deepEqual(await uncoloured('[data-view="about"] dt'), []);
  await page.close();
});

test('shell: narrow windows shrink the sidebar to icons', async () => {
  const page = await openApp();
  await page.setViewportSize({ width: 700, height: 560 });
  assert.equal(Math.round((await page.locator('.sidebar').boundingBox()).width), 68);
  assert.equal(await page.locator('.navbtn__label').first().isVisible(), false);
  await page.setViewportSize({ width: 1000, height: 640 });
  assert.equal(Math.round((await page.locator('.sidebar').boundingBox()).width), 156);
  await page.screenshot({ path: path.join(artifacts, 'shell-1000px.png') });
  await page.close();
});

test('sidebar tooltips sit beside their entry, never on the next one, wide and icon-only', async () => {
  const page = await openApp();
  assert.equal(await page.locator('.sidebar [data-nav][title]').count(), 0, 'no system tooltip under the pointer');
  const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  for (const width of [1280, 700]) {
    await page.setViewportSize({ width, height: 760 });
    const entries = page.locator('.sidebar__list [data-nav]');
    for (const i of [0, 4]) {
      const entry = entries.nth(i);
      await entry.hover();
      const tip = page.locator('[data-nav-tip]');
      await tip.waitFor();
      assert.equal((await tip.textContent()).trim(), await entry.getAttribute('aria-label'));
      const [t, own, next, bar] = await Promise.all([tip.boundingBox(), entry.boundingBox(), entries.nth(i + 1).boundingBox(),
        page.locator('.sidebar').boundingBox()]);
      assert.ok(!overlap(t, next), `${width}px, entry ${i}: the tip ${JSON.stringify(t)} covers the next entry ${JSON.stringify(next)}`);
      assert.ok(t.x >= bar.x + bar.width, `${width}px: beside the sidebar`);
      assert.ok(t.y < own.y + own.height && t.y + t.height > own.y, `${width}px: level with its entry`);
      await page.mouse.move(width - 10, 700);
      await tip.waitFor({ state: 'detached' });
    }
  }
  await page.close();
});

test('navigation preferences: duplicates, unknown ids, hidden and ordered ids normalise', async () => {
  const cases = [
    {
      stored: { order: ['stats', 'bogus', 'stats', 'data', 'fix', 'settings', 'matches'], hidden: ['fix', 'fix', 'nope', 'about'] },
      // stats and data first, the rest in built-in order; fix and about hidden; matches needs previews.
      expect: ['stats', 'data', 'datalib', 'packs', 'predator', 'algs', 'streams', 'share', 'recorder', 'video',
        'profilecfg', 'profiles', 'color', 'crosshair', 'performance'],
    },
    { stored: '{not json', expect: NAV_ORDER.filter((id) => id !== 'matches') },
    { stored: { order: 'data', hidden: { about: true } }, expect: NAV_ORDER.filter((id) => id !== 'matches') },
    { stored: ['about'], expect: NAV_ORDER.filter((id) => id !== 'matches') },
  ];
  for (const c of cases) {
    const raw = typeof c.stored === 'string' ? c.stored : JSON.stringify(c.stored);
    const page = await openApp({ storage: { varotoolkit_nav_prefs_v1: raw } });
    assert.deepEqual(await sidebarIds(page), c.expect, raw);
    assert.equal(await page.locator('.sidebar__pinned [data-nav="settings"]').count(), 1);
    await page.close();
  }

  // A write normalises, stores and tells App, which redraws the sidebar.
  const page = await openApp({ storage: { varotoolkit_preview_views: '1' } });
  const stored = await page.evaluate(() => {
    const t = window.__VARO_TEST__;
    const moved = t.navPrefs.move(t.navPrefs.read().order, 0, 3);
    t.navPrefs.write({ order: moved, hidden: ['algs', 'algs', 'x'] });
    t.navPrefs.notify();
    return JSON.parse(localStorage.getItem('varotoolkit_nav_prefs_v1'));
  });
  assert.deepEqual(stored.hidden, ['algs']);
  assert.deepEqual(stored.order.slice(0, 3), ['datalib', 'stats', 'data']);
  assert.deepEqual(await sidebarIds(page), stored.order);
  assert.deepEqual(await page.evaluate(() => [
    window.__VARO_TEST__.navPrefs.move(['a', 'b', 'c'], 5, 0),
    window.__VARO_TEST__.navPrefs.move(['a', 'b', 'c'], 2, 0),
    window.__VARO_TEST__.navPrefs.move(['a', 'b', 'c'], 0, 99),
  ]), [['a', 'b', 'c'], ['c', 'a', 'b'], ['b', 'c', 'a']]);
  await page.close();
});

test('appearance: stored theme and zoom apply; unknown values fall back', async () => {
  const cases = [
    { theme: 'varo', zoom: '1.25', dataTheme: 'varo', bg: 'rgb(7, 10, 15)', cssZoom: '1.25' },
    { theme: 'varo-steel', zoom: '0.9', dataTheme: 'varo-steel', bg: 'rgb(10, 10, 12)', cssZoom: '0.9' },
    { theme: 'neon-retro', zoom: '1.3', dataTheme: 'daylight', bg: 'rgb(244, 241, 236)', cssZoom: '1' },
  ];
  for (const c of cases) {
    const page = await openApp({ storage: { varotoolkit_theme: c.theme, varotoolkit_font_scale: c.zoom } });
    assert.equal(await page.getAttribute('html', 'data-theme'), c.dataTheme);
    assert.equal(await page.getAttribute('html', 'data-layout'), 'classic');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), c.bg);
    // The test server has no web view zoom, so the page's CSS zoom takes its place.
    await page.waitForFunction((z) => document.documentElement.style.zoom === z, c.cssZoom);
    const zoomCall = (await recordedCalls()).find((x) => x.cmd === 'plugin:webview|set_webview_zoom');
    assert.deepEqual(zoomCall.args, { value: Number(c.cssZoom) });
    assert.equal(await page.evaluate(() => localStorage.getItem('varotoolkit_theme')), c.dataTheme);
    await page.screenshot({ path: path.join(artifacts, `theme-${c.dataTheme}.png`) });
    await page.close();
  }

  // When the web view zoom works, no CSS zoom is set.
  await setFixtures({ 'plugin:webview|set_webview_zoom': { value: null } });
  try {
    const page = await openApp({ storage: { varotoolkit_font_scale: '1.5' } });
    await page.waitForFunction(() => window.__VARO_TEST__);
    await settled(page);
    assert.deepEqual((await recordedCalls()).find((x) => x.cmd === 'plugin:webview|set_webview_zoom'),
      { cmd: 'plugin:webview|set_webview_zoom', args: { value: 1.5 } });
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '');
    await page.close();
  } finally {
    await setFixtures({ 'plugin:webview|set_webview_zoom': null });
  }
});

test('error banner: one per 5 s, cut to 200 characters, fallback text, hides after 8 s', async () => {
  const page = await openApp({ clock: true });
  await page.clock.pauseAt(Date.now() + 5000);
  const fire = (message) => page.evaluate((m) => window.dispatchEvent(new CustomEvent('varo-ui-error', { detail: { message: m } })), message);
  const banner = page.locator('[data-error-banner] .error-banner__text');

  await fire('第一条错误'.padEnd(300, '！'));
  await banner.waitFor();
  assert.equal((await banner.textContent()).length, 200);
  await page.clock.runFor(2000);
  await fire('第二条错误');
  assert.ok((await banner.textContent()).startsWith('第一条错误'));
  assert.equal(await page.locator('[data-error-banner]').count(), 1);
  await page.screenshot({ path: path.join(artifacts, 'error-banner.png') });

  await page.clock.runFor(3100); // 5.1 s after the first: a new banner may show
  await fire('');
  assert.equal(await banner.textContent(), '发生未知错误，请重试；若持续出现请在「设置 → 日志与改进」上传日志。');
  await page.clock.runFor(8100);
  assert.equal(await page.locator('[data-error-banner]').count(), 0);
  // The fallback text's link leads to the settings page, where the log upload lives.
  await page.clock.runFor(5100);
  await fire('');
  await page.locator('[data-action="open-log-settings"]').click();
  await page.locator('[data-view="settings"]').waitFor();
  assert.equal(await page.locator('[data-view="settings"]').isVisible(), true);
  assert.equal(await page.locator('[data-error-banner]').count(), 0);
  // ... scrolled to the panel that holds the upload switch.
  const logs = page.locator('[data-view="settings"] [data-settings-section="logs"]');
  await logs.locator('[data-switch="log-upload"]').waitFor();
  await page.waitForFunction(() => {
    const r = document.querySelector('[data-view="settings"] [data-settings-section="logs"]').getBoundingClientRect();
    return r.top >= 0 && r.top < window.innerHeight;
  }, null, { timeout: 10000 });

  // A rejected promise that nobody handles becomes a banner too; the close button hides it.
  await page.clock.runFor(5000);
  appErrors.allow(/接口降级/);
  await page.evaluate(() => { window.__VARO_TEST__.invoke('predator', { key: 'k' }); });
  await banner.waitFor();
  assert.match(await banner.textContent(), /接口降级/);
  await page.getByRole('button', { name: '关闭错误提示' }).click();
  assert.equal(await page.locator('[data-error-banner]').count(), 0);
  assert.ok(page.log.some((l) => l.includes('[varo-ui] 未捕获的 Promise 拒绝：')));
  await page.close();
});

test('a lazy view whose chunk is missing shows the reload text; other views keep working', async () => {
  const page = await openApp({
    before: (p) => p.route(/\/assets\/FixView-[^/]+\.js$/, async (route) => {
      // What the app scheme answers for a script it does not have: the main page.
      route.fulfill({ response: await route.fetch({ url: `${base}assets/FixView-00000000.js` }) });
    }),
  });
  await page.locator('[data-nav="fix"]').click();
  const view = page.locator('[data-view="fix"]');
  await view.getByText('页面加载失败：可能是磁盘读取异常或安装包不完整。').waitFor();
  await view.getByRole('button', { name: '重新加载应用' }).waitFor();
  assert.ok(page.log.some((l) => l.includes('[varo-ui] 视图 chunk 加载失败：')));
  await page.screenshot({ path: path.join(artifacts, 'view-load-error.png') });
  await page.locator('[data-nav="share"]').click();
  await page.locator(`[data-view="share"] ${BUILT_VIEWS.share}`).waitFor();

  await page.unroute(/\/assets\/FixView-[^/]+\.js$/);
  await page.locator('[data-nav="fix"]').click();
  await Promise.all([page.waitForEvent('load'), view.getByRole('button', { name: '重新加载应用' }).click()]);
  await page.locator('[data-nav="fix"]').click();
  await page.locator('[data-view="fix"] [data-runtime-panel]').waitFor();
  await page.close();
});

test('commands reach the real dispatcher; errors follow the text rules', async () => {
  const page = await openApp();
  await page.waitForFunction(() => window.__VARO_TEST__);
  await resetCalls();
  const out = await page.evaluate(async () => {
    const { invoke, errorText } = window.__VARO_TEST__;
    const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: errorText(e), raw: e }));
    return {
      info: await settle(invoke('logs_info')),
      predator: await settle(invoke('predator', { key: 'k' })),
      news: await settle(invoke('news', { key: 'k' })),
      badArgs: await settle(invoke('logs_tail', { maxBytes: 'many' })),
      unknown: await settle(invoke('no_such_command', {})),
      texts: [errorText(new Error('Error: 读取失败')), errorText('ERROR:   x '), errorText(''), errorText(null),
        errorText('  '), errorText('普通错误')],
    };
  });
  assert.ok(out.info.value, JSON.stringify(out.info));
  assert.equal(out.info.value.path, path.join(process.env.VARO_APP_LOCAL, 'com.varotoolkit.desktop', 'logs', 'varo-vodorez.log'));
  assert.equal(typeof out.info.value.size, 'number');
  assert.equal(out.predator.raw, 'Error:  接口降级，请稍后再试 ');
  assert.equal(out.predator.error, '接口降级，请稍后再试');
  assert.equal(out.news.error, '操作失败，请稍后重试。');
  // Chinese first; the reader's words behind the detail mark.
  assert.match(out.badArgs.error, /^程序未能读取界面发来的参数「maxBytes」，这次操作没有执行[^\n]*\n详情：invalid args `maxBytes` for command `logs_tail`/);
  assert.equal(out.unknown.error, 'Command no_such_command not found');
  assert.deepEqual(out.texts, ['读取失败', 'x', '操作失败，请稍后重试。', '操作失败，请稍后重试。', '操作失败，请稍后重试。', '普通错误']);
  assert.deepEqual(await callsOf(['logs_info', 'predator', 'news', 'logs_tail', 'no_such_command']), [
    { cmd: 'logs_info', args: {} },
    { cmd: 'predator', args: { key: 'k' } },
    { cmd: 'news', args: { key: 'k' } },
    { cmd: 'logs_tail', args: { maxBytes: 'many' } },
    { cmd: 'no_such_command', args: {} },
  ]);
  await page.close();
});

test('file and URL helpers send the specified calls and report cancel and failure', async () => {
  const page = await openApp();
  await page.waitForFunction(() => window.__VARO_TEST__);
  const helperCommands = ['plugin:dialog|save', 'plugin:dialog|open', 'save_text_file', 'read_text_file',
    'plugin:opener|open_url'];
  const run = (fixtures, fn, arg) => (async () => {
    await setFixtures(fixtures);
    await resetCalls();
    const result = await page.evaluate(fn, arg);
    return { result, calls: await callsOf(helperCommands) };
  })();
  const save = (o) => window.__VARO_TEST__.saveTextFile('a,b\n1,2', o);
  const opts = { defaultPath: 'report.csv', filterName: 'CSV 表格', extension: 'csv' };
  const dialogCall = { cmd: 'plugin:dialog|save',
    args: { options: { defaultPath: 'report.csv', filters: [{ name: 'CSV 表格', extensions: ['csv'] }] } } };

  // save_text_file and read_text_file are the program's real commands: the files land on disk.
  const dir = process.env.VARO_APP_LOCAL;
  const target = path.join(dir, 'report.csv');
  let r = await run({ 'plugin:dialog|save': { value: target } }, save, opts);
  assert.deepEqual(r.result, { saved: true, canceled: false, error: '' });
  assert.deepEqual(r.calls, [dialogCall, { cmd: 'save_text_file', args: { path: target, content: 'a,b\n1,2' } }]);
  assert.equal(readFileSync(target, 'utf8'), 'a,b\n1,2');

  r = await run({ 'plugin:dialog|save': { value: null } }, save, opts);
  assert.deepEqual(r.result, { saved: false, canceled: true, error: '' });
  assert.deepEqual(r.calls, [dialogCall]);

  r = await run({ 'plugin:dialog|save': { value: 'report.csv' } }, save, opts);
  assert.deepEqual(r.result, { saved: false, canceled: false, error: '只允许绝对路径（请通过系统文件对话框选择）' });

  const input = path.join(dir, 'in.json');
  writeFileSync(input, '{"x":1}');
  const open = () => window.__VARO_TEST__.openTextFile({ filterName: 'JSON', extension: 'json' });
  r = await run({ 'plugin:dialog|open': { value: [input, path.join(dir, 'other.json')] } }, open);
  assert.deepEqual(r.result, { content: '{"x":1}', canceled: false, error: '' });
  assert.deepEqual(r.calls, [
    { cmd: 'plugin:dialog|open', args: { options: { multiple: false, directory: false, filters: [{ name: 'JSON', extensions: ['json'] }] } } },
    { cmd: 'read_text_file', args: { path: input } },
  ]);
  r = await run({ 'plugin:dialog|open': { value: null } }, open);
  assert.deepEqual(r.result, { content: '', canceled: true, error: '' });

  r = await run({ 'plugin:opener|open_url': { value: null } }, () => window.__VARO_TEST__.openExternal('https://example.com/a?b=1'));
  assert.deepEqual(r.calls, [{ cmd: 'plugin:opener|open_url', args: { url: 'https://example.com/a?b=1' } }]);

  assert.equal(await page.evaluate(() => window.__VARO_TEST__.stampedFileName('战绩', 'csv', new Date(Date.UTC(2026, 2, 4, 5, 6, 7)))),
    '战绩-2026-03-04-05-06-07.csv');
  await page.close();
});

test('request cache: concurrent requests share one load; a later one is answered from the cache', async () => {
  const page = await openApp();
  await page.waitForFunction(() => window.__VARO_TEST__);
  await resetCalls();
  const r = await page.evaluate(async () => {
    const { invoke, cachedRequest } = window.__VARO_TEST__;
    const load = () => invoke('maprotation', { key: 'k' });
    const [a, b] = await Promise.all([cachedRequest('rot', load), cachedRequest('rot', load)]);
    await new Promise((res) => setTimeout(res, 1000));
    let hit = null;
    const c = await cachedRequest('rot', load, { onCacheHit: (h) => { hit = h; } });
    const stored = JSON.parse(localStorage.getItem('varotoolkit_moz_cache_v1'));
    let invalid = '';
    try {
      await cachedRequest('bad', load, { validate: () => false });
    } catch (e) {
      invalid = e.message;
    }
    // Loads of different keys start at least 250 ms apart; a load that ends after its key was
    // invalidated answers its caller but stores nothing.
    const starts = [];
    const timed = (v, ms = 50) => () => { starts.push(performance.now()); return new Promise((res) => setTimeout(() => res(v), ms)); };
    const pending = cachedRequest('late', timed('old', 1000));
    await Promise.all([cachedRequest('k1', timed(1)), cachedRequest('k2', timed(2))]);
    const { invalidateCachedRequest, peekCachedRequest } = window.__VARO_TEST__;
    invalidateCachedRequest('late');
    const late = await pending;
    const gaps = starts.slice(1).map((t, i) => t - starts[i]);
    return { a, b, c, hit: hit && typeof hit.fetchedAt, stored: Object.keys(stored), invalid, late,
      lateKept: peekCachedRequest('late') !== undefined, gaps };
  });
  assert.equal(r.late, 'old');
  assert.equal(r.lateKept, false);
  for (const g of r.gaps) assert.ok(g >= 240, `loads started ${g} ms apart`);
  assert.deepEqual(r.a, { current: { map: 'worldsedge' } });
  assert.deepEqual(r.b, r.a);
  assert.deepEqual(r.c, r.a);
  assert.equal(r.hit, 'number');
  assert.deepEqual(r.stored, ['rot']);
  assert.equal(r.invalid, '数据源未返回有效的玩家档案（可能无记录或接口降级），请稍后重试。');
  assert.equal((await recordedCalls()).filter((c) => c.cmd === 'maprotation').length, 2);
  await page.close();
});

test('own-id pre-resolve asks for the own player once, with the stored keys and platform', async () => {
  const cases = [
    { storage: { varotoolkit_my_id: ' Wraith ', varotoolkit_api_key: ' K1 ', varotoolkit_trn_api_key: 'T1',
      varotoolkit_my_platform: 'PSN' },
      args: { key: 'K1', trnKey: 'T1', tavilyKey: '', player: 'Wraith', platform: 'PSN' }, cacheKey: 'stats:PSN:Wraith' },
    { storage: { varotoolkit_my_id: 'Bloodhound', varotoolkit_api_key: 'K2', varotoolkit_my_platform: 'Switch' },
      args: { key: 'K2', trnKey: '', tavilyKey: '', player: 'Bloodhound', platform: 'PC' }, cacheKey: 'stats:PC:Bloodhound' },
    { storage: { varotoolkit_my_id: 'Lifeline' }, args: null },
    { storage: { varotoolkit_api_key: 'K3' }, args: null },
  ];
  for (const c of cases) {
    const page = await openApp({ storage: c.storage });
    await page.locator('[data-version]', { hasText: '内测版' }).waitFor();
    if (!c.args) await settled(page);
    if (c.args) {
      await page.waitForFunction((k) => (localStorage.getItem('varotoolkit_moz_cache_v1') || '').includes(k), c.cacheKey);
    }
    const calls = (await recordedCalls()).filter((x) => x.cmd === 'player_stats');
    assert.deepEqual(calls, c.args ? [{ cmd: 'player_stats', args: c.args }] : [], JSON.stringify(c.storage));
    await page.close();
  }
});

test('plain API keys found at start move into the protected store and still reach the statistics request', async () => {
  const secret = 'RGAPI-plain-3f9c2d7e-secret';
  const tracker = 'TRN-plain-8a1b-secret';
  const page = await openApp({ storage: { varotoolkit_my_id: 'Wraith', varotoolkit_api_key: ` ${secret} `,
    varotoolkit_trn_api_key: tracker, varotoolkit_my_platform: 'PC' } });
  await page.waitForFunction(() => (localStorage.getItem('varotoolkit_moz_cache_v1') || '').includes('stats:PC:Wraith'));
  const calls = (await recordedCalls()).filter((x) => x.cmd === 'player_stats');
  assert.deepEqual(calls, [{ cmd: 'player_stats',
    args: { key: secret, trnKey: tracker, tavilyKey: '', player: 'Wraith', platform: 'PC' } }]);
  // No plain form is left in local storage; the store file holds blobs only.
  const left = await page.evaluate(() => ['varotoolkit_api_key', 'varotoolkit_trn_api_key', 'varotoolkit_tavily_api_key']
    .map((k) => localStorage.getItem(k)));
  assert.deepEqual(left, [null, null, null]);
  const file = readFileSync(path.join(process.env.APPDATA, 'com.varotoolkit.desktop', 'secrets.json'), 'utf8');
  assert.ok(!file.includes(secret) && !file.includes(tracker), file);
  const stored = JSON.parse(file);
  assert.deepEqual(Object.keys(stored).sort(), ['varotoolkit_api_key', 'varotoolkit_trn_api_key']);
  for (const v of Object.values(stored)) assert.ok(v.startsWith('varo-protected:'), v);
  // The page reads the clear value back through the store, and a second start finds it there.
  const back = await page.evaluate(async () => {
    const { invoke } = window.__VARO_TEST__;
    const rid = await invoke('plugin:store|load', { path: 'secrets.json', options: { protected: true } });
    return invoke('plugin:store|get', { rid, key: 'varotoolkit_api_key' });
  });
  assert.deepEqual(back, [secret, true]);
  await page.close();
});

test('window engaged follows the program; malformed and unknown events are ignored', async () => {
  const page = await openApp();
  const engaged = () => page.getAttribute('html', 'data-window-engaged');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-window-engaged') === 'true');
  // The page subscribes after it asked for the start value: an event sent before that is not
  // its to see. It listens once one of them has taken effect.
  const becomes = (v, timeout) => page.waitForFunction((e) => document.documentElement.getAttribute('data-window-engaged') === e,
    v, { timeout }).then(() => true, () => false);
  let listening = false;
  for (let i = 0; i < 30 && !listening; i++) {
    await emit('app-window-visibility', false);
    listening = await becomes('false', 1000);
  }
  assert.ok(listening, 'the page never took an event');
  await emit('app-window-visibility', true);
  assert.ok(await becomes('true', 30000));
  // Every value the page sets, in order: events arrive in the order sent, so once the last one
  // has taken effect the list holds what each of the others did, malformed ones included.
  await page.evaluate(() => {
    window.__engagedSet = [];
    const root = document.documentElement;
    const set = root.setAttribute.bind(root);
    root.setAttribute = (name, value) => {
      if (name === 'data-window-engaged') window.__engagedSet.push(value);
      set(name, value);
    };
  });
  const steps = [false, { engaged: true }, { payload: false }, 'yes', { engaged: 1 }, null, true];
  for (const payload of steps) {
    await emit('app-window-visibility', payload);
    await emit('no-such-event', { anything: [1, 2] });
  }
  await page.waitForFunction(() => window.__engagedSet.length >= 4);
  assert.deepEqual(await page.evaluate(() => window.__engagedSet), ['false', 'true', 'false', 'true']);
  assert.equal(await engaged(), 'true');
  assert.equal(await page.locator('[data-error-banner]').count(), 0);
  await page.close();
});

test('corrupt or unavailable local storage falls back to defaults', async () => {
  const corrupt = await openApp({
    storage: { varotoolkit_theme: '{', varotoolkit_font_scale: 'abc', varotoolkit_nav_prefs_v1: '[[[',
      varotoolkit_moz_cache_v1: 'not json', varotoolkit_preview_views: 'yes' },
  });
  assert.equal(await corrupt.getAttribute('html', 'data-theme'), 'daylight');
  assert.deepEqual(await sidebarIds(corrupt), NAV_ORDER.filter((id) => id !== 'matches'));
  assert.equal(await corrupt.evaluate(() => localStorage.getItem('varotoolkit_my_platform')), 'PC');
  await corrupt.close();

  const blocked = await openApp({
    before: (p) => p.addInitScript(() => {
      Storage.prototype.getItem = () => { throw new Error('storage disabled'); };
      Storage.prototype.setItem = () => { throw new Error('quota exceeded'); };
    }),
  });
  assert.equal(await blocked.getAttribute('html', 'data-theme'), 'daylight');
  assert.deepEqual(await sidebarIds(blocked), NAV_ORDER.filter((id) => id !== 'matches'));
  await blocked.locator('[data-nav="about"]').click();
  await blocked.locator('[data-view="about"] [data-about-update]').waitFor();
  assert.ok(blocked.log.some((l) => l.includes('[safeLocalStorage]')));
  assert.equal(await blocked.locator('[data-error-banner]').count(), 0);
  await blocked.close();
});

test('title bar: a 3 px press is a click, a longer move drags once, a double click maximizes', async () => {
  const page = await openApp();
  const box = await page.locator('.titlebar').boundingBox();
  const x = box.x + 300;
  const y = box.y + box.height / 2;
  await resetCalls();
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 3, y);
  await page.mouse.up();
  await page.mouse.move(x, y + 1);
  await page.mouse.down();
  await page.mouse.move(x + 5, y + 1, { steps: 3 });
  await page.mouse.move(x + 40, y + 1, { steps: 3 });
  await page.mouse.up();
  await page.mouse.dblclick(x + 60, y);
  await page.locator('.winbtn[title="最小化"]').click();
  await settled(page);
  const names = (await recordedCalls()).map((c) => c.cmd).filter((c) => c.startsWith('plugin:window|') &&
    !['plugin:window|is_maximized', 'plugin:window|inner_size'].includes(c));
  assert.deepEqual(names, ['plugin:window|start_dragging', 'plugin:window|toggle_maximize', 'plugin:window|minimize']);
  assert.equal(await page.locator('.winbtn[title="关闭（隐藏到托盘；没有托盘图标时最小化）"]').count(), 1);
  await page.close();
});

test('bounds check: a drifted web view is resized by one pixel and back, unless maximized', async () => {
  const size = { width: 1000, height: 700 }; // the page is 960 x 640 at ratio 1
  const setSizes = async () => (await recordedCalls()).filter((c) => c.cmd === 'plugin:window|set_size').map((c) => c.args);
  try {
    await setFixtures({ 'plugin:window|inner_size': { value: size }, 'plugin:window|is_maximized': { value: false },
      'plugin:window|set_size': { value: null } });
    const page = await openApp({ clock: true });
    await page.waitForFunction(() => window.__VARO_TEST__);
    await page.clock.runFor(100);
    await settled(page);
    assert.deepEqual(await setSizes(), [
      { value: { Physical: { width: 1001, height: 701 } } }, { value: { Physical: { width: 1000, height: 700 } } }]);
    assert.ok(page.log.some((l) => l.includes('[bounds] webview bounds 漂移已自愈：窗口 1000x700，布局 960x640')), page.log.join('\n'));

    // After a resize the check runs again 400 ms and 1,600 ms later; a second resize restarts both.
    await page.clock.pauseAt(Date.now() + 5000); // from here on only runFor moves the page's time
    // Until the resize event has been dispatched, the app's own listener (added before this one)
    // has not restarted its checks: the new width alone shows earlier, and on a loaded machine
    // the event can come after the clock has been moved on.
    const resizeTo = async (width) => {
      await page.evaluate(() => {
        window.__resized = new Promise((resolve) => addEventListener('resize', () => resolve(), { once: true }));
      });
      await page.setViewportSize({ width, height: 640 });
      await page.waitForFunction((w) => window.innerWidth === w, width);
      await page.evaluate(() => window.__resized);
    };
    const settle = () => settled(page);
    await resizeTo(990);
    await page.clock.runFor(300);
    await resizeTo(980);
    await settle();
    await resetCalls();
    await page.clock.runFor(390); // the first resize's check (due 100 ms after the second) was cancelled
    await settle();
    assert.equal((await setSizes()).length, 0);
    await page.clock.runFor(20);
    await settle();
    assert.equal((await setSizes()).length, 2);
    await page.clock.runFor(1100);
    await settle();
    assert.equal((await setSizes()).length, 2);
    await page.clock.runFor(100);
    await settle();
    assert.equal((await setSizes()).length, 4);
    await page.close();

    await setFixtures({ 'plugin:window|is_maximized': { value: true } });
    const maxed = await openApp();
    await maxed.waitForFunction(() => window.__VARO_TEST__);
    await settled(maxed);
    assert.deepEqual(await setSizes(), []);
    await maxed.close();
  } finally {
    await setFixtures({ 'plugin:window|inner_size': null, 'plugin:window|is_maximized': null, 'plugin:window|set_size': null });
  }
});

test('the first frame needs only the gate\'s own script and the framework; the toolbox script comes after it and builds the toolbox',
  async () => {
    const toolboxScript = /\/assets\/toolbox-[^/]+\.js$/;
    let release = null;
    const held = new Promise((resolve) => { release = resolve; });
    let asked = null;
    const page = await openApp({
      ready: '.titlebar',
      before: async (p) => {
        // The first-paint mark is taken away again later: the page notes that it was set, and which
        // scripts had come by then (their names without the content hash).
        await p.addInitScript(() => {
          new MutationObserver(() => {
            if (!document.documentElement?.hasAttribute('data-first-paint') || window.__firstPainted) return;
            window.__firstPainted = true;
            window.__firstFrameScripts = performance.getEntriesByType('resource')
              .map((e) => new URL(e.name).pathname)
              .filter((name) => name.endsWith('.js'))
              .map((name) => name.replace(/^\/assets\/(.*?)-.{8}\.js$/, '$1'))
              .sort();
          }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-first-paint'] });
        });
        asked = p.waitForRequest(toolboxScript);
        await p.route(toolboxScript, async (route) => {
          await held;
          await route.continue();
        });
      },
    });
    await asked;
    await page.waitForFunction(() => window.__firstPainted === true);
    // Two requests before the first frame: the gate's script and the framework chunk, which also
    // holds what both pages share (one request more each, when they came apart).
    assert.deepEqual(await page.evaluate(() => window.__firstFrameScripts), ['index', 'runtime']);
    assert.equal(await page.locator('.sidebar').count(), 0);
    assert.equal(await page.locator('[data-view]').count(), 0);
    release();
    await page.locator('.sidebar [data-nav="data"]').waitFor();
    await page.locator(`[data-view="data"] ${BUILT_VIEWS.data}`).waitFor();
    await page.close();
  });

test('log-upload notice shows once until acknowledged', async () => {
  const page = await openApp({ storage: { varotoolkit_logupload_notice_v1: null } });
  await page.evaluate(() => localStorage.removeItem('varotoolkit_logupload_notice_v1'));
  await page.reload();
  const notice = page.getByRole('dialog', { name: '匿名日志上传说明' });
  await notice.getByText('关于匿名日志上传').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'logupload-notice.png') });
  await notice.getByRole('button', { name: '知道了' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('varotoolkit_logupload_notice_v1')), '1');
  await page.reload();
  await page.locator('.sidebar').waitFor();
  assert.equal(await page.getByRole('dialog', { name: '匿名日志上传说明' }).count(), 0);
  await page.close();
});

test('overlay page: transparent through its nonce-carrying inline style', async () => {
  const page = await context.newPage();
  const log = [];
  page.on('console', (m) => log.push(m.text()));
  const res = await page.goto(`${base}overlay.html`);
  assert.match(res.headers()['content-security-policy'], /style-src 'self' 'unsafe-inline' 'nonce-[^']+'/);
  await page.locator('#overlay[data-ready="1"]').waitFor({ state: 'attached' });
  const style = await page.evaluate(() => {
    const o = getComputedStyle(document.getElementById('overlay'));
    return { bg: getComputedStyle(document.body).backgroundColor, position: o.position, overflow: getComputedStyle(document.body).overflow };
  });
  assert.deepEqual(style, { bg: 'rgba(0, 0, 0, 0)', position: 'fixed', overflow: 'hidden' });
  assert.deepEqual(log.filter((l) => /Content Security Policy/i.test(l)), []);
  await page.close();
});

// ---------------------------------------------------------------------------------------------------
mkdirSync(artifacts, { recursive: true });
let failed = 0;
for (const t of tests) {
  const started = Date.now();
  context = await browser.newContext({ viewport: { width: 960, height: 640 } });
  appErrors = watchAppErrors(context);
  try {
    await t.fn();
    appErrors.check();
    console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${t.name}\n${e && e.stack ? e.stack : e}`);
    for (const p of context.pages()) {
      if (p.log) console.log('  page log:\n    ' + p.log.slice(-20).join('\n    '));
      await p.screenshot({ path: path.join(artifacts, `failed-${tests.indexOf(t)}.png`) }).catch(() => {});
      await p.close().catch(() => {});
    }
  }
  await context.close();
}
await browser.close();
console.log(`${tests.length - failed}/${tests.length} browser tests passed`);
process.exit(failed ? 1 : 0);
