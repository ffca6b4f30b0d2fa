// The statistics view and the top-rank radar in chromium against serve-ui; the statistics services
// are command fixtures. Started by run-stats-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';
import { recapSeasonChip } from '../../web/src/views/stats/logic.js';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const server = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const { appUrl, calls, fixtures, invoke, reset } = server;
const out = process.env.VARO_OUT_DIR;
const artifacts = process.env.VARO_ARTIFACTS;
const DAY = 86400000;

const diamond = { source: 'mozambique', data: { global: { name: 'Wraith', uid: 1234567, level: 312,
  rank: { rankName: 'Diamond', rankDiv: 3, rankScore: 13500, rankedSeason: 'Season 31' } },
  legends: { selected: { LegendName: 'Wraith', data: [{ name: 'Kills', value: 1200 }, { name: 'Damage', value: 300000 }] } } } };

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const runner = caseRunner(browser, { width: 1400, height: 1000 });
const failures = runner.failures;
let lastPage = null;
// A failed case also shows what the page said.
const test = (name, fn) => runner.test(name, async (context) => {
  try {
    await fn(context);
  } catch (e) {
    const said = lastPage ? await lastPage.evaluate(() => document.querySelector('.app-main, main, body').innerText.slice(0, 1500)).catch(() => '') : '';
    console.log(`--- page text:\n${said}\n--- page errors: ${JSON.stringify(lastPage?.errors ?? [])}`);
    throw e;
  }
});

async function open(context, view, storage = {}) {
  await context.addInitScript((s) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('varotoolkit_api_key', 'K1');
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') console.log(`console: ${m.text()}`); });
  lastPage = page;
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator(`[data-nav="${view}"]`).click();
  return page;
}
async function lookup(page, player, platform = 'PC') {
  await page.locator('.sv-input').fill(player);
  await page.locator('.sv-platform').selectOption(platform);
  await page.locator('.sv-submit').click();
}
const text = async (loc) => (await loc.textContent()).replace(/\s+/g, ' ').trim();
async function storeSnapshots(list) {
  const rid = (await invoke('plugin:store|load', { path: 'stats.json', options: {} })).value;
  await invoke('plugin:store|set', { rid, key: 'snapshots', value: list });
  await invoke('plugin:store|save', { rid });
}
function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

await test('Diamond 3 at 13500 RP: label, division bar and the texts; a second submit sends nothing', async (context) => {
  await reset();
  await fixtures({ player_stats: { value: diamond, replace: true } });
  const page = await open(context, 'stats');
  await page.locator('.sv-submit').waitFor();
  await page.evaluate(() => {
    document.querySelector('.sv-input').value = 'Wraith';
    document.querySelector('.sv-input').dispatchEvent(new Event('input'));
    document.querySelector('.sv-submit').click();
    document.querySelector('.sv-submit').click();
  });
  await page.locator('.sv-rank-label').waitFor();
  assert.equal(await text(page.locator('.sv-rank-label')), '钻石 3');
  assert.equal(await text(page.locator('.sv-to-division')), '距 钻石 二 还差 500 RP');
  assert.equal(await text(page.locator('.sv-to-tier')), '距 大师 还差 2,500 RP');
  assert.equal(await page.locator('.sv-bar-fill').evaluate((e) => e.style.width), '50%');
  assert.equal(await text(page.locator('.sv-legend-zh')), '恶灵');
  assert.equal((await calls('player_stats')).length, 1);
  assert.match(await text(page.locator('.sv-notice')), /正在同步 Wraith · PC 的档案，请稍候完成后再试。/);
  await page.locator('.sv-trackers').waitFor();
  assert.match(await text(page.locator('.sv-trackers')), /击杀 1,200/);
  // The same identity again within five minutes comes from the cache.
  await lookup(page, 'Wraith');
  await page.waitForFunction(() => document.querySelector('.sv-status')?.textContent.includes('已读取本机缓存'));
  assert.equal((await calls('player_stats')).length, 1);
  assert.deepEqual(page.errors, []);
  await page.screenshot({ path: path.join(artifacts, 'profile.png') });
});

await test('the share card saves a 1080×1200 PNG; a system folder is refused with the command\'s text', async (context) => {
  await reset();
  await fixtures({ player_stats: { value: diamond, replace: true } });
  const page = await open(context, 'stats');
  const backgrounds = [];
  page.on('response', (r) => { if (r.url().includes('/varo-assets/card-bg')) backgrounds.push(r.status()); });
  await lookup(page, 'Wraith/Alt');
  await page.locator('.sv-share').click();
  await page.locator('img[alt="战绩卡片预览"]').waitFor({ timeout: 30000 });
  assert.deepEqual(backgrounds, [200], 'the card is drawn over its background picture');
  const good = path.join(out, 'card.png');
  await fixtures({ 'plugin:dialog|save': { value: good } });
  await page.locator('.sc-save').click();
  await page.waitForFunction(() => document.querySelector('.sc-status')?.textContent === '已保存 PNG 图片。');
  assert.deepEqual(pngSize(good), [1080, 1200]);
  const saveDialog = (await calls('plugin:dialog|save')).at(-1);
  assert.match(saveDialog.args.options.defaultPath, /^varo-stat-card-Wraith_Alt-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\.png$/);
  fs.copyFileSync(good, path.join(artifacts, 'card.png'));

  const refused = await invoke('save_binary_file', { path: '/usr/x.png', data: [1, 2, 3] });
  assert.equal(refused.ok, false);
  await fixtures({ 'plugin:dialog|save': { value: '/usr/x.png' } });
  await page.locator('.sc-save').click();
  await page.waitForFunction(() => document.querySelector('.sc-status')?.textContent.startsWith('保存失败：'));
  assert.equal(await text(page.locator('.sc-status')), `保存失败：${refused.error}`);
  assert.ok(!fs.existsSync('/usr/x.png'));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.share-dialog').count(), 0);
  assert.deepEqual(page.errors, []);
});

await test('the season recap names the season of the table; the history CSV is formula-safe with BOM and CRLF', async (context) => {
  await reset();
  const profile = { source: 'mozambique', data: { global: { name: 'Mx', level: -5, rank: { rankName: 'Gold', rankDiv: 2, rankScore: 7000 } },
    legends: { selected: { LegendName: '=1+2' } } } };
  await fixtures({ player_stats: { value: profile, replace: true },
    ea_recap_stats: { value: { fetched_at: 1765000000, data: { playerStatsSummary: { basicStats: [{ stats: [{ id: 'k', name: '擊殺', value: '12' }] }],
      gameModeStatsContentList: [null, { contentId: 'mode-0', contentStats: [{ name: '場次', value: 3 }] }, { contentId: 'odd', contentStats: [{ name: 'x', value: 1 }] }] } } }, replace: true } });
  const page = await open(context, 'stats');
  await lookup(page, 'Mx');
  await page.locator('.er-chip').waitFor();
  assert.equal(await text(page.locator('.er-chip')), recapSeasonChip());
  await page.waitForFunction(() => document.querySelector('.ea-recap')?.textContent.includes('模式 3'));
  assert.match(await text(page.locator('.ea-recap')), /大逃杀积分赛/);
  // A level of -5 from the answer is not drawn as a number.
  assert.match(await text(page.locator('.sv-who')), /等级 —/);
  const file = path.join(out, 'history.csv');
  await fixtures({ 'plugin:dialog|save': { value: file } });
  await page.locator('.tc-export').click();
  await page.waitForFunction(() => document.querySelector('.sv-notice')?.textContent.includes('条快照为 CSV'));
  const csv = fs.readFileSync(file, 'utf8');
  assert.ok(csv.startsWith('\uFEFF查询时间,玩家,平台,段位,RP,等级,当前传奇'));
  const row = csv.split('\r\n')[1].split(',');
  assert.deepEqual(row.slice(1, 7), ['Mx', 'PC', '黄金 2', '7000', '-5', "'=1+2"]);
  assert.ok(csv.endsWith('\r\n') && !/[^\r]\n/.test(csv));
  assert.deepEqual(page.errors, []);
});

await test('bad answers: no rank, division 9 and RP as text show the set texts, with no page error', async (context) => {
  await reset();
  await fixtures({ player_stats: { value: { source: 'mozambique', data: { global: { name: 'Odd', rank: { rankDiv: 9, rankScore: '13500' } } } }, replace: true } });
  const page = await open(context, 'stats');
  await lookup(page, 'Odd');
  await page.locator('.sv-rank-label').waitFor();
  assert.equal(await text(page.locator('.sv-rank-label')), '数据源未返回段位');
  assert.equal(await text(page.locator('.sv-rp-value')), '—');
  assert.match(await text(page.locator('.sv-badge-box')), /段位图未返回/);
  assert.match(await text(page.locator('.sv-legend')), /数据源未返回当前展示传奇。/);
  await fixtures({ player_stats: { value: { source: 'mozambique', data: { global: 'x' } }, replace: true } });
  await lookup(page, 'Empty');
  await page.waitForFunction(() => document.querySelector('.sv-error-text'));
  assert.match(await text(page.locator('.sv-error-text')), /数据源未返回有效的玩家档案/);
  assert.match(await text(page.locator('.sv-context')), /查询 Empty · PC 未成功；下方仍为上一次成功档案：Odd · PC/);
  assert.deepEqual(page.errors, []);
});

await test('numbers out of range: RP of 1e308 and kills of 2^53 show a dash, fit the card and are not kept in stats.json', async (context) => {
  await reset();
  await storeSnapshots([]);
  const huge = { source: 'mozambique', data: { global: { name: 'Huge', level: 2 ** 53,
    rank: { rankName: 'Diamond', rankDiv: 3, rankScore: 1e308 } }, total: { career_kills: { value: 2 ** 53 } } } };
  await fixtures({ player_stats: { value: huge, replace: true } });
  const page = await open(context, 'stats');
  await lookup(page, 'Huge');
  await page.locator('.sv-rp-value').waitFor();
  assert.equal(await text(page.locator('.sv-rp-value')), '—');
  const said = await page.locator('main, body').first().innerText();
  assert.doesNotMatch(said, /\d[\d,]{20,}/, 'no number of twenty digits or more anywhere');
  const wide = await page.evaluate(() => [...document.querySelectorAll('.sv-rp-value, .sv-card, .sv-stat')]
    .filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className));
  assert.deepEqual(wide, []);
  // What the lookup recorded keeps the player and none of the numbers out of range.
  const rid = (await invoke('plugin:store|load', { path: 'stats.json', options: {} })).value;
  let snaps = [];
  for (let i = 0; i < 100 && !snaps.some((x) => x.player === 'Huge'); i += 1) {
    snaps = (await invoke('plugin:store|get', { rid, key: 'snapshots' })).value[0] || [];
    await new Promise((r) => setTimeout(r, 100));
  }
  const mine = snaps.find((x) => x.player === 'Huge');
  assert.ok(mine, JSON.stringify(snaps));
  assert.deepEqual([mine.rankScore, mine.level, mine.totalKills, mine.rankScoreKnown], [undefined, undefined, undefined, false]);
  assert.deepEqual(page.errors, []);
});

// The radar's race card with a seeded floor history and the user's own snapshots.
async function radar(context, floorPerDay) {
  await reset();
  const now = Date.now();
  await fixtures({
    predator: { value: { RP: { PC: { val: 15100, totalMastersAndPreds: 900, updateTimestamp: Math.floor(now / 1000), foundRank: 750 },
      PS4: { val: 12000, totalMastersAndPreds: 300 }, X1: { val: -40, totalMastersAndPreds: 10, updateTimestamp: 1 } } }, replace: true },
    predator_history: { value: [], replace: true },
    player_stats: { value: diamond, replace: true },
  });
  await storeSnapshots([2, 1, 0].map((k) => ({ player: 'Me', platform: 'PC', ts: now - k * DAY, rankScore: 14600 - k * 150, rankScoreKnown: true })));
  const day = (ms) => { const d = new Date(ms); return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`; };
  const history = [2, 1].map((k) => ({ day: day(now - k * DAY), ts: now - k * DAY, values: { PC: 15100 - k * floorPerDay } }));
  const page = await open(context, 'predator', { varotoolkit_my_id: 'Me', varotoolkit_my_platform: 'PC',
    varotoolkit_predator_history_v1: JSON.stringify(history) });
  await page.locator('.pv-card[data-platform="PC"] .pv-val').waitFor();
  assert.equal(await text(page.locator('.pv-card[data-platform="PC"] .pv-val')), '15,100');
  assert.match(await text(page.locator('.pv-card[data-platform="PS4"]')), /该平台暂未返回排位数据/);
  // A negative floor from the answer is not drawn as a number, nor recorded.
  assert.equal(await text(page.locator('.pv-card[data-platform="X1"] .pv-val')), '—');
  await page.getByRole('tab', { name: '底分走势' }).click();
  await page.locator('.pv-race .pv-badge').waitFor();
  return page;
}

await test('radar: a floor +50/day against the user +150/day with 500 RP to go is on track in 5 days', async (context) => {
  const page = await radar(context, 50);
  assert.equal(await text(page.locator('.pv-badge')), '稳步追分中');
  assert.equal(await text(page.locator('.pv-gap')), '还差 500 RP');
  assert.match(await text(page.locator('.pv-race-note')), /约 5 天后 RP 追上底分水平/);
  assert.match(await text(page.locator('.pv-rates')), /我 \+150\.0\/天 · 底分 \+50\.0\/天/);
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('varotoolkit_predator_history_v1')));
  assert.equal(stored.length, 3);
  assert.deepEqual(Object.keys(stored.at(-1).values), ['PC']);
  assert.equal(await page.locator('.pv-chart polyline').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.screenshot({ path: path.join(artifacts, 'radar.png') });
});

await test('radar: a floor rising faster than the user says it cannot be caught, with no day count', async (context) => {
  const page = await radar(context, 400);
  assert.equal(await text(page.locator('.pv-badge')), '差距暂未缩小');
  const note = await text(page.locator('.pv-race-note'));
  assert.match(note, /追不上/);
  assert.doesNotMatch(note, /天后/);
  assert.deepEqual(page.errors, []);
});

// The trend covers the split running at the page's clock: before the first split's milestone
// (15 December 18:00 UTC) the first, since 3 November; after it the second, since the milestone,
// as the season card says, not the first split's start.
await test('radar trend: the floors of the split running now, the second once its milestone passed', async (context) => {
  const record = (day, i) => ({ day, ts: Date.parse(`${day}T12:00:00Z`), values: { PC: 15000 + i } });
  for (const c of [
    { at: '2026-12-12T12:00:00Z', days: ['2026-11-01', '2026-11-20', '2026-12-10'], shown: 2 },
    { at: '2026-12-18T12:00:00Z', days: ['2026-11-01', '2026-11-20', '2026-12-10', '2026-12-16', '2026-12-17'], shown: 2 },
  ]) {
    await reset();
    const at = Date.parse(c.at);
    await fixtures({
      predator: { value: { RP: { PC: { val: 15100, totalMastersAndPreds: 900, updateTimestamp: Math.floor(at / 1000), foundRank: 750 } } },
        replace: true },
      predator_history: { value: [], replace: true },
    });
    const page = await context.newPage();
    await page.clock.setFixedTime(at);
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    lastPage = page;
    await page.addInitScript((h) => {
      localStorage.setItem('varotoolkit_api_key', 'K1');
      localStorage.setItem('varotoolkit_predator_history_v1', h);
    }, JSON.stringify(c.days.map(record)));
    await page.goto(appUrl);
    await page.locator('.sidebar').waitFor();
    await page.locator('[data-nav="predator"]').click();
    await page.locator('.pv-card[data-platform="PC"] .pv-val').waitFor();
    await page.getByRole('tab', { name: '底分走势' }).click();
    const summary = page.locator('.pv-summary');
    await summary.waitFor();
    // The day of the clock is recorded too when it has a floor: it belongs to the running split.
    assert.match(await text(summary), new RegExp(`^本 Split ${c.shown + 1} 天 / ${c.shown + 1} 条 / 1 平台`), c.at);
    assert.equal(await page.locator('.pv-error').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

await test('radar leaderboard: an unsupported version shows its error', async (context) => {
  await reset();
  await fixtures({ predator_leaderboard: { value: { schemaVersion: 2 }, replace: true } });
  const page = await open(context, 'predator');
  await page.getByRole('tab', { name: '排行榜' }).click();
  await page.locator('.pv-board-tab .pv-error').waitFor();
  assert.match(await text(page.locator('.pv-board-tab .pv-error')), /无法获取排行榜\s*排行榜数据版本不支持：2/);
});

await test('favourites: add, edit note and tags, refresh all with and without failures', async (context) => {
  await reset();
  await fixtures({ player_stats: { value: diamond, replace: true } });
  const page = await open(context, 'stats');
  await lookup(page, 'FavA');
  await page.locator('.sv-fav').click();
  await page.locator('.sv-faved').waitFor();
  await lookup(page, 'FavB', 'PSN');
  await page.locator('.sv-fav').click();
  await page.locator('.sv-faved').waitFor();
  assert.equal(await page.locator('.fav-item').count(), 2);
  await page.getByRole('button', { name: '编辑 FavA 的备注与标签' }).click();
  await page.locator('.fav-editor input').first().fill('车队');
  await page.locator('.fav-editor input').nth(1).fill('a， b,,c');
  await page.locator('.fav-editor button[type="submit"]').click();
  await page.waitForFunction(() => document.querySelectorAll('.fav-tags li').length === 3);
  assert.deepEqual(await page.locator('.fav-tags li').allTextContents(), ['a', 'b', 'c']);

  const before = (await calls('player_stats')).length;
  await page.locator('.fav-refresh').click();
  await page.waitForFunction(() => document.querySelector('.sv-notice')?.textContent.includes('关注列表刷新完成（2 名玩家）。'));
  assert.equal((await calls('player_stats')).length, before + 2);
  await fixtures({ player_stats: { error: '数据源暂时不可用', replace: true } });
  await page.locator('.fav-refresh').click();
  await page.waitForFunction(() => document.querySelector('.sv-notice')?.textContent.includes('0/2 成功'));
  assert.match(await text(page.locator('.fav-failed')), /刷新失败 2 个：FavA@PC、FavB@PSN/);
  // The list is in the store file: a new page reads it back.
  const again = await context.newPage();
  await again.goto(appUrl);
  await again.locator('[data-nav="stats"]').click();
  await again.waitForFunction(() => document.querySelectorAll('.fav-item').length >= 2);
  assert.match(await text(again.locator('.fav-item').first()), /车队/);
  assert.deepEqual(page.errors, []);
});

await test('RP goal: a predator goal without a floor record, an invalid custom target; the weekly report export', async (context) => {
  await reset();
  await fixtures({ player_stats: { value: diamond, replace: true } });
  const page = await open(context, 'stats');
  await lookup(page, 'Goaler');
  await page.locator('.rg-edit').click();
  await page.locator('.rg-choice').selectOption('custom');
  await page.locator('.rg-custom').fill('100001');
  await page.locator('.rg-save').click();
  assert.equal(await text(page.locator('.rg-message')), '目标无效：自定义 RP 需为 1–100000 的整数。');
  await page.locator('.rg-choice').selectOption('varo predator');
  assert.match(await text(page.locator('.rg-hint')), /本机暂无猎杀底分记录/);
  await page.locator('.rg-save').click();
  await page.locator('.rg-summary').waitFor();
  assert.match(await text(page.locator('.rg-summary')), /目标：猎杀 猎杀线 16,000 RP（暂无本机记录，暂按 16,000 RP 计） 当前 13,500 RP · 还差 2,500 RP/);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('varotoolkit_rp_goal_v1'))).targetRp, 16000);
  // Shown again after the radar recorded a floor, the goal follows the newest line.
  await page.evaluate(() => localStorage.setItem('varotoolkit_predator_history_v1', JSON.stringify([{ day: '2026-12-01', ts: 1, values: { PC: 15100 } }])));
  await page.locator('[data-nav="data"]').click();
  await page.locator('[data-nav="stats"]').click();
  await page.waitForFunction(() => document.querySelector('.rg-summary')?.textContent.includes('猎杀线 15,100 RP（12-01 记录）'));
  assert.match(await text(page.locator('.rg-summary')), /还差 1,600 RP/);

  await page.locator('.wr-toggle').click();
  const file = path.join(out, 'weekly.txt');
  await fixtures({ 'plugin:dialog|save': { value: file } });
  await page.locator('.wr-export').click();
  await page.waitForFunction(() => document.querySelector('.wr-notice')?.textContent === '周报已导出。');
  const lines = fs.readFileSync(file, 'utf8').split('\r\n');
  assert.match(lines[0], /^Varo Vodorez 战绩周报（近 7 天）$/);
  assert.equal(lines[3], '');
  assert.ok(lines.some((l) => l.startsWith('- Goaler（PC）：钻石 3 → 钻石 3，')));
  assert.deepEqual(page.errors, []);
});

await test('radar leaderboard: search, untracked places and the 24-hour movers', async (context) => {
  await reset();
  const players = [{ rank: 1, name: 'Top', rp: 30000, legend: 'Wraith', delta24h: 400, status: 'In match (Ranked)' },
    { rank: 2, untracked: true }, { rank: 3, name: 'Third', rp: 29000, legend: 'Nope', delta24h: 0, status: 'live' }];
  await fixtures({ predator_leaderboard: { value: { schemaVersion: 1, season: 'S31', generatedAt: new Date().toISOString(),
    platforms: [{ platform: 'PC', players }] }, replace: true } });
  const page = await open(context, 'predator');
  await page.getByRole('tab', { name: '排行榜' }).click();
  await page.locator('.pv-table').waitFor();
  const cells = [];
  for (const row of await page.locator('.pv-table tbody tr').all()) cells.push((await row.locator('td').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim()));
  assert.equal(cells.length, 3);
  assert.deepEqual(cells[0], ['1', '猎杀 Top 恶灵', '30,000', '—', '+400', '对局中 (Ranked)']);
  assert.match(cells[1][1], /未跟踪席位/);
  assert.deepEqual(cells[2], ['3', '猎杀 Third Nope', '29,000', '-1000', '—', '在线']);
  assert.match(await text(page.locator('.pv-movers')), /24 小时涨幅前 1/);
  await page.getByLabel('搜索玩家 ID').fill('zzz');
  assert.match(await text(page.locator('.pv-board-tab')), /没有找到「zzz」/);
  assert.deepEqual(page.errors, []);
});

await test('a query for another player takes over; both lookups are kept; a background snapshot is announced', async (context) => {
  await reset();
  await fixtures({ player_stats: { value: diamond, replace: true } });
  const page = await open(context, 'stats');
  // The view loads on its first display: its form is there only once it has.
  await page.locator('.sv-input').waitFor();
  await page.locator('.sv-submit').waitFor();
  await page.evaluate(() => {
    const input = document.querySelector('.sv-input');
    const submit = (v) => { input.value = v; input.dispatchEvent(new Event('input')); document.querySelector('.sv-submit').click(); };
    submit('First1');
    submit('Second2');
  });
  await page.waitForFunction(() => document.querySelector('.sv-context')?.textContent.includes('当前展示档案：Second2 · PC'));
  const args = (await calls('player_stats')).map((c) => c.args.player).sort();
  assert.deepEqual(args, ['First1', 'Second2']);
  // Both snapshots reach the store file (the taken-over one is saved, not shown).
  const rid = (await invoke('plugin:store|load', { path: 'stats.json', options: {} })).value;
  let players = new Set();
  for (let i = 0; i < 100 && !(players.has('First1') && players.has('Second2')); i += 1) {
    const got = await invoke('plugin:store|get', { rid, key: 'snapshots' });
    players = new Set((got.value[0] || []).map((x) => x.player));
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(players.has('First1') && players.has('Second2'), JSON.stringify([...players]));
  assert.match(await text(page.locator('.sv-context')), /当前展示档案：Second2 · PC/);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('varo-stats-updated', { detail: { ts: new Date(2026, 0, 1, 9, 5).getTime() } })));
  await page.waitForFunction(() => document.querySelector('.sv-notice')?.textContent === '后台自动快照已保存（09:05）。');
  assert.deepEqual(page.errors, []);
});

await browser.close();
if (failures()) process.exit(1);
