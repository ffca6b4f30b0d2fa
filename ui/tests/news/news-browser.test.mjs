// The data and news views in chromium against serve-ui and the fake world. Started by
// run-news-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { api, appUrl, allCalls, calls, reset } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const emit = (event, payload) => api('POST', '/__varo/test/emit', { event, payload });
const artifacts = process.env.VARO_ARTIFACTS;
const fw = `http://127.0.0.1:${process.env.VARO_FW_HTTP}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 30000) {
  const end = performance.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(200);
  }
}
const fwRequests = async () => (await (await fetch(`${fw}/_fw/requests`)).json());
// The program's own downloads (the page itself may show a remote picture until its copy is known).
const pictureRequests = async () => (await fwRequests()).filter((r) => r.path.startsWith('/maps/') && r.headers['User-Agent'] === 'VaroVodorez/0.1').length;

const pin = execFileSync('sh', ['-c', `openssl x509 -in '${process.env.VARO_FW_CERT}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`]).toString().trim();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', `--host-resolver-rules=MAP * 127.0.0.1:${process.env.VARO_FW_HTTPS}, EXCLUDE 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${pin}`],
});
const { test, failures } = caseRunner(browser, { width: 1280, height: 900 });

// The map fixture's windows are laid around this instant.
const T0 = 1797500000;
const warnings = [];
const assetLoads = [];

async function openApp(context, { at = T0 * 1000, nav } = {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
    // serve-ui has no asset scheme: a local picture shows up as a failed load of its asset URL.
    if (m.text().includes('ERR_UNKNOWN_URL_SCHEME') && m.location().url.startsWith('asset://')) assetLoads.push(m.location().url);
    else if (m.type() === 'error' && !m.text().includes('Content Security Policy')) console.log(`console: ${m.text()}`);
  });
  await page.clock.setFixedTime(at);
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  if (nav) await page.locator(`[data-nav="${nav}"]`).click();
  return page;
}

await test('the statistics key is saved once in the settings', async (context) => {
  await reset();
  const page = await openApp(context, { nav: 'settings' });
  await page.locator('[data-field="api-key"]').fill('MAPKEY');
  await until('the key is stored', async () => (await calls('plugin:store|set'))
    .some((c) => c.args.key === 'varotoolkit_api_key' && c.args.value === 'MAPKEY'));
  await page.close();
});

await test('map panel: current and next maps with countdowns, pictures from map-assets, cached on the second load', async (context) => {
  await fetch(`${fw}/_fw/clear`);
  await reset();
  const requested = [];
  context.on('request', (r) => requested.push(new URL(r.url()).pathname));
  const page = await openApp(context, { nav: 'data' });
  const ranked = page.locator('[data-mode="ranked"]');
  await until('the ranked card', async () => (await ranked.locator('.map-name').textContent().catch(() => '')) === '风暴点');
  // The motion library is no part of the main page's first load: it is asked for after the first frame.
  const html = await (await fetch(appUrl)).text();
  assert.doesNotMatch(html, /gsap|Flip/);
  await until('the motion library loaded', () => requested.some((p) => p.startsWith('/assets/gsap-')));
  assert.equal((await ranked.getByTestId('remaining').textContent()).trim(), '3小时 30分');
  assert.equal((await ranked.locator('.next-name').textContent()).trim(), '电力区');
  const br = page.locator('[data-mode="battle_royale"]');
  assert.equal((await br.locator('.map-name').textContent()).trim(), '诸王峡谷');
  assert.equal((await br.getByTestId('remaining').textContent()).trim(), '20分 0秒');
  assert.match(await page.locator('[data-mode="wildcard"]').textContent(), /暂无轮换/);
  assert.match(await page.getByTestId('sync-state').textContent(), /外卡模式 数据源本轮未返回 · 补拉中/);
  // The milestone (15 December 18:00 UTC, the second split's start) lies a day and a half behind this
  // clock: the second split is the one running, since then, and the next milestone is not known. One
  // split only: not the first "进行中" beside the second "已开始".
  const season = page.getByLabel('赛季状态');
  const seasonText = (await season.locator('.season-name, .season-count, .season-target').allInnerTexts())
    .map((t) => t.replace(/\s+/g, ' ').trim()).join(' | ');
  const splitStart = await page.evaluate(() => {
    const d = new Date(1797357600 * 1000);
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
  });
  assert.equal(seasonText, `破译天机 下半赛季 · Split 2 进行中 Cipher | 下一赛季节点 待官方公布 | 本分裂开始 ${splitStart}`);
  assert.doesNotMatch(seasonText, /Split 1|已开始|即将开始|下个节点时间/);
  await until('pictures resolved to local copies', () => assetLoads.length >= 6);
  const stored = fs.readdirSync(process.env.VARO_MAP_ASSETS);
  assert.equal(stored.length, 6);
  for (const u of assetLoads) assert.ok(stored.includes(path.basename(decodeURIComponent(u))), u);
  assert.ok(assetLoads.every((u) => decodeURIComponent(u).startsWith(`asset://localhost/${process.env.VARO_MAP_ASSETS}/`)));
  const downloads = await pictureRequests();
  assert.equal(downloads, 6);
  assert.match(await page.getByTestId('timeline-notice').textContent(), /按固定轮换推算/);
  assert.match(await page.getByTestId('timeline-readout').textContent(), /风暴点/);
  await page.screenshot({ path: path.join(artifacts, 'map-panel.png'), fullPage: true });

  // A second load of the view asks the cache again and downloads nothing.
  const before = (await calls('cache_map_assets')).length;
  await page.reload();
  await page.locator('.sidebar').waitFor();
  await until('the second load resolves its pictures', async () => (await calls('cache_map_assets')).length > before);
  await until('the local pictures are asked for again', () => assetLoads.length >= 12);
  assert.equal(await pictureRequests(), downloads);
});

await test('map panel: the cards move to one column when the region narrows, and jump there with reduced motion', async (context) => {
  // The motion library runs on the page's clock: here it is one that the test moves on.
  const page = await context.newPage();
  await page.clock.install({ time: T0 * 1000 });
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.clock.runFor(1000);
  await until('the ranked card', async () => (await page.locator('[data-mode="ranked"] .map-name').textContent().catch(() => '')) === '风暴点');
  const settled = (n) => until(`the cards settle in ${n} column(s)`, async () => {
    await page.clock.runFor(100);
    return (await columnsSeen()) === n && !(await moving());
  });
  const grid = page.locator('.grid');
  assert.equal(await grid.getAttribute('data-columns'), '2');
  // Counts sideways moves of a card (the entry animation only moves them up and down).
  const watchMoves = () => page.evaluate(() => {
    window.__moves = 0;
    const obs = new MutationObserver((list) => {
      for (const m of list) {
        const x = /translate(?:3d)?\(\s*(-?[\d.]+)px/.exec(m.target.style.transform);
        if (x && Math.abs(Number(x[1])) > 0.5) window.__moves += 1;
      }
    });
    for (const c of document.querySelectorAll('.grid .card')) obs.observe(c, { attributes: true, attributeFilter: ['style'] });
  });
  const columnsSeen = () => page.locator('.grid .card').evaluateAll((els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().left))).size);
  const moving = () => page.locator('.grid .card').evaluateAll((els) => els.some((e) => /translate/.test(e.style.transform)
    && !/translate(?:3d)?\(\s*0px,\s*0px/.test(e.style.transform)));
  await settled(2);
  // The entry fade ran through the library loaded after the first frame, and ended fully shown.
  await until('every card fully shown', async () => {
    await page.clock.runFor(100);
    return page.locator('.grid .card').evaluateAll((els) => els.length > 0 && els.every((e) => getComputedStyle(e).opacity === '1'));
  });

  await watchMoves();
  await page.setViewportSize({ width: 560, height: 900 });
  await until('one column', async () => (await grid.getAttribute('data-columns')) === '1');
  await settled(1);
  assert.ok(await page.evaluate(() => window.__moves) > 0, 'the cards moved to their new places');
  await page.screenshot({ path: path.join(artifacts, 'map-panel-one-column.png'), fullPage: true });

  await page.setViewportSize({ width: 1280, height: 900 });
  await until('two columns again', async () => (await grid.getAttribute('data-columns')) === '2');
  await settled(2);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await watchMoves();
  await page.setViewportSize({ width: 560, height: 900 });
  await until('one column', async () => (await grid.getAttribute('data-columns')) === '1');
  assert.equal(await columnsSeen(), 1);
  assert.equal(await moving(), false);
  assert.equal(await page.evaluate(() => window.__moves), 0);
  await page.close();
});

await test('map panel: a mode the source skips is asked for again after 15, 45 and 120 s, never while the window is hidden', async (context) => {
  await reset();
  const page = await context.newPage();
  await page.clock.install({ time: T0 * 1000 });
  // Only runFor moves the page's time: the margins below are the page's seconds, not real ones,
  // which a busy machine stretches past them.
  await page.clock.pauseAt(T0 * 1000 + 1);
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  const count = async () => (await calls('maprotation')).length;
  await page.clock.runFor(1000);
  await until('the first rotation call', async () => (await count()) === 1);
  await page.locator('[data-mode="ranked"] .map-name', { hasText: '风暴点' }).waitFor();
  // Each answer still lacks the wildcard mode: the next try comes after the next delay, not before.
  let want = 1;
  for (const delay of [15000, 45000, 120000]) {
    await page.clock.runFor(delay - 2000);
    await sleep(300);
    assert.equal(await count(), want, `before the ${delay} ms retry`);
    await page.clock.runFor(3000);
    want += 1;
    await until(`the ${delay} ms retry`, async () => (await count()) === want);
    await until('its answer applied', () => page.evaluate(() => !document.querySelector('.refresh')?.disabled));
  }
  await emit('app-window-visibility', { engaged: false });
  await until('the page sees the window hidden', () => page.evaluate(() => document.documentElement.dataset.windowEngaged === 'false'));
  await page.clock.runFor(600000);
  await sleep(500);
  assert.equal(await count(), want);
  await emit('app-window-visibility', { engaged: true });
  await until('the page sees the window again', () => page.evaluate(() => document.documentElement.dataset.windowEngaged === 'true'));
  await page.clock.runFor(298000);
  await sleep(300);
  assert.equal(await count(), want);
  await page.clock.runFor(3000);
  await until('the retry after 300 s', async () => (await count()) === want + 1);
});

await test('news: 39 items from three pages; a hostile article renders its text and nothing of its script', async (context) => {
  await reset();
  const page = await openApp(context, { nav: 'datalib' });
  await page.locator('[data-group="feed"]').click();
  await page.locator('[data-tab="news"]').click();
  await until('39 cards', async () => (await page.locator('.card[data-slug]').count()) === 39);
  const slugs = await page.locator('.card[data-slug]').evaluateAll((els) => els.map((e) => e.dataset.slug));
  assert.equal(new Set(slugs).size, 39);
  assert.match(await page.locator('.card[data-slug="news-01"]').textContent(), /这是 news-01 的摘要/);
  await reset();
  await page.locator('.card[data-slug="news-01"]').click();
  const body = page.getByTestId('article-body');
  await until('the article body', async () => /这是第一段文字/.test(await body.textContent().catch(() => '')));
  assert.equal(await page.locator('.article h1').textContent(), '安全测试文章');
  assert.doesNotMatch(await page.locator('.article').textContent(), /该文章暂无中文翻译/);
  for (const sel of ['script', 'iframe', 'form', 'input', '[onerror]', '[onclick]', '[style]', 'a[href^="javascript"]', 'img[src="x"]']) {
    assert.equal(await body.locator(sel).count(), 0, sel);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok(await body.locator('h2#toc-0').count());
  const cmds = (await allCalls()).map((c) => c.cmd);
  assert.deepEqual([...new Set(cmds)].filter((c) => c !== 'news_article' && !c.startsWith('plugin:') && c !== 'app_window_engaged'), []);
  assert.deepEqual(cmds.filter((c) => c === 'news_article'), ['news_article']);
  // The article's own link opens through the opener, with its http(s) address only.
  await body.getByText('官方网站').click();
  await until('the opener call', async () => (await calls('plugin:opener|open_url')).length === 1);
  assert.equal((await calls('plugin:opener|open_url'))[0].args.url, 'https://www.ea.com/zh-hant');
  await page.screenshot({ path: path.join(artifacts, 'article.png'), fullPage: true });
  // Search in the article: every match, wrapping backwards from the first.
  await page.getByRole('button', { name: '在文章中搜索' }).click();
  await page.getByPlaceholder('在文章中搜索…').fill('文字');
  await until('two matches', async () => (await page.getByTestId('search-count').textContent()) === '1 / 2');
  await page.getByPlaceholder('在文章中搜索…').press('Shift+Enter');
  assert.equal(await page.getByTestId('search-count').textContent(), '2 / 2');
  await page.keyboard.press('Escape');
  await page.getByPlaceholder('在文章中搜索…').waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await page.locator('.card[data-slug="news-01"]').waitFor();
  assert.match(await page.locator('.card[data-slug="news-01"]').textContent(), /已读/);
  // Opened again within the day: read from storage, not fetched.
  await page.locator('.card[data-slug="news-01"]').click();
  await until('the stored article', async () => /这是第一段文字/.test(await body.textContent().catch(() => '')));
  assert.equal((await calls('news_article')).length, 1);
});

await test('an article using every class and id of the app styles nothing of the app and covers nothing', async (context) => {
  const page = await openApp(context, { nav: 'datalib' });
  await page.locator('[data-group="feed"]').click();
  await page.locator('[data-tab="news"]').click();
  await until('the cards', async () => (await page.locator('.card[data-slug="news-02"]').count()) === 1);
  // Every class the app's style sheets name and every id its page carries, read from the running page.
  const own = await page.evaluate(() => {
    const classes = new Set();
    const walk = (rules) => {
      for (const r of rules) {
        if (r.selectorText) for (const m of r.selectorText.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) classes.add(m[1]);
        if (r.cssRules) walk(r.cssRules);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
    return { classes: [...classes], ids: [...new Set(['app', ...ids])] };
  });
  assert.ok(own.classes.includes('gate-wrap') && own.classes.length > 100, `${own.classes.length} classes`);
  const fake = '<div class="gate-wrap" id="app"><div class="gate-card"><h2>帐号登入已过期</h2>'
    + '<a class="btn btn--primary" href="https://evil.example/login">重新登入</a></div></div>';
  const every = own.classes.map((c) => `<span class="${c}">${c}</span>`).join('')
    + own.ids.map((id) => `<div id="${id}">#${id}</div>`).join('');
  await page.evaluate(({ html }) => localStorage.setItem('varotoolkit_news_article_news-02',
    JSON.stringify({ title: '样式测试文章', html, fetchedAt: Date.now() })), { html: `## 样式\n\n${fake}\n\n<p>${every}</p>\n\n正文在此。\n` });
  await page.locator('.card[data-slug="news-02"]').click();
  const body = page.getByTestId('article-body');
  await until('the article body', async () => /正文在此/.test(await body.textContent().catch(() => '')));
  const kept = await body.evaluate((b) => ({
    classes: [...b.querySelectorAll('[class]')].map((e) => e.className),
    ids: [...b.querySelectorAll('[id]')].map((e) => e.id),
  }));
  assert.deepEqual(kept.classes.filter((c) => c !== 'table-wrap' && c !== 'video-link'), []);
  assert.deepEqual(kept.ids.filter((id) => !/^toc-\d+$/.test(id)), []);
  // The fake dialog is plain text inside the article: the window's middle is not its link.
  const middle = await page.evaluate(() => {
    const e = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return e && e.closest('a') ? e.closest('a').getAttribute('href') : null;
  });
  assert.notEqual(middle, 'https://evil.example/login');
  const link = await body.getByText('重新登入').boundingBox();
  const box = await body.boundingBox();
  assert.ok(link.x >= box.x && link.x + link.width <= box.x + box.width + 1, 'the link stays in the article column');
  assert.equal(await page.locator('.gate-wrap').count(), 0, 'no element of the page carries the gate\'s class');
  await page.screenshot({ path: path.join(artifacts, 'article-own-classes.png'), fullPage: true });
});

await test('patch-notes feed in simplified Chinese; an unknown-term line stays English; events and store panel', async (context) => {
  const page = await openApp(context, { nav: 'datalib' });
  await page.locator('[data-group="feed"]').click();
  await page.locator('[data-tab="news"]').click();
  await page.getByRole('tab', { name: '版本改动' }).click();
  const post = page.locator('[data-post="9005001"]');
  await post.waitFor();
  const text = await post.textContent();
  assert.match(text, /哈沃克步枪伤害 从 18 提升至 19/);
  assert.match(text, /Increased Foozle damage from 18 to 19/);
  assert.match(text, /调查中换弹时间 削弱 10%/);
  assert.match(await page.getByTestId('feed-coverage').textContent(), /已汉化 \d+\/\d+ 条/);
  // A post without change lines shows the project's own translation of its body.
  const notes = await page.locator('[data-post="9004008"]').textContent();
  assert.match(notes, /以下为公告译文（人工校对）/);
  assert.match(notes, /本阶段我们关注的是中距离交火的节奏/);
  assert.doesNotMatch(notes, /mid-range fights\./);
  assert.match(notes, /设计师笔记（/);
  await page.screenshot({ path: path.join(artifacts, 'patch-feed.png'), fullPage: true });

  await page.locator('[data-tab="limited"]').click();
  const events = page.getByTestId('events');
  await until('events', async () => /冬季庆典活动/.test(await events.textContent()));
  assert.match(await events.textContent(), /全新联动收藏/);
  assert.match(await events.textContent(), /另有 1 个已结束活动未列出。/);
  const store = page.getByTestId('store');
  assert.match(await store.textContent(), /快打旋风 6 联动/);
  assert.match(await store.textContent(), /隆/);
  assert.match(await store.textContent(), /1,800 Varo 金币/);
  assert.match(await page.locator('.limited').textContent(), /4 件商品没有下架时间数据（神话商店）。/);
  // A "javascript:" event link never reaches the opener.
  await reset();
  await events.locator('.event', { hasText: '全新联动收藏' }).getByRole('button', { name: '官方公告' }).click();
  await sleep(300);
  assert.equal((await calls('plugin:opener|open_url')).length, 0);
  assert.ok(warnings.some((w) => w.includes('拒绝打开非 http(s) 链接')));
  await page.screenshot({ path: path.join(artifacts, 'limited.png'), fullPage: true });
});

await test('map panel: with the fake world stopped the shown modes stay and the sync reads as failed', async (context) => {
  const page = await openApp(context, { nav: 'data' });
  await until('the ranked card', async () => (await page.locator('[data-mode="ranked"] .map-name').textContent().catch(() => '')) === '风暴点');
  process.kill(Number(process.env.VARO_FW_PID), 'SIGTERM');
  await page.getByRole('button', { name: '刷新' }).click();
  await until('the failure shows', async () => /同步失败 · 数据截至/.test(await page.getByTestId('sync-state').textContent()), 60000);
  assert.equal(await page.locator('[data-mode="ranked"] .map-name').textContent(), '风暴点');
  assert.equal(await page.locator('[data-mode="battle_royale"] .map-name').textContent(), '诸王峡谷');
  assert.ok(await page.locator('.error-line').isVisible());
  await page.screenshot({ path: path.join(artifacts, 'map-panel-offline.png'), fullPage: true });
});

await browser.close();
if (failures()) process.exit(1);
