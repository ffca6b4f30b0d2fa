// The data library panels and the packs view in chromium against serve-ui. Started by
// run-datalib-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';
import { LEGENDS } from '../../web/src/data/reference.js';

const webDir = process.argv[2];
const only = process.env.VARO_TEST_ONLY || '';
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, base, fixtures, calls, invoke } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const dir = process.env.VARO_APP_LOCAL;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1400, height: 1000 }, only);
const manifest = JSON.parse(await (await fetch(`${base}data/MANIFEST.json`)).text());
const sha = (text) => createHash('sha256').update(text).digest('hex');

// Every page error and console error is a failure of the case that caused it.
async function openApp(context, { storage = {}, nav, routes = {} } = {}) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('Content Security Policy')) page.errors.push(`console: ${m.text()}`); });
  await page.addInitScript((s) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  // A route answers a data file with other content; with `manifest: true` the manifest is changed to
  // match it, so the content passes the check and reaches the view's own validation.
  const files = { ...manifest.files };
  for (const [p, r] of Object.entries(routes)) if (r.manifest) files[p] = { sha256: sha(r.body), bytes: Buffer.byteLength(r.body) };
  for (const [p, r] of Object.entries(routes)) {
    await page.route(`**/${p}`, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: r.body }));
  }
  if (Object.values(routes).some((r) => r.manifest)) {
    await page.route('**/data/MANIFEST.json', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ files }) }));
  }
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  if (nav) await page.locator(`[data-nav="${nav}"]`).click();
  return page;
}
const noErrors = (page) => assert.deepEqual(page.errors, []);
const text = async (loc) => (await loc.textContent()).trim();
async function tab(page, group, id) {
  await page.locator(`[data-group="${group}"]`).click();
  await page.locator(`[data-tab="${id}"]`).click();
}
function pngSize(file) {
  const b = readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

await test('atlas: 28 legends under the statistics view\'s Chinese names, perks, intro fallbacks', async (context) => {
  const page = await openApp(context, { nav: 'datalib' });
  const tiles = page.locator('.atlas .tile');
  await tiles.first().waitFor();
  assert.equal(await tiles.count(), 28); // every legend has a class (Axle by the fallback table)
  assert.equal(await text(page.locator('.atlas .count')), '28 / 28 个传奇');
  const names = await tiles.locator('span').allTextContents();
  assert.deepEqual([...names].sort(), LEGENDS.map((l) => l.zh).sort());
  assert.equal(await text(page.locator('.legend-zh')), '探路者');
  await page.locator('[data-legend="wraith"]').click();
  assert.equal(await text(page.locator('[data-level="3"] .rule')), '1700 EVO · 快照仅收录 3 项 · 待核验');
  assert.equal(await text(page.locator('[data-level="2"] .rule')), '450 EVO · 2 选 1');
  await page.locator('[data-legend="axle"]').click();
  assert.equal(await text(page.locator('.atlas .pending')), '技能详情待官方更新');
  assert.match(await text(page.locator('.atlas .class-line')), /^游击 传奇职业/);
  // Conduit has no entry in the icon index: its abilities are drawn with line glyphs.
  await page.locator('[data-legend="conduit"]').click();
  assert.equal(await page.locator('.ability svg.glyph').count(), await page.locator('.ability').count());
  await page.locator('[data-legend="bloodhound"]').click();
  assert.equal(await page.locator('.ability img.ability-icon').count(), await page.locator('.ability').count());
  // The art resolves to a picture that loaded.
  await page.waitForFunction(() => document.querySelector('.atlas .art img')?.naturalWidth > 0);
  await page.screenshot({ path: path.join(artifacts, 'atlas.png') });
  // Switching to another group and back reopens the tab last used there.
  await page.locator('[data-tab="maps"]').click();
  await tab(page, 'feed', 'limited');
  await page.locator('[data-group="codex"]').click();
  assert.equal(await page.locator('[data-tab="maps"]').getAttribute('aria-selected'), 'true');
  noErrors(page);
});

await test('a data file changed after the build is refused with the panel\'s failure text', async (context) => {
  const body = '{"legends":[]}';
  const page = await openApp(context, { nav: 'datalib', routes: { 'data/perks.json': { body } } });
  await page.locator('.atlas .state.error').waitFor();
  assert.equal(await text(page.locator('.atlas .state.error')), '图鉴数据读取失败：data/perks.json 的 SHA-256 与数据清单不符');
  // The rest of the library stays usable with the files that passed.
  await tab(page, 'stats', 'weapons');
  await page.locator('[data-weapon="r301"]').waitFor();
  await page.close();
});

await test('weapons: "30-30" by its Chinese name and picture, melee without one, down share as "—" when missing', async (context) => {
  const page = await openApp(context, { nav: 'datalib' });
  await tab(page, 'stats', 'weapons');
  await page.locator('.season-select .trigger').click();
  await page.locator('.season-select [data-code="all"]').click();
  const row = page.locator('[data-weapon="3030"]');
  await row.waitFor();
  assert.match(await text(row.locator('td').nth(1)), /^30-30连发枪\s+30-30$/);
  assert.equal(await row.locator('img').getAttribute('src'), '/img/weapons/3030.webp');
  await page.waitForFunction(() => document.querySelector('[data-weapon="3030"] img')?.naturalWidth > 0);
  const melee = page.locator('[data-weapon="melee"]');
  assert.equal(await text(melee.locator('td').first()), '—');
  assert.equal(await text(melee.locator('td').last()), '—');
  // The season list: newest first, halves tagged, keyboard choice.
  await page.locator('.season-select .trigger').focus();
  await page.keyboard.press('ArrowDown');
  const items = await page.locator('.season-select li').allTextContents();
  assert.equal(items[0].trim(), '全部赛季');
  assert.match(items[1], /^S30/);
  const s291 = items.findIndex((t) => t.startsWith('S29.1'));
  assert.match(items[s291], /下半/);
  assert.match(items[s291 + 1], /^S29上半/);
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await text(page.locator('.season-select .trigger')), 'S30');
  await tab(page, 'stats', 'algslegends');
  await page.locator('.algs-legends tbody tr').first().waitFor();
  noErrors(page);
});

await test('pick rates: "—" without a value 7 to 14 days back, the nearest earlier value otherwise, the trend in pieces', async (context) => {
  const page = await openApp(context, { nav: 'datalib' });
  await tab(page, 'stats', 'rates');
  await page.locator('.rates .row').first().waitFor();
  assert.equal(await text(page.locator('[data-legend="Axle"] [data-testid="change"]')), '—');
  assert.match(await text(page.locator('[data-legend="Sparrow"] [data-testid="change"]')), /^[▲▼·] [+-]?\d+\.\d%$/);
  assert.match(await text(page.locator('.rates .badge')), /^截至 \d{4}-\d{2}-\d{2}（UTC）$/);
  await page.locator('[data-legend="Octane"]').click();
  assert.equal(await page.locator('.chart polyline').count(), 2);
  await page.locator('[data-legend="Octane"]').click();
  assert.equal(await page.locator('.chart').count(), 0);
  noErrors(page);
});

await test('pick rates: a file with a duplicate day, NaN-like and negative values shows rows and "—", no error', async (context) => {
  const dates = ['2026-10-01', '2026-10-02', '2026-10-02', '2026-10-03', '2026-10-04', '2026-10-05', '2026-10-06', '2026-10-07', '2026-10-08', '2026-10-09'];
  const body = JSON.stringify([{ name: 'Date', data: dates }, { name: 'Wraith', data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] },
    { name: 'Wraith', data: [50, 50, 50, 50, 50, 50, 50, 50, 50, 50] }, { name: 'Loba', data: [null, null, null, 'x', 1, 1, 1, 1, 1, -3] },
    { name: 'Lifeline', data: [1, 1, 1, 1, 1, 1, 1, 1, 1, '2'] }]);
  const page = await openApp(context, { nav: 'datalib', routes: { 'data/legendtrend.json': { body, manifest: true } } });
  await tab(page, 'stats', 'rates');
  await page.locator('.rates .row').first().waitFor();
  // The legend listed twice counts once; a negative or non-numeric value is no row.
  assert.deepEqual(await page.locator('.rates .row .name small').allTextContents(), ['Wraith']);
  assert.equal(await text(page.locator('[data-legend="Wraith"] [data-testid="change"]')), '▲ +233.3%');
  assert.match(await text(page.locator('.rates .summary')), /当日合计 10\.00%/);
  noErrors(page);
});

await test('map marks: a drawn line survives a reload, a v1 value migrates, 2048×2048 export, refused path', async (context) => {
  const v1 = JSON.stringify({ worldsedge: [{ x: 50, y: 25 }], olympus: [{ x: 10, y: 10 }, { x: 20, y: 20 }], stormpoint: [] });
  const page = await openApp(context, { nav: 'datalib', storage: { 'varo-map-marks-v1': v1 } });
  await page.locator('[data-tab="maps"]').click();
  const view = page.locator('.map-marks .view');
  await page.waitForFunction(() => document.querySelector('.map-marks .layer img')?.naturalWidth > 0);
  // The first map's old pins became pins; the other maps' lists moved along.
  assert.equal(await page.locator('.map-marks [data-mark="pin"]').count(), 1);
  let stored = JSON.parse(await page.evaluate(() => localStorage.getItem('varo-map-marks-v2')));
  assert.deepEqual(stored.worldsedge, [{ t: 'pin', x: 0.5, y: 0.25, c: '#ff5c4a' }]);
  assert.equal(stored.olympus.length, 2);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('varo-map-marks-v1'))), { stormpoint: [] });

  await page.locator('[data-tool="line"]').click();
  const box = await view.boundingBox();
  await page.mouse.move(box.x + box.width / 2 - 100, box.y + box.height / 2 + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
  await page.mouse.move(box.x + box.width / 2 + 100, box.y + box.height / 2 - 100, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.locator('.map-marks [data-mark="line"]').count(), 1);
  stored = JSON.parse(await page.evaluate(() => localStorage.getItem('varo-map-marks-v2')));
  const line = stored.worldsedge[1];
  assert.equal(line.t, 'line');
  assert.ok(line.x1 < line.x2 && line.y1 > line.y2, 'drawn from bottom-left to top-right, kept in that direction');

  await page.reload();
  await page.locator('[data-nav="datalib"]').click();
  await page.locator('[data-tab="maps"]').click();
  await page.locator('.map-marks [data-mark="line"]').waitFor();
  assert.match(await text(page.getByTestId('map-note')), /^本图 2 个标注 · 当前工具：图钉/);
  await page.waitForFunction(() => document.querySelector('.map-marks .layer img')?.naturalWidth > 0);

  const target = path.join(dir, 'marks.png');
  await fixtures({ 'plugin:dialog|save': { value: target } });
  await page.locator('[data-action="export"]').click();
  await page.getByTestId('map-note').filter({ hasText: '已保存 PNG 图片。' }).waitFor();
  assert.deepEqual(pngSize(target), [2048, 2048]);
  const save = (await calls('plugin:dialog|save')).at(-1);
  assert.match(save.args.options.defaultPath, /^varo-map-worldsedge-\d{4}-\d{2}-\d{2}\.png$/);
  await fixtures({ 'plugin:dialog|save': { value: '/usr/x.png' } });
  await page.locator('[data-action="export"]').click();
  await page.getByTestId('map-note').filter({ hasText: '保存失败：' }).waitFor();
  await fixtures({ 'plugin:dialog|save': { value: null } });
  await page.locator('[data-action="export"]').click();
  await page.getByTestId('map-note').filter({ hasText: '已取消保存。' }).waitFor();
  await page.screenshot({ path: path.join(artifacts, 'map-marks.png') });
  noErrors(page);
});

await test('map marks: text marks are added, edited and deleted when blank; a right-button sweep erases a stroke; the wheel resizes a pin', async (context) => {
  const page = await openApp(context, { nav: 'datalib' });
  await page.locator('[data-tab="maps"]').click();
  const view = page.locator('.map-marks .view');
  await page.waitForFunction(() => document.querySelector('.map-marks .layer img')?.naturalWidth > 0);
  const box = await view.boundingBox();
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  const stored = async () => JSON.parse(await page.evaluate(() => localStorage.getItem('varo-map-marks-v2')) ?? '{}').worldsedge ?? [];

  await page.locator('[data-tool="text"]').click();
  await page.mouse.dblclick(cx, cy);
  await page.keyboard.type('集合点');
  await page.keyboard.press('Enter');
  assert.deepEqual((await stored()).map((m) => [m.t, m.s]), [['text', '集合点']]);
  await page.mouse.dblclick(cx, cy - 10);
  assert.equal(await page.locator('.text-box').inputValue(), '集合点');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  assert.deepEqual(await stored(), []);

  await page.locator('[data-tool="free"]').click();
  await page.mouse.move(cx, cy - 120);
  await page.mouse.down();
  await page.mouse.move(cx, cy + 120, { steps: 12 });
  await page.mouse.up();
  assert.equal((await stored())[0].t, 'free');
  await page.locator('[data-tool="del"]').click();
  await page.mouse.move(cx - 200, cy);
  await page.mouse.down({ button: 'right' });
  await page.mouse.move(cx + 200, cy, { steps: 1 });
  await page.mouse.up({ button: 'right' });
  assert.deepEqual(await stored(), []);

  await page.locator('[data-tool="pin"]').click();
  await page.mouse.click(cx, cy);
  await page.mouse.move(cx, cy);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('varo-map-marks-v2')).worldsedge[0].r === 17);
  await page.locator('[data-action="undo"]').click();
  assert.deepEqual(await stored(), []);
  noErrors(page);
});

await test('map marks: an unreadable table is kept aside; one too large to copy is left untouched', async (context) => {
  let page = await openApp(context, { nav: 'datalib', storage: { 'varo-map-marks-v2': '{"worldsedge": [oops' } });
  await page.locator('[data-tab="maps"]').click();
  await page.locator('.map-marks .view').waitFor();
  await page.locator('.map-marks .view').click({ position: { x: 300, y: 200 } });
  assert.equal(await page.locator('.map-marks [data-mark="pin"]').count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('varo-map-marks-v2.unreadable-backup')), '{"worldsedge": [oops');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('varo-map-marks-v2'))).worldsedge.length, 1);
  noErrors(page);
  await page.close();

  // About 5 MiB of text that does not parse: there is no room for a copy, so it stays as it was
  // and the marks live in memory only.
  const big = `[${'x'.repeat(4.5 * 1024 * 1024)}`;
  page = await openApp(context, { nav: 'datalib' });
  await page.evaluate((v) => { localStorage.clear(); localStorage.setItem('varo-map-marks-v2', v); }, big);
  await page.locator('[data-group="feed"]').click();
  await page.locator('[data-group="codex"]').click();
  await page.locator('[data-tab="maps"]').click();
  await page.locator('.map-marks .view').click({ position: { x: 300, y: 200 } });
  assert.equal(await page.locator('.map-marks [data-mark="pin"]').count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('varo-map-marks-v2').length), big.length);
  assert.equal(await page.evaluate(() => localStorage.getItem('varo-map-marks-v2.unreadable-backup')), null);
  noErrors(page);
});

// A seed whose third ring (100 m) lies at the picture's centre: a click there is a guess at distance 0.
const centre = 1024 / 0.8025;
const seedSet = (over = {}) => JSON.stringify([{ id: 'test-sp-0000abcd', mapId: 'storm_point', event: '测试局', source: 'browser test fixture',
  verifiedAt: '2026-10-16', rounds: [{ round: 1, cx: centre + 300, cy: centre, r: 700 }, { round: 2, cx: centre + 100, cy: centre, r: 350 },
    { round: 3, cx: centre, cy: centre, r: 100 }], ...over }]);

await test('ring practice: a guess at the centre is a hit with a 180 m threshold; the finished picture saves', async (context) => {
  const page = await openApp(context, { nav: 'datalib', routes: { 'ring-practice/seeds.json': { body: seedSet(), manifest: true } } });
  await tab(page, 'drill', 'ring');
  await page.getByTestId('ring-chip').filter({ hasText: '风暴点 · 已就绪' }).waitFor();
  await page.locator('[data-action="start"]:not([disabled])').click();
  assert.equal(await text(page.getByTestId('ring-status')), '猜圈：点击地图放置终圈中心预测');
  assert.equal(await text(page.getByTestId('ring-progress')), 'R3 · 0/1 已完成');
  const c = await page.getByTestId('ring-canvas').boundingBox();
  await page.mouse.click(c.x + c.width / 2, c.y + c.height / 2);
  await page.locator('[data-action="confirm"]:not([disabled])').waitFor();
  await page.keyboard.press('Enter');
  await page.getByTestId('ring-state').filter({ hasText: '已完成' }).waitFor();
  const feedback = await text(page.getByTestId('ring-feedback'));
  assert.match(feedback, /本题完成/);
  assert.match(feedback, /1\/1 命中/);
  assert.match(feedback, /R3 [0-3]m 命中/);
  assert.match(await text(page.getByTestId('ring-status')), /^本题完成：平均误差 [0-3] m，命中 1\/1$/);
  // Leaving the tab and coming back keeps the exercise.
  await tab(page, 'codex', 'atlas');
  await page.locator('[data-group="drill"]').click();
  assert.equal(await text(page.getByTestId('ring-state')), '已完成');
  const target = path.join(dir, 'ring.png');
  await fixtures({ 'plugin:dialog|save': { value: target } });
  await page.locator('[data-action="save-picture"]').click();
  await page.getByTestId('ring-action').filter({ hasText: '已保存圈型图。' }).waitFor();
  assert.deepEqual(pngSize(target), [2048, 2048]);
  assert.match((await calls('plugin:dialog|save')).at(-1).args.options.defaultPath, /^ring-storm_point-test-sp-0000abcd-\d{4}-\d{2}-\d{2}\.png$/);
  await page.screenshot({ path: path.join(artifacts, 'ring-practice.png') });
  noErrors(page);
});

await test('ring practice: a tampered or invalid seed set keeps the start button off with the failure text', async (context) => {
  let page = await openApp(context, { nav: 'datalib', routes: { 'ring-practice/seeds.json': { body: seedSet() } } });
  await tab(page, 'drill', 'ring');
  await page.getByTestId('seed-error').waitFor();
  assert.equal(await text(page.getByTestId('seed-error')), '种子数据校验失败：ring-practice/seeds.json 的 SHA-256 与数据清单不符');
  assert.equal(await page.locator('[data-action="start"]').isDisabled(), true);
  await page.close();
  const bad = seedSet({ source: 'x', rounds: [{ round: 1, cx: 1, cy: 1, r: 50 }, { round: 2, cx: 1, cy: 1, r: 80 }] });
  page = await openApp(context, { nav: 'datalib', routes: { 'ring-practice/seeds.json': { body: bad, manifest: true } } });
  await tab(page, 'drill', 'ring');
  await page.getByTestId('seed-error').waitFor();
  assert.equal(await text(page.getByTestId('seed-error')),
    '种子数据校验失败：种子 test-sp-0000abcd 校验失败：source 缺失或过短（必须是可回溯来源）；radius not strictly decreasing at round 2');
  noErrors(page);
});

await test('ring practice: workspace import drops extra members, refuses NaN and bad rings, export writes it back', async (context) => {
  const page = await openApp(context, { nav: 'datalib' });
  await tab(page, 'drill', 'ring');
  await page.getByTestId('ring-chip').filter({ hasText: '已就绪' }).waitFor();
  const input = path.join(dir, 'ws.json');
  // Each case's text differs from the one before, so a changed status line is its answer.
  const importing = async (content) => {
    const before = await text(page.getByTestId('ring-status'));
    writeFileSync(input, content);
    await fixtures({ 'plugin:dialog|open': { value: input } });
    await page.locator('[data-action="import-json"]').click();
    await page.waitForFunction((t) => document.querySelector('[data-testid="ring-status"]').textContent.trim() !== t, before);
    return text(page.getByTestId('ring-status'));
  };
  const cases = [
    ['{"schemaVersion":1,"mapId":"olympus","pxPerMeter":NaN,"rings":[]}', /^导入失败：/],
    ['[]', /^格式错误：根节点必须是对象$/],
    ['{"schemaVersion":2,"mapId":"olympus","rings":[]}', /^不支持的 schemaVersion：2$/],
    ['{"schemaVersion":1,"mapId":"kings","rings":[]}', /^未知地图 id：kings$/],
    ['{"schemaVersion":1,"mapId":"olympus","pxPerMeter":-1,"rings":[]}', /^pxPerMeter 必须为正数或 null$/],
    ['{"schemaVersion":1,"mapId":"olympus","rings":[{"round":1,"cx":1,"cy":1,"r":0}]}', /^非法圈数据：round=1 r=0$/],
    ['{"schemaVersion":1,"mapId":"olympus","rings":[{"round":1,"cx":1,"cy":1,"r":5},{"round":1,"cx":1,"cy":1,"r":4}]}', /^圈序校验失败：duplicate round: 1/],
  ];
  for (const [content, expected] of cases) assert.match(await importing(content), expected, content);
  await importing(JSON.stringify({ schemaVersion: 1, mapId: 'olympus', pxPerMeter: null, extra: { a: 1 },
    rings: [{ round: 1, cx: 1000, cy: 1000, r: 600, colour: 'red' }, { round: 2, cx: 1100, cy: 1000, r: 300 }] }));
  await page.getByTestId('ring-status').filter({ hasText: '已导入 2 圈（olympus）' }).waitFor();
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('ring-trainer.workspace.v2.olympus')));
  assert.deepEqual(stored, { schemaVersion: 1, mapId: 'olympus', pxPerMeter: null,
    rings: [{ round: 1, cx: 1000, cy: 1000, r: 600 }, { round: 2, cx: 1100, cy: 1000, r: 300 }] });
  const out = path.join(dir, 'ws-out.json');
  await fixtures({ 'plugin:dialog|save': { value: out } });
  await page.locator('[data-action="export-json"]').click();
  await page.getByTestId('ring-status').filter({ hasText: '已导出圈序 JSON。' }).waitFor();
  assert.equal(JSON.parse(readFileSync(out, 'utf8')).pxPerMeter, 0.9089);
  noErrors(page);
});

await test('packs: level packs and notes, counter with a 20-step undo, an unreadable state kept aside', async (context) => {
  const page = await openApp(context, { nav: 'packs', storage: { varotoolkit_packs_state_v1: '{"mode":"counter",' } });
  await page.getByTestId('packs-view').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('varotoolkit_packs_state_v1.unreadable-backup')), '{"mode":"counter",');
  const level = page.locator('[data-field="level"]');
  for (const [l, packs, note] of [[500, '199', '等级包已达本轮上限（199+115×0）'], [600, '209', null], [1000, '314', '等级包已达本轮上限（199+115×1）'],
    [2000, '544', '等级包已达上限（满级共 544 包）']]) {
    await level.fill(String(l));
    await level.press('Enter');
    await level.blur();
    assert.equal(await text(page.getByTestId('est-level-packs')), packs);
    if (note) assert.match(await text(page.getByTestId('est-notes')), new RegExp(note.replace(/[()（）+×]/g, '.')));
    else assert.equal(await page.getByTestId('est-notes').count(), 0);
  }
  await page.locator('[data-mode="counter"]').click();
  for (let i = 0; i < 25; i += 1) await page.locator('[data-action="add1"]').click();
  assert.equal(await text(page.getByTestId('pack-caption')), '距保底 500 包还差 475');
  for (let i = 0; i < 22; i += 1) await page.locator('[data-action="undo"]').click();
  assert.equal(await text(page.getByTestId('pack-count')), '5');
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('varotoolkit_packs_state_v1')));
  assert.equal(stored.mode, 'counter');
  assert.equal(stored.counter.count, 5);
  assert.deepEqual(stored.counter.undoArr, []);
  noErrors(page);
});

await test('packs: the level comes from the newest statistics snapshot that has one, until the user types one', async (context) => {
  const open = await invoke('plugin:store|load', { path: 'stats.json', options: { autoSave: true } });
  assert.ok(open.ok, JSON.stringify(open));
  const snapshots = [{ player: 'a', platform: 'PC', ts: 3, level: 'x' }, { player: 'a', platform: 'PC', ts: 2, level: 812 },
    { player: 'a', platform: 'PC', ts: 1, level: 90 }];
  assert.ok((await invoke('plugin:store|set', { rid: open.value, key: 'snapshots', value: snapshots })).ok);
  assert.ok((await invoke('plugin:store|save', { rid: open.value })).ok);
  const page = await openApp(context, { nav: 'packs' });
  const level = page.locator('[data-field="level"]');
  await page.waitForFunction(() => document.querySelector('[data-field="level"]')?.value === '812');
  assert.equal(await page.locator('[data-field="round"]').inputValue(), '第 2 轮 Prestige（轮内第 312 级）');
  await level.fill('1');
  await level.blur();
  await page.reload();
  await page.locator('[data-nav="packs"]').click();
  await page.locator('[data-field="level"]').waitFor();
  assert.equal(await page.locator('[data-field="level"]').inputValue(), '1');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('varotoolkit_packs_state_v1'))).levelSetByUser, true);
  assert.ok((await invoke('plugin:store|clear', { rid: open.value })).ok);
  noErrors(page);
});

await browser.close();
if (failures()) {
  console.log(`${failures()} failing`);
  process.exit(1);
}
