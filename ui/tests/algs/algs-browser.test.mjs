// The esports view in chromium against serve-ui and the fake world, at a set clock. Started by
// run-algs-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, calls, reset, fixtures } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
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

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
// The header's state also reads "同步中" while the calendar syncs, so each check waits for its state.
const { test, failures } = caseRunner(browser, { width: 1280, height: 1000 });

// The UI's maps file as the landing-spot panel reads it: a few located places on two maps.
const MAPS = { maps: [
  { slug: 'worldsedge', zh: '世界尽头', xy: [{ name: 'Fragment East', zh: '碎片东区', x: 42, y: 38 }, { name: 'Skyhook', zh: '天钩', x: 70, y: 20 }] },
  { slug: 'olympus', zh: '奥林匹斯', xy: [{ name: 'Autumn Estates', zh: '秋日庄园', x: 30, y: 60 }] },
] };

async function openAlgs(context, at) {
  const page = await context.newPage();
  await page.route('**/data/maps.json', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(MAPS) }));
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') console.log(`console: ${m.text()}`); });
  await page.clock.install({ time: new Date(at) });
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="algs"]').click();
  await page.locator('.algs').waitFor();
  return page;
}
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

await test('the verified pack picks the live event, region and day by the clock; matrix scores, replay and landing spots follow', async (context) => {
  await reset();
  // 09:00 UTC on the first league Saturday: the NA day (08:00-12:00 UTC) is running, EMEA's has not begun.
  const page = await openAlgs(context, '2026-03-07T09:00:00Z');
  await until('the pack is applied', async () => (await page.getByTestId('calendar-source').textContent()).includes('r7'));
  assert.equal(await page.locator('[data-event].on').getAttribute('data-event'), 'y6s1-pl');
  assert.equal(await page.locator('[data-region].on').getAttribute('data-region'), 'NA');
  assert.equal(await page.locator('[data-slot].on').getAttribute('data-slot'), 'na-w1');
  assert.equal(await page.locator('[data-region="NA"] .dot').count(), 1);
  assert.equal(await page.locator('[data-region="EMEA"] .dot').count(), 0);
  const rows = page.getByTestId('standings').locator('tbody tr.team');
  await until('the matrix standings', async () => (await rows.count()) === 3);
  assert.match(await rows.first().textContent(), /Alpha/);
  const matrices = await calls('algs_matrix');
  assert.deepEqual({ ...matrices.at(-1).args },
    { league: 'Pro League', split: 'Y6-Split2', region: 'NA', stage: 'Day1', day: 'AvB', immutable: false, force: false });
  // Three games played, the day still running: the fourth is live and every ban so far holds.
  await until('the header reads LIVE', async () => (await page.getByTestId('hud-state').textContent()) === 'LIVE');
  assert.match(await page.getByTestId('board-title').textContent(), /第 4 局直播中/);
  assert.deepEqual(await page.getByTestId('games').locator('[data-game] b').allTextContents(), ['G1', 'G2', 'G3']);
  assert.match(await page.locator('[data-game="1"]').textContent(), /世界尽头.*Alpha 吃鸡.*禁 沃特森/);
  assert.match(await page.getByTestId('bans').textContent(), /沃特森.*侵蚀/);
  // Team marks: listed teams show their own emblem, others a square with their initials.
  const badge = (name) => page.getByTestId('standings').locator('tr.team', { hasText: name }).locator('[data-badge]');
  assert.equal(await badge('Alpha').getAttribute('data-badge'), 'logo');
  await until('the emblem is drawn', async () => badge('Alpha').locator('img').evaluate((i) => i.complete && i.naturalWidth === 64));
  assert.equal(await badge('Bravo').getAttribute('data-badge'), 'logo');
  assert.equal(await badge('Cobra').getAttribute('data-badge'), 'square');  // the site's name keeps its "&amp;"
  await shot(page, 'scores');

  // Back to game 2: following the live game stops, the standings and bans are those after game 2.
  await page.locator('[data-game="2"]').click();
  assert.match(await page.getByTestId('board-title').textContent(), /第 2 局后积分榜/);
  assert.equal(await page.getByTestId('board-subtitle').textContent(), '回看模式 · 该局结束后的累计积分');
  assert.match(await page.getByTestId('bans').textContent(), /沃特森/);
  assert.doesNotMatch(await page.getByTestId('bans').locator('.legend-chip:not(.next)').allTextContents().then((t) => t.join()), /侵蚀/);
  assert.match(await page.getByTestId('next-ban').textContent(), /下局禁 侵蚀/);
  // After game 2 Alpha (12+5, 9+3) still leads Bravo (9+2, 12+4): no place changed.
  assert.deepEqual(await rows.allTextContents(), ['1Alpha29＝', '2Bravo27＝', '3COCobra &amp; Co0＝']);
  // The detail lists every column of the event, game 2's placements ordered by points so far.
  assert.deepEqual(await page.getByTestId('detail').locator('thead th').allTextContents(), ['队伍', '局内', '击杀', '单局', '累计', '3 局走势']);
  assert.deepEqual(await page.getByTestId('detail').locator('tbody tr td:nth-child(5)').allTextContents(), ['29', '27', '0']);
  assert.deepEqual(await page.getByTestId('detail').locator('tbody tr td:nth-child(2)').allTextContents(), ['2', '1', '20']);
  await page.getByTestId('team-search').fill('cob');
  assert.equal(await rows.count(), 1);
  await page.getByTestId('team-search').fill('zzz');
  await until('the no-hit line', async () => (await page.getByTestId('scores').textContent()).includes('未找到匹配“zzz”的队伍'));
  await page.getByTestId('team-search').fill('');
  await page.locator('[data-game="live"]').click();
  await until('the header reads LIVE', async () => (await page.getByTestId('hud-state').textContent()) === 'LIVE');
  await shot(page, 'replay');

  // The prefetch asks for every begun day of every region in one batch.
  await page.getByTestId('prefetch').click();
  await until('the batch', async () => (await calls('algs_matrix_batch')).length === 1);
  const batch = (await calls('algs_matrix_batch'))[0].args;
  assert.deepEqual(batch.queries.map((q) => `${q.region}/${q.stage}/${q.day}/${q.immutable}`), ['NA/Day1/AvB/false']);
  await until('the batch answered', async () => (await page.getByTestId('prefetch').textContent()).includes('预取全部比赛日'));

  // Landing spots: exact places on the picture, the rest listed as unplaced.
  const poi = page.getByTestId('poi');
  await until('the landing-spot summary', async () => (await page.getByTestId('poi-summary').textContent()).includes('A vs B'));
  assert.equal(await page.getByTestId('poi-summary').textContent(), 'A vs B · 世界边缘 / 风暴点 · 2 队已落');
  await poi.locator('summary').click();
  const spot = poi.locator('[data-spot="Fragment East"]');
  await spot.waitFor();
  assert.deepEqual(await spot.evaluate((e) => [e.className, e.style.left, e.style.top]), ['spot exact', '42%', '38%']);
  assert.match(await poi.textContent(), /可落图 1 \/ 2/);
  assert.match(await poi.getByTestId('poi-table').textContent(), /North Dock.*地图位置待核/);
  assert.match(await poi.textContent(), /有 1 个落点本地地图数据未收录/);
  await poi.scrollIntoViewIfNeeded();
  await shot(page, 'landing-spots');
  // EMEA's Olympus names "Estates": drawn at the alias "Autumn Estates" in the alias style.
  await page.locator('[data-region="EMEA"]').click();
  const alias = poi.locator('[data-spot="Autumn Estates"]');
  await alias.waitFor();
  assert.equal(await alias.getAttribute('class'), 'spot alias');
  await shot(page, 'landing-spots-alias');

  // The playoffs event: its per-series day, fixtures and the qualified teams.
  await page.locator('[data-event="y6s1-playoffs"]').click();
  assert.equal(await page.getByTestId('series').locator('button').count(), 1);
  assert.match(await page.getByTestId('series').textContent(), /\d\d:\d\d C vs D/);
  assert.equal(await page.getByTestId('not-started').textContent(), '小组赛尚未开始');
  assert.match(await page.getByTestId('teams').textContent(), /入围队伍名单 · 2 队/);
  assert.match(await page.getByTestId('fixtures').textContent(), /赛程与对阵 · 1 个比赛日/);
  await page.getByTestId('fixtures').locator('summary').click();
  assert.match(await page.getByTestId('fixtures').textContent(), /A组 vs B组 6 局/);
  await shot(page, 'playoffs-scheduled');

  await page.getByTestId('champions').locator('summary').click();
  await until('the champions', async () => (await page.getByTestId('champions').textContent()).includes('2023 世界冠军赛'));
  assert.match(await page.getByTestId('champions').textContent(), /2026 S1 季后赛 · Alpha · 亚军 · Bravo/);
  await shot(page, 'champions');
});

await test('the match-point finals: no champion below 50, the champion of the first win at 50, in the replay and the header', async (context) => {
  await reset();
  // Finals of the pack's playoffs (10:00-18:00 at +08:00), eight games in. Team Canada reaches 48 and
  // wins game 7: no title. UNL passes 50 with game 7 and wins game 8: champion.
  const games = {
    UNL: [[4, 3], [4, 3], [4, 3], [4, 3], [4, 3], [4, 3], [2, 0], [1, 2]],
    'Team Canada': [[3, 0], [3, 0], [3, 0], [3, 0], [3, 0], [3, 6], [1, 4], [2, 1]],
    Bravo: [[1, 0], [10, 0], [1, 0], [10, 0], [1, 0], [10, 0], [10, 0], [10, 0]],
    'Nobody Listed': [[10, 0], [1, 0], [10, 0], [1, 0], [10, 0], [1, 0], [10, 0], [10, 0]],
  };
  const teamsList = Object.entries(games).map(([name, g]) => ({ name, total: 0, games: g.map(([p, k]) => ({ p, k })) }));
  await fixtures({ algs_matrix: { replace: true, value: {
    series: 8, teams: teamsList, bans_by_game: ['Wattson', 'Caustic', null, 'Loba', 'Seer', 'Octane', 'Horizon', null],
    maps_by_game: ["World's Edge", 'Storm Point', 'Olympus', "World's Edge", 'Storm Point', 'Olympus', "World's Edge", 'E-District'],
  } } });
  try {
    // Bravo's emblem cannot be had: its squares stand in, and it is not asked for again.
    let bravoAsked = 0;
    await context.route('**/teams/bravo-six.webp', (route) => { bravoAsked += 1; return route.fulfill({ status: 404, body: '' }); });
    const page = await openAlgs(context, '2026-05-03T08:00:00Z');
    await until('the finals standings', async () => (await page.getByTestId('standings').locator('tr.team').count()) === 4);
    assert.equal(await page.locator('[data-slot].on').getAttribute('data-slot'), 'finals');
    await until('the header reads 已结束 · 冠军诞生', async () => (await page.getByTestId('hud-state').textContent()) === '已结束 · 冠军诞生');
    assert.equal(await page.getByTestId('champion-line').textContent(), '👑 UNLIMIT 第 G8 局赛点制夺冠 · 共 8 局 · 达赛点 2 队');
    assert.match(await page.locator('[data-game="8"]').textContent(), /GAME 8 · 决胜局.*电力区域.*UNLIMIT 吃鸡.*禁 —.*👑 夺冠/);
    assert.equal(await page.locator('[data-game="7"] .crown').count(), 0);
    // The title ended the finals: no ninth game is in progress, though the day's window still runs.
    assert.equal(await page.locator('[data-game="live"]').count(), 0);
    assert.equal(await page.getByTestId('board-title').textContent(), '全球总决赛终局积分榜');
    assert.match(await page.getByTestId('games').textContent(), /先达 50 分并吃鸡者夺冠/);
    const row = (name) => page.getByTestId('standings').locator('tr.team', { hasText: name });
    assert.match(await row('UNL').textContent(), /👑 冠军/);
    assert.equal(await row('Team Canada').locator('[data-badge]').getAttribute('data-badge'), 'flag');
    assert.equal(await row('Team Canada').locator('[data-badge]').textContent(), '🇨🇦');
    assert.equal(await row('Nobody Listed').locator('[data-badge]').getAttribute('data-badge'), 'square');
    assert.equal(await row('Nobody Listed').locator('[data-badge]').textContent(), 'NO');
    await shot(page, 'match-point-champion');

    // Game 7: Team Canada won it from 48 points, so nobody is champion yet; the match-point line
    // follows the last team at 50 or more.
    await page.locator('[data-game="7"]').click();
    assert.equal(await page.getByTestId('champion-line').count(), 0);
    assert.match(await row('Team Canada').textContent(), /⚑ 赛点/);
    assert.match(await page.getByTestId('side').textContent(), /第 7 局战况.*🏆.*Team Canada.*第 7 局吃鸡 · 局内 4 击杀/);
    const line = page.getByTestId('standings').locator('tr.line');
    assert.equal(await line.getAttribute('data-line'), 'mp');
    assert.match(await line.textContent(), /⚑ 赛点线 50/);
    await shot(page, 'match-point-game7');
    await until('the missing emblem is given up', async () => (await row('Bravo').locator('[data-badge]').getAttribute('data-badge')) === 'square');
    assert.equal(await row('Bravo').locator('[data-badge]').textContent(), 'BR');
    const asked = bravoAsked;
    assert.ok(asked >= 1);
    for (const g of [1, 3, 5, 8]) await page.locator(`[data-game="${g}"]`).click();
    assert.equal(bravoAsked, asked);
  } finally {
    await fixtures({ algs_matrix: null });
  }
});

await test('a per-series playoffs day: the hint until a series is chosen; a prefetch answer is matched by its key', async (context) => {
  await reset();
  // 11:00 at +08:00 on the first group day: the first series (the day itself) runs, "C vs D" starts at 13:00.
  const page = await openAlgs(context, '2026-05-01T03:00:00Z');
  await until('the playoffs day', async () => (await page.locator('[data-slot].on').getAttribute('data-slot')) === 'gs-1');
  const chip = page.getByTestId('series').locator('[data-series="CvD"]');
  assert.match(await chip.getAttribute('class'), /on/);  // the only chip, not started yet: the earliest
  await until('the not-started hint', async () => (await page.getByTestId('series-hint').textContent()).includes('这一场还没开打'));
  await chip.click();  // unchosen
  await until('the detail hint', async () => (await page.getByTestId('series-hint').textContent()).includes('想看逐局明细？'));
  await shot(page, 'series-hint');
  // The group board from the bracket, whatever series is chosen.
  const bracket = page.getByTestId('bracket');
  await until('the group board', async () => (await bracket.count()) === 1 && (await bracket.locator('tbody tr').count()) > 0);
  assert.equal(await bracket.getByTestId('board-mode').inputValue(), 'match');  // a day of group pairs
  await bracket.getByTestId('board-mode').selectOption('A');
  assert.match(await bracket.locator('h2').textContent(), /小组赛累计积分榜 · A 组/);
  assert.deepEqual((await bracket.locator('tbody tr td:nth-child(2) .tn').allTextContents()), ['Alpha', 'Apex']);  // equal points: more wins first
  assert.match(await page.getByTestId('glance').textContent(), /A 组 · Alpha/);
  await bracket.scrollIntoViewIfNeeded();
  await shot(page, 'group-stage');

  // The batch answers for the league day with another matrix, plus one answer nobody asked for and
  // one failure: the matched answer replaces the cached standings.
  await page.locator('[data-event="y6s1-pl"]').click();
  await page.locator('[data-region="NA"]').click();
  await page.locator('[data-slot="na-w1"]').click();
  const rows = page.getByTestId('standings').locator('tr.team');
  const warnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  await fixtures({ algs_matrix_batch: { replace: true, value: [
    { key: 'Y6-Split2|Pro-League|NA|Day1|AvB', ok: true, error: null, matrix: { series: 1, teams: [{ name: 'Kilo', total: 12, games: [{ p: 1, k: 0 }] }], bans_by_game: [null], maps_by_game: [null] } },
    { key: 'Y6-Split2|Pro-League|NA|Day9|AvB', ok: true, error: null, matrix: { series: 1, teams: [] } },
    { key: 'Y6-Split2|Pro League|NA|Day2|CvD', ok: false, error: '数据源请求失败（HTTP 500）', matrix: null },
  ] } });
  try {
    // 2026-05-01 is after the whole league split: every day of both regions has begun.
    await page.getByTestId('prefetch').click();
    await until('the prefetch message', async () => (await page.getByTestId('prefetch-message').count()) === 1);
    assert.equal(await page.getByTestId('prefetch-message').textContent(), '预取完成，1 项失败：数据源请求失败（HTTP 500）');
    assert.ok(warnings.some((w) => w.includes('[algs] 预取响应 1 项未匹配到请求计划（已跳过，不写入缓存）')), warnings.join('\n'));
    const batch = (await calls('algs_matrix_batch')).at(-1).args;
    assert.equal(batch.queries.length, 5);
    assert.ok(batch.queries.every((q) => q.immutable));
    await until('the matched matrix', async () => (await rows.count()) === 1 && /Kilo/.test(await rows.first().textContent()));
  } finally {
    await fixtures({ algs_matrix_batch: null });
  }
});

await test('a regional final without a matrix falls back to the text scoreboard; a league table shows its qualification line', async (context) => {
  await reset();
  await fixtures({
    algs_matrix: { replace: true, error: '数据源请求失败（HTTP 404）' },
    algs_scoreboard: { replace: true, value: { teams: [
      { rank: 1, name: 'Alpha', score: 45, bans: [], game_number: 6, raw: 'Alpha: 45' },
      { rank: 2, name: 'Bravo', score: 38, bans: [], game_number: 6, raw: 'Bravo: 38' },
    ] } },
  });
  try {
    // An hour after the NA final ended: still the default day.
    const page = await openAlgs(context, '2026-03-21T13:00:00Z');
    await until('the pack is applied', async () => (await page.getByTestId('calendar-source').textContent()).includes('r7'));
    assert.equal(await page.locator('[data-slot].on').getAttribute('data-slot'), 'na-final');
    await page.getByTestId('fallback-notice').waitFor();
    const rows = page.getByTestId('standings').locator('tr.team');
    assert.deepEqual(await rows.allTextContents(), ['1Alpha45', '2Bravo38']);  // totals only: no trend, no kills
    const scoreboard = (await calls('algs_scoreboard')).at(-1).args;
    assert.deepEqual({ ...scoreboard }, { region: 'NA', league: 'Pro League', day: 'Finals', split: 'Y6-Split2' });
    await shot(page, 'scoreboard-fallback');

    // Sixteen teams on a finished league day: the line follows place 15 of NA's split.
    const teamsList = Array.from({ length: 16 }, (_, i) => ({ name: `Team ${String(i + 1).padStart(2, '0')}`, total: 0, games: [{ p: i + 1, k: 0 }] }));
    await fixtures({ algs_matrix: { replace: true, value: { series: 1, teams: teamsList, bans_by_game: [null], maps_by_game: [null] } } });
    await page.locator('[data-slot="na-w2"]').click();
    const line = page.getByTestId('standings').locator('tr.line');
    await line.waitFor();
    assert.equal(await line.getAttribute('data-line'), 'qual');
    assert.match(await line.textContent(), /⎯ 资格线\s*季后赛晋级线 · 前 15 名/);
    assert.equal(await page.getByTestId('standings').locator('tbody tr').nth(15).getAttribute('class'), 'line');
    await until('the header reads 已结束', async () => (await page.getByTestId('hud-state').textContent()) === '已结束');
    await shot(page, 'qualification-line');
  } finally {
    await fixtures({ algs_matrix: null, algs_scoreboard: null });
  }
});

await test('every team emblem of the table is in the built UI', async (context) => {
  const page = await openAlgs(context, '2026-03-07T09:00:00Z');
  const text = fs.readFileSync(path.join(webDir, 'src/views/algs/teams.js'), 'utf8');
  const slugs = [...text.matchAll(/^(?:const ROWS = `)?([a-z0-9-]+): /gm)].map((m) => m[1]);
  assert.equal(slugs.length, 59);
  const bad = await page.evaluate(async (list) => {
    const out = [];
    for (const s of list) {
      const r = await fetch(`/teams/${s}.webp`);
      const b = new Uint8Array(await r.arrayBuffer());
      if (!r.ok || String.fromCharCode(...b.slice(8, 12)) !== 'WEBP') out.push(s);
    }
    return out;
  }, slugs);
  assert.deepEqual(bad, []);
});

await test('offline with no pack: the built-in calendar with a sync error, never a blank view', async (context) => {
  process.kill(Number(process.env.VARO_FW_PID), 'SIGTERM');
  fs.rmSync(path.join(process.env.VARO_APP_ROAMING, 'algs-calendar-v1.json'), { force: true });
  await reset();
  const page = await openAlgs(context, '2026-10-29T03:00:00Z');
  await until('the sync error', async () => (await page.getByTestId('sync-error').count()) === 1, 60000);
  assert.match(await page.getByTestId('calendar-source').textContent(), /内置赛历/);
  // Inside the built-in S2 playoffs window its first group day is live.
  assert.equal(await page.locator('[data-event].on').getAttribute('data-event'), 'po-s2');
  assert.equal(await page.locator('[data-slot].on').getAttribute('data-slot'), 'po-s2-d1');
  assert.ok((await page.locator('[data-event]').count()) >= 8);
  await shot(page, 'offline');
});

await browser.close();
process.exit(failures() ? 1 : 0);
