// The match history view in chromium against serve-ui's real match commands. Started by
// run-matches-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, pagePixels, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const server = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const { appUrl, calls, api, fixtures } = server;
const artifacts = process.env.VARO_ARTIFACTS;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 30000) {
  const end = performance.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1400, height: 1000 });

// Every error the page reports, its own "[matches-ipc] … failed" lines included; a case fails on any.
const appErrors = new WeakMap();
function assertNoAppErrors(page) {
  const errors = appErrors.get(page) ?? [];
  assert.deepEqual(errors, [], `the page reported errors:\n${errors.join('\n')}`);
}

async function openMatches(context) {
  await context.addInitScript(() => localStorage.setItem('varotoolkit_preview_views', '1'));
  const page = await context.newPage();
  const errors = [];
  appErrors.set(page, errors);
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="matches"]').click();
  await page.locator('.matches-view .mv-record').first().waitFor();
  return page;
}
const card = (page, id) => page.locator(`.mv-record[data-id="${id}"]`);
// The lowest contrast (WCAG ratio) between each text of a card header and the header's background
// as drawn behind it (the screenshot, its shade), pixel by pixel: the header is shot with its texts
// hidden, and each text's computed colour is set against every pixel of its own box.
async function headerContrast(page, id) {
  const head = card(page, id).locator('.mv-head');
  const texts = await head.evaluate((h) => {
    const box = h.getBoundingClientRect();
    return [...h.querySelectorAll('.mv-when, .mv-place, .mv-metrics > span')].map((e) => {
      const r = e.getBoundingClientRect();
      return { text: e.textContent.trim(), color: getComputedStyle(e).color, x: r.x - box.x, y: r.y - box.y, w: r.width, h: r.height };
    });
  });
  // Through the style object: the page's content security policy refuses added style sheets.
  const hidden = (on) => head.evaluate((h, hide) => {
    for (const e of h.querySelectorAll('*')) e.style.visibility = hide ? 'hidden' : '';
  }, on);
  await hidden(true);
  const shot = await head.screenshot();
  await hidden(false);
  const { width, height, rgba } = await pagePixels(page, `data:image/png;base64,${shot.toString('base64')}`);
  const lin = (v) => { const c = v / 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  const lum = (r, gr, b) => 0.2126 * lin(r) + 0.7152 * lin(gr) + 0.0722 * lin(b);
  return texts.map((t) => {
    const [r, gr, b] = t.color.match(/[\d.]+/g).map(Number);
    const fg = lum(r, gr, b);
    let worst = Infinity;
    const x0 = Math.round(t.x), y0 = Math.round(t.y);
    for (let y = Math.max(0, y0); y < Math.min(height, y0 + Math.max(1, Math.round(t.h))); y++)
      for (let x = Math.max(0, x0); x < Math.min(width, x0 + Math.max(1, Math.round(t.w))); x++) {
        const i = (y * width + x) * 4;
        const bg = lum(rgba[i], rgba[i + 1], rgba[i + 2]);
        worst = Math.min(worst, (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05));
      }
    return { text: t.text, color: t.color, contrast: worst };
  });
}
const sums = async (page) => (await page.locator('.mv-card-sum').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());

await test('without preview views the navigation hides the view', async (context) => {
  const page = await context.newPage();
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  assert.equal(await page.locator('[data-nav="matches"]').count(), 0);
});

await test('filters, summary cards and the daily table count only what was read', async (context) => {
  const page = await openMatches(context);
  assert.equal(await page.locator('.mv-record').count(), 3);
  const s = await sums(page);
  assert.ok(s[0].includes('3场') && s[0].includes('1 场待复核 · 0 场人工修正'), s[0]);
  assert.ok(s[1].includes('3.0/20') && s[1].includes('2 场有名次 · 最好 第 1'), s[1]);
  assert.ok(s[2].includes('1,000') && s[2].includes('2 场有伤害 · 最高 1,500'), s[2]);
  assert.ok(s[5].includes('50.0%') && s[5].includes('1 场冠军 · 分母 2 场'), s[5]);
  assert.equal(await page.locator('.mv-day').count(), 2);
  // Newest first: today's card, then yesterday's two.
  assert.equal(await page.locator('.mv-record').first().getAttribute('data-id'), 'a1');
  await page.getByRole('button', { name: /待复核/ }).click();
  assert.equal(await page.locator('.mv-record').count(), 1);
  assert.equal(await page.locator('.mv-record').first().getAttribute('data-id'), 'b2');
  await page.getByRole('button', { name: /全部记录/ }).click();
  await page.getByRole('button', { name: '近 7 天' }).click();
  assert.equal(await page.locator('.mv-record').count(), 3);
  // Thumbnails become the card headers' backgrounds.
  await until('thumbnails', async () => (await card(page, 'a1').locator('.mv-head').getAttribute('style') ?? '').includes('data:image/png'));
  await page.screenshot({ path: path.join(artifacts, 'list.png') });
  assertNoAppErrors(page);
});

await test('a card header over its screenshot keeps its date and figures readable', async (context) => {
  const page = await openMatches(context);
  for (const id of ['a1', 'b2', 'c3']) {
    await until(`thumbnail ${id}`, async () => (await card(page, id).locator('.mv-head').getAttribute('style') ?? '').includes('data:image/png'));
    const texts = await headerContrast(page, id);
    assert.ok(texts.length >= 7, `${id}: ${JSON.stringify(texts)}`);
    // WCAG AA for normal text, against the brightest spot of the screenshot behind each text.
    for (const t of texts) assert.ok(t.contrast >= 4.5, `${id} "${t.text}" (${t.color}): contrast ${t.contrast.toFixed(2)}`);
  }
  assertNoAppErrors(page);
});

await test('a card loads its evidence and shows its timeline', async (context) => {
  const page = await openMatches(context);
  await card(page, 'a1').locator('.mv-head').click();
  const img = card(page, 'a1').locator('.mv-evidence img');
  await img.waitFor();
  assert.match(await img.getAttribute('src'), /^data:image\/png;base64,iVBORw0KGgo/);
  assert.match(await card(page, 'a1').locator('.mv-timeline').textContent(), /剩余 18 支小队/);
  await card(page, 'b2').locator('.mv-head').click();
  await until('bmp evidence', async () => ((await card(page, 'b2').locator('.mv-evidence img').getAttribute('src').catch(() => '')) ?? '').startsWith('data:image/bmp;base64,Qk'));
  assertNoAppErrors(page);
});

await test('"007" saves 7; "7.0" is refused with the range text; an empty field clears nothing', async (context) => {
  const page = await openMatches(context);
  const c = card(page, 'b2');
  await c.locator('.mv-head').click();
  const kills = page.locator('#match-b2-kills');
  await kills.fill('007');
  await c.getByRole('button', { name: '保存修正' }).click();
  await until('saved', async () => (await page.locator('.mv-success').count()) > 0);
  const saved = await calls('matches_update_record');
  assert.deepEqual(saved.at(-1).args, { id: 'b2', patch: { kills: 7 } });
  assert.equal(await kills.inputValue(), '7');
  assert.match(await c.textContent(), /已人工修订：击杀/);

  await kills.fill('7.0');
  await c.getByRole('button', { name: '保存修正' }).click();
  await until('field error', async () => (await c.textContent()).includes('击杀须为 0–99 的整数'));
  assert.equal((await page.locator('.mv-error').first().textContent()).trim(), '修正未保存：请修正标出的字段范围。');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'match-b2-kills');
  assert.equal((await calls('matches_update_record')).length, saved.length);

  await c.getByRole('button', { name: '还原未保存修改' }).click();
  await page.locator('#match-b2-damage').fill('');
  await c.getByRole('button', { name: '保存修正' }).click();
  await until('nothing to save', async () => (await page.locator('.mv-error').textContent().catch(() => '')).includes('没有可保存的修正'));
  assertNoAppErrors(page);
});

await test('import through a stubbed dialog recognises the screenshot and opens its card', async (context) => {
  const page = await openMatches(context);
  await fixtures({ 'plugin:dialog|open': { value: process.env.VARO_IMPORT_PNG } });
  await page.getByRole('button', { name: '导入结算截图' }).click();
  await until('imported', async () => (await page.locator('.mv-success').count()) > 0, 150000);
  assert.equal((await page.locator('.mv-success').textContent()).trim(), '截图已识别并保存为手动导入记录，请核对识别字段与证据。');
  assert.equal(await page.locator('.mv-record').count(), 4);
  const opened = page.locator('.mv-record', { has: page.locator('.mv-detail') });
  await opened.first().waitFor();
  assert.equal(await opened.count(), 1);
  assert.match(await opened.textContent(), /手动导入/);
  assert.equal(await opened.locator('input[id$="-placement"]').inputValue(), '4');
  await fixtures({ 'plugin:dialog|open': { value: null } });
  await page.getByRole('button', { name: '导入结算截图' }).click();
  await sleep(300);
  assert.equal(await page.locator('.mv-error').count(), 0);
  assertNoAppErrors(page);
});

await test('update events during a running load make exactly one more load', async (context) => {
  const page = await openMatches(context);
  await until('idle', async () => (await page.getByRole('button', { name: '刷新' }).isEnabled()));
  let release;
  const held = new Promise((r) => { release = r; });
  let holding = true;
  await page.route('**/__varo/invoke', async (route) => {
    if (holding && (route.request().postData() ?? '').includes('"matches_list"')) {
      holding = false;
      await held;
    }
    await route.continue();
  });
  const before = (await calls('matches_list')).length;
  await page.getByRole('button', { name: '刷新' }).click();
  await until('the load is held', async () => !holding);
  await api('POST', '/__varo/test/emit', { event: 'varo-matches-updated' });
  await api('POST', '/__varo/test/emit', { event: 'varo-matches-updated' });
  await sleep(1500);  // the page's event poll delivers both while the load is held
  release();
  await until('two loads', async () => (await calls('matches_list')).length >= before + 2);
  await until('idle again', async () => (await page.getByRole('button', { name: '刷新' }).isEnabled()));
  await sleep(1000);
  assert.equal((await calls('matches_list')).length, before + 2);
  assertNoAppErrors(page);
});

await test('the switch follows the backend: on, then off with its text', async (context) => {
  const page = await openMatches(context);
  const box = page.getByRole('checkbox', { name: '自动记录结算战绩' });
  await until('status', async () => box.isEnabled());
  assert.equal(await box.isChecked(), false);
  await box.click();
  await until('switched on', async () => (await calls('matches_set_enabled')).length === 1 && (await box.isChecked()));
  assert.deepEqual((await calls('matches_set_enabled'))[0].args, { enabled: true });
  assert.match(await page.locator('.mv-live').textContent(), /采集运行中|采集未运行/);
  await until('enabled again', async () => box.isEnabled());
  await box.click();
  await until('switched off', async () => (await page.locator('.mv-message').textContent()) === '自动记录已关闭');
  assert.equal(await box.isChecked(), false);
  assert.match(await page.locator('.mv-live').textContent(), /采集未运行/);
  assertNoAppErrors(page);
});

await test('the capture texts say the switch is off, and the evidence caption keeps its parts apart', async (context) => {
  const page = await openMatches(context);
  const box = page.getByRole('checkbox', { name: '自动记录结算战绩' });
  await until('status', async () => box.isEnabled());
  assert.equal(await box.isChecked(), false);
  // Off, nothing looks for the game's window: the line says so rather than "waiting for the window".
  const live = async () => (await page.locator('.mv-live').textContent()).replace(/\s+/g, '');
  assert.equal(await live(), '采集未运行·自动记录已关闭');
  await box.click();
  await until('switched on', async () => (await box.isChecked()) && (await live()).includes('窗口'));
  assert.doesNotMatch(await live(), /自动记录已关闭/);
  await until('enabled again', async () => box.isEnabled());
  await box.click();
  await until('switched off', async () => (await live()) === '采集未运行·自动记录已关闭');
  await card(page, 'c3').locator('.mv-head').click();
  const caption = (await card(page, 'c3').locator('.mv-evidence small').first().textContent()).trim();
  assert.match(caption, /^手动导入 · \d\d\/\d\d \d\d:\d\d · player@example\.com$/);
  assertNoAppErrors(page);
});

await test('a status read begun before the switch answered does not undo the switch', async (context) => {
  const page = await openMatches(context);
  const box = page.getByRole('checkbox', { name: '自动记录结算战绩' });
  await until('idle', async () => (await box.isEnabled()) && (await page.getByRole('button', { name: '刷新' }).isEnabled()));
  assert.equal(await box.isChecked(), false);
  // The refresh's status read is answered by the backend (switch off) but held back until the switch
  // has answered on; every status read after it is held too, so only that stale answer can reach the box.
  let releaseStale, releaseLater;
  const stale = new Promise((r) => { releaseStale = r; });
  const later = new Promise((r) => { releaseLater = r; });
  let statusReads = 0;
  await page.route('**/__varo/invoke', async (route) => {
    if (!(route.request().postData() ?? '').includes('"matches_status"')) return route.continue();
    if (++statusReads === 1) {
      const answer = await route.fetch();
      await stale;
      return route.fulfill({ response: answer });
    }
    await later;
    return route.continue();
  });
  const switched = (await calls('matches_set_enabled')).length;
  await page.getByRole('button', { name: '刷新' }).click();
  await until('the refresh reads the status', async () => statusReads === 1);
  await box.click();
  await until('switched on', async () => (await calls('matches_set_enabled')).length === switched + 1 && (await box.isChecked()));
  releaseStale();
  // The load queued behind the refresh starts once the refresh has taken its answers in.
  await until('the next status read', async () => statusReads === 2);
  assert.equal(await box.isChecked(), true);
  assert.notEqual(await page.locator('.mv-message').textContent(), '自动记录已关闭');
  releaseLater();
  await until('idle again', async () => (await box.isEnabled()) && (await page.getByRole('button', { name: '刷新' }).isEnabled()));
  assert.equal(await box.isChecked(), true);
  await box.click();
  await until('switched off', async () => (await page.locator('.mv-message').textContent()) === '自动记录已关闭');
  assert.equal(await box.isChecked(), false);
  assertNoAppErrors(page);
});

await test('with automatic recording on, the capture state follows the game window while the view is shown', async (context) => {
  const page = await openMatches(context);
  const box = page.getByRole('checkbox', { name: '自动记录结算战绩' });
  const refresh = page.getByRole('button', { name: '刷新' });
  await until('idle', async () => (await box.isEnabled()) && (await refresh.isEnabled()));
  const live = page.locator('.mv-live');
  // The backend's status as the capture thread leaves it once a pass has found the "Varo Legends"
  // window: from the moment the window is open, every status read answers so.
  let windowOpen = false;
  let statusReads = 0;
  await page.route('**/__varo/invoke', async (route) => {
    if (!(route.request().postData() ?? '').includes('"matches_status"')) return route.continue();
    statusReads++;
    const answer = await route.fetch();
    const body = await answer.json();
    if (windowOpen && body.ok && body.value.enabled)
      Object.assign(body.value, { running: true, gameFound: true, message: '正在观察结算画面' });
    return route.fulfill({ response: answer, json: body });
  });
  await box.click();
  await until('switched on', async () => (await box.isChecked()) && (await refresh.isEnabled()));
  await until('waiting for the window', async () => (await live.textContent()).includes('等待游戏窗口'));
  const readsBefore = statusReads;
  windowOpen = true;
  // No event and no click: the view reads the status again by itself.
  await until('the window is found', async () => (await live.textContent()).includes('已找到游戏窗口'), 15000);
  assert.equal(await page.locator('.mv-message').textContent(), '正在观察结算画面');
  assert.ok(statusReads - readsBefore <= 8, `${statusReads - readsBefore} status reads`);
  await box.click();
  await until('switched off', async () => (await live.textContent()).includes('自动记录已关闭'));
  assertNoAppErrors(page);
});

await browser.close();
if (failures()) {
  console.log(`${failures()} failed`);
  process.exit(1);
}
