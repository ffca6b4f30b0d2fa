// Tests of the esports view's own rules: usable payloads, the clock rules, the default selection
// and the request fields, under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  builtinCalendar, defaultEvent, defaultRegion, defaultSlot, eventStatus, reorderRegions, requestFor, slotState,
  slotsFor, standings, timelineDone, usablePayload, applyPayload,
} from '../../web/src/views/algs/logic.js';

const at = (iso) => Date.parse(iso);

test('usable payloads and region order', () => {
  assert.equal(usablePayload(builtinCalendar()), true);
  assert.equal(usablePayload({ timeline: [], events: [{ key: 'a' }] }), false);
  assert.equal(usablePayload({ timeline: [{ date: 1 }], events: [{ key: 'a' }] }), false);
  assert.equal(usablePayload(null), false);
  assert.deepEqual(reorderRegions(['NA', 'Global', 'EMEA', 'APAC_S']), ['APAC_S', 'EMEA', 'NA', 'Global']);
});

test('slot states: an override, a slot without end lives three hours', () => {
  const s = { startsAt: '2026-03-01T10:00:00+08:00' };
  assert.equal(slotState(s, at('2026-03-01T01:59:00Z')), 'scheduled');
  assert.equal(slotState(s, at('2026-03-01T04:59:00Z')), 'live');
  assert.equal(slotState(s, at('2026-03-01T05:00:00Z')), 'completed');
  assert.equal(slotState({ ...s, stateOverride: 'postponed' }, at('2026-03-01T03:00:00Z')), 'postponed');
  assert.equal(slotState({}, at('2026-03-01T03:00:00Z')), 'scheduled');
});

test('the built-in calendar: S2 playoffs is live inside its window, and its first group day is chosen', () => {
  const now = at('2026-10-29T03:00:00Z');
  const { events } = applyPayload(builtinCalendar(), now);
  const ev = defaultEvent(events, now);
  assert.equal(ev.key, 'po-s2');
  assert.equal(ev.status, 'live');
  assert.equal(defaultSlot(slotsFor(ev, 'Global'), now).id, 'po-s2-d1');
  assert.equal(events.find((e) => e.key === 'pl-s1').status, 'done');
  assert.equal(events.find((e) => e.key === 'champs').status, 'soon');
});

test('a region whose final ended 17 h ago is still the default, at 19 h it is not', () => {
  const ev = builtinCalendar().events.find((e) => e.key === 'pl-s2');
  ev.regions = reorderRegions(ev.regions);
  // The APAC_S final is a day before the others (12:00-15:00 at +08:00 on 09-12, 07:00 UTC end).
  const end = Date.parse('2026-09-12T15:00:00+08:00');
  assert.equal(defaultRegion(ev, end + 17 * 3600000), 'APAC_S');
  assert.notEqual(defaultRegion(ev, end + 19 * 3600000), 'APAC_S');
});

test('event status, timeline done and request fields', () => {
  const ev = { key: 'x', date: '2027-11', datePrecision: 'month' };
  assert.equal(eventStatus(ev, at('2027-10-15T00:00:00Z')), 'soon');
  assert.equal(eventStatus(ev, at('2027-11-20T00:00:00Z')), 'live');
  assert.equal(timelineDone({ date: '2027-11', datePrecision: 'month' }, at('2027-11-30T00:00:00Z')), false);
  assert.equal(timelineDone({ date: '2027-11', datePrecision: 'month' }, at('2027-12-02T00:00:00Z')), true);
  const po = builtinCalendar().events.find((e) => e.key === 'po-s2');
  const day1 = po.globalSchedule[0];
  assert.deepEqual(requestFor(po, 'Global', day1, 'CvD'),
    { key: 'po-s2|Y6-Split2|ALGS Playoffs|Global|Day1|CvD', split: 'Y6-Split2', league: 'ALGS Playoffs', region: 'Global', stage: 'Day1', day: 'CvD' });
  const pl = builtinCalendar().events.find((e) => e.key === 'pl-s1');
  assert.equal(requestFor(pl, 'NA', slotsFor(pl, 'NA')[0]).key, 'pl-s1|Y6-Split1|Pro League|NA|Day1|Finals');
});

test('standings after a game, with each team\'s change of place', () => {
  const m = { series: 2, teams: [{ name: 'B', games: [{ p: 2, k: 3 }, { p: 1, k: 0 }] }, { name: 'A', games: [{ p: 1, k: 5 }, { p: 30, k: 1 }] }] };
  assert.deepEqual(standings(m).map((r) => [r.name, r.points, r.wins, r.change]), [['B', 24, 1, 'up'], ['A', 18, 1, 'down']]);
  assert.deepEqual(standings(m, 1).map((r) => r.name), ['A', 'B']);
  assert.equal(standings(m, 1)[0].change, undefined);
  // Equal points: more kills first, then the name.
  const tie = { series: 1, teams: [{ name: 'Z', games: [{ p: 2, k: 3 }] }, { name: 'Y', games: [{ p: 1, k: 0 }] }, { name: 'X', games: [{ p: 1, k: 0 }] }] };
  assert.deepEqual(standings(tie).map((r) => r.name), ['Z', 'X', 'Y']);
});

test('team squares: the colour by the name hash, two capitals', async () => {
  const { teamColour, teamInitials, TEAM_PALETTE } = await import('../../web/src/views/algs/logic.js');
  // "ab": (97 × 31 + 98) = 3105, 3105 mod 10 = 5.
  assert.equal(teamColour('ab'), TEAM_PALETTE[5]);
  assert.equal(teamInitials('alliance team'), 'AL');
});

const logic = await import('../../web/src/views/algs/logic.js');
const teams = await import('../../web/src/views/algs/teams.js');
const poi = await import('../../web/src/views/algs/poi.js');

test('team pictures: 183 names, exact then reduced lookup, 14 flags, short names spelt out', () => {
  assert.equal(teams.TEAM_LOGOS.size, 183);
  assert.equal(teams.TEAM_FLAGS.size, 14);
  for (const [name, slug] of [['UNL', 'unlimit'], ['unlimit', 'unlimit'], ['Un-Limit!', 'unlimit'], ['cobra & co', 'cobra-co'], ['ALPHA', 'alpha-wolves']]) {
    assert.equal(teams.teamSlug(name), slug, name);
  }
  assert.equal(teams.teamLogoUrl('Bravo'), '/teams/bravo-six.webp');
  assert.equal(teams.teamLogoUrl('Nobody Here'), null);
  assert.equal(teams.teamLogoUrl(null), null);
  assert.equal(teams.teamFlag('Team Canada'), '🇨🇦');
  assert.equal(teams.teamFlag('deutschland'), '🇩🇪');
  assert.equal(teams.teamFlag('67 Percent SCOT'), '🏴');
  assert.equal(teams.teamFlag('Alpha'), null);
  assert.equal(teams.displayName('UNL'), 'UNLIMIT');
  assert.equal(teams.displayName('Alpha'), 'Alpha');
  // Every slug is a file name the picture generator can write.
  for (const slug of teams.logoSlugs()) assert.match(slug, /^[a-z0-9]+(-[a-z0-9]+)*$/);
});

test('an event display: known columns in their order, the detail order, stage names within limits', () => {
  assert.deepEqual(logic.eventDisplay(undefined), { columns: ['inGame', 'kills', 'gamePts', 'cumulative', 'spark'], detailSort: 'cumulative-desc', stageNames: {} });
  const d = logic.eventDisplay({
    columns: ['spark', 'bogus', 'kills'], detailSort: 'in-game',
    stageNames: { Day3: '  胜者组·败者组 ', 'Bad Key': 'x', ABCDEFGHIJKLMNOPQ: 'too long a key', Day4: '', Day5: '一二三四五六七八九十一二三四五六七八九十一二三四五', Day6: 7, Day7: '一二三四五六七八九十一二三四五六七八九十一二三四' },
  });
  assert.deepEqual(d.columns, ['kills', 'spark']);
  assert.equal(d.detailSort, 'in-game');
  assert.deepEqual(d.stageNames, { Day3: '胜者组·败者组', Day7: '一二三四五六七八九十一二三四五六七八九十一二三四' });
  assert.deepEqual(logic.eventDisplay({ columns: ['nope'], detailSort: 'other' }).columns.length, 5);
  assert.equal(logic.eventDisplay({ detailSort: 'other' }).detailSort, 'cumulative-desc');
  const po = builtinCalendar().events.find((e) => e.key === 'po-s2');
  const day3 = po.globalSchedule[2];
  assert.equal(logic.stageLabel(po, day3, 'Day3', logic.eventDisplay(po.display).stageNames), '胜者组·败者组');
  assert.equal(logic.stageLabel(po, po.globalSchedule[3], 'Finals', {}), '全球总决赛');
  assert.equal(logic.stageLabel({ view: 'pl' }, null, 'Finals'), '地区决赛');
  assert.equal(logic.stageLabel({ view: 'enc' }, null, 'Day4'), '常规赛 Day 4');
});

test('qualification lines by event, split and region', () => {
  const cases = [
    [{ key: 'pl-s1', view: 'pl' }, 'NA', 13, '季后赛晋级线 · 前 13 名'], [{ key: 'pl-s1', view: 'pl' }, 'APAC_S', 8, '季后赛晋级线 · 前 8 名'],
    [{ key: 'pl-s2', view: 'pl' }, 'NA', 15, '季后赛晋级线 · 前 15 名'], [{ key: 'pl-s2', view: 'pl' }, 'EMEA', 7, '季后赛晋级线 · 前 7 名'],
    [{ key: 'y6s1-pl', view: 'pl' }, 'APAC_N', 10, '季后赛晋级线 · 前 10 名'],  // no "-s{n}" ending: split 2
    [{ key: 'enc-q', view: 'enc' }, 'APAC_S', 3, '国家杯正赛资格线 · 前 3 名'],
  ];
  for (const [ev, region, place, label] of cases) assert.deepEqual(logic.qualificationLine(ev, region), { place, label }, `${ev.key} ${region}`);
  assert.equal(logic.qualificationLine({ key: 'enc-q', view: 'enc' }, 'APAC_N'), null);
  assert.equal(logic.qualificationLine({ key: 'po-s2', view: 'playoffs' }, 'Global'), null);
});

// Teams by their placements, one game per entry (kills 0 unless given as [p, k]).
function matrixOf(table) {
  const teamsList = Object.entries(table).map(([name, games]) => ({ name, games: games.map((g) => (Array.isArray(g) ? { p: g[0], k: g[1] } : { p: g, k: 0 })) }));
  return { series: teamsList[0].games.length, teams: teamsList };
}

test('match point: a team below 50 that wins is no champion; at 50 before the game it is', () => {
  // A reaches 48 after six games and wins game 7; B passes 50 with game 7 and wins game 8.
  const below = matrixOf({ A: [3, 3, 3, 3, 3, [3, 6], 1, 2], B: [[4, 3], [4, 3], [4, 3], [4, 3], [4, 3], [4, 3], 2, 1] });
  const ptsBefore = (m, name, e) => m.teams.find((t) => t.name === name).games.slice(0, e - 1).reduce((s, g) => s + logic.gamePoints(g), 0);
  assert.equal(ptsBefore(below, 'A', 7), 48);
  assert.ok(ptsBefore(below, 'B', 8) >= 50);
  assert.deepEqual(logic.matchPointChampion(below), { name: 'B', game: 8 });
  const at50 = matrixOf({ A: [3, 3, 3, 3, 3, [3, 8], 1, 2], B: [3, 3, 3, 3, 3, 3, 2, 1] });
  assert.equal(ptsBefore(at50, 'A', 7), 50);
  assert.deepEqual(logic.matchPointChampion(at50), { name: 'A', game: 7 });
  const nodes = logic.replayNodes({ ...at50, maps_by_game: ["World's Edge"], bans_by_game: ['Wattson'] }, { name: 'A', game: 7 }, poi.mapZhName);
  assert.equal(nodes.length, 8);
  assert.deepEqual([nodes[0].title, nodes[0].mapZh, nodes[0].ban, nodes[0].winner], ['G1', '世界尽头', 'Wattson', null]);
  assert.deepEqual([nodes[6].title, nodes[6].winner, nodes[6].champion], ['GAME 7 · 决胜局', 'A', true]);
  assert.equal(logic.matchPointChampion({ series: 0, teams: [] }), null);
});

test('a league day is complete after six games; finals and match point are never', () => {
  const six = matrixOf({ A: [1, 2, 3, 4, 5, 6] });
  assert.equal(logic.seriesComplete(six, false, { kind: 'regular' }), true);
  assert.equal(logic.seriesComplete(matrixOf({ A: [1, 2, 3, 4, 5] }), false, { kind: 'regular' }), false);
  assert.equal(logic.seriesComplete(six, false, { kind: 'regional_final' }), false);
  assert.equal(logic.seriesComplete(six, true, { kind: 'regular' }), false);
  assert.equal(logic.matchPointMode({ view: 'playoffs' }, 'Finals', six), true);
  assert.equal(logic.matchPointMode({ view: 'playoffs' }, 'Day1', six), false);
  assert.equal(logic.matchPointMode({ view: 'pl' }, 'Finals', six), false);
});

test('bans: viewing game 3 of 6 has the bans after games 1-2 in effect and the one after game 3 next', () => {
  const m = { ...matrixOf({ A: [1, 2, 3, 4, 5, 6] }), bans_by_game: ['Wattson', 'Caustic', 'Octane', null, 'Loba', 'Seer'] };
  assert.deepEqual(logic.bansFor(m, 3, false), { active: ['Wattson', 'Caustic'], next: 'Octane' });
  assert.deepEqual(logic.bansFor(m, 1, false), { active: [], next: 'Wattson' });
  assert.deepEqual(logic.bansFor(m, 6, false), { active: ['Wattson', 'Caustic', 'Octane', 'Loba'], next: null });
  assert.deepEqual(logic.bansFor(m, 2, true), { active: ['Wattson', 'Caustic', 'Octane', 'Loba', 'Seer'], next: null });
  assert.deepEqual(logic.bansFor(m, 4, false).next, null);  // no ban was added after game 4
});

test('game detail in either order, and spark bars against the best single game', () => {
  const m = matrixOf({ A: [[5, 9], [1, 0]], B: [[1, 2], [4, 1]], C: [[2, 0], [2, 6]] });
  // Game 2: A 1st (12), C 2nd (9 + 6), B 4th (5 + 1); so far A 4 + 9 + 12 = 25, B 14 + 6 = 20, C 9 + 15 = 24.
  assert.deepEqual(logic.gameDetail(m, 2, 'in-game').map((r) => [r.name, r.p, r.pts, r.cum]), [['A', 1, 12, 25], ['C', 2, 15, 24], ['B', 4, 6, 20]]);
  assert.deepEqual(logic.gameDetail(m, 1, 'cumulative-desc').map((r) => [r.name, r.cum]), [['B', 14], ['A', 13], ['C', 9]]);
  const rows = logic.gameDetail(m, 2);
  assert.deepEqual(logic.sparkHeights([15, 0, 5], rows), [15, 2, 5]);
  assert.deepEqual(logic.sparkHeights([0], [{ seq: [0] }]), [2]);
});

test('series of a day: the chips, the default series and the board mode', () => {
  const po = builtinCalendar().events.find((e) => e.key === 'po-s2');
  const [d1, , d3, finals] = po.globalSchedule;
  assert.equal(logic.seriesMode(d1), 'per-series');
  assert.deepEqual(logic.seriesChips(d1).map((c) => [c.apiDay, c.text.slice(6), c.games]), [['AvB', 'A vs B', 6], ['CvD', 'C vs D', 6], ['AvC', 'A vs C', 6]]);
  assert.equal(logic.seriesChips(d3)[0].text.slice(6), '淘汰赛第 1 轮');
  // One session equal to the day itself: a whole day.
  assert.equal(logic.seriesMode(finals), 'whole-day');
  assert.equal(logic.seriesMode({ apiDay: 'Day1', sessions: [{ apiDay: 'AvB' }, { apiDay: 'AvB' }] }), 'whole-day');
  assert.equal(logic.defaultSeries(d1, at('2026-10-29T01:00:00Z')), 'AvB');  // none started: the earliest
  assert.equal(logic.defaultSeries(d1, at('2026-10-29T06:00:00Z')), 'CvD');  // the latest started
  assert.equal(logic.defaultBoardMode(d1), 'match');
  assert.equal(logic.defaultBoardMode(d3), 'total');
  assert.equal(logic.defaultBoardMode({}), 'match');
  assert.equal(logic.seriesLabel(d1, 'CvD', 'C'), 'C 组 vs D 组');
  assert.equal(logic.seriesLabel({}, 'BvD', 'D'), 'Day 2');
});

test('prefetch: four regions of ten days with two still scheduled send 32 queries; answers match by key', () => {
  const now = at('2026-06-01T00:00:00Z');
  const regions = ['NA', 'EMEA', 'APAC_N', 'APAC_S'];
  const schedule = Object.fromEntries(regions.map((r) => [r, Array.from({ length: 10 }, (_, i) => ({
    id: `${r}-${i}`, kind: i === 9 ? 'regional_final' : 'regular', order: i + 1, apiStage: i === 9 ? 'Finals' : `Day${i + 1}`, apiDay: 'Finals',
    startsAt: new Date(now + (i < 8 ? -(10 - i) : i) * 86400000).toISOString(), endsAt: new Date(now + (i < 8 ? -(10 - i) : i) * 86400000 + 3600000).toISOString(),
  }))]));
  const ev = { key: 'pl-s2', view: 'pl', regions, schedule };
  const plan = logic.prefetchPlan(ev, now);
  assert.equal(plan.length, 32);
  assert.deepEqual(plan[0], {
    key: 'pl-s2|Y6-Split2|Pro League|NA|Day1|Finals', batchKey: 'Y6-Split2|Pro-League|NA|Day1|Finals',
    query: { region: 'NA', league: 'Pro League', split: 'Y6-Split2', stage: 'Day1', day: 'Finals', immutable: true },
  });
  const m = { series: 1, teams: [] };
  const r = logic.matchBatch([
    { key: 'Y6-Split2|Pro-League|NA|Day1|Finals', ok: true, matrix: m },
    { key: 'Y6-Split2|Pro-League|NA|Day42|Finals', ok: true, matrix: m },
    { key: 'Y6-Split2|Pro League|EMEA|Day2|Finals', ok: false, error: '数据源请求失败（HTTP 500）' },
    { key: 'x', ok: false, error: null },
  ], plan);
  assert.deepEqual(r.cached, [['pl-s2|Y6-Split2|Pro League|NA|Day1|Finals', m]]);
  assert.equal(r.unmatched, 1);
  assert.equal(r.message, '预取完成，2 项失败：数据源请求失败（HTTP 500）');
  assert.equal(logic.matchBatch([{ ok: false }], plan).message, '预取完成，1 项失败：未知错误');
  // A playoffs group day asks once per series.
  const po = builtinCalendar().events.find((e) => e.key === 'po-s2');
  const days = logic.prefetchPlan(po, at('2026-10-30T12:00:00Z')).map((p) => p.query.day);
  assert.deepEqual(days, ['AvB', 'CvD', 'AvC', 'BvD', 'AvD', 'BvC']);
});

test('landing spots: map names, spot keys, aliases and the draft checks', () => {
  assert.equal(poi.compactMapName("World's Edge"), 'worldsedge');
  assert.equal(poi.compactMapName('Évêché Ω'), 'eveche');
  for (const [name, key] of [["World's Edge", 'worldsedge'], ['世界边缘', 'worldsedge'], ['电流区', 'edistrict'], ['E-District', 'edistrict'], ['Kings Canyon', 'kingscanyon']]) {
    assert.equal(poi.resolveMap(name)?.key, key, name);
  }
  assert.equal(poi.resolveMap('Habitat'), null);
  assert.equal(poi.spotKey('THE ICARUS (2)'), poi.spotKey('The Icarus'));
  assert.equal(poi.spotKey("Wattson's Pylon"), 'WATTSONSPYLON');
  const positions = poi.positionsFromMaps({ maps: [{ zh: '世界尽头', xy: [
    { name: 'The Icarus', zh: '伊卡洛斯', x: 10, y: 20 }, { name: "Pathfinder's Fight Night", zh: '搏击之夜', x: 30, y: 40 }, { name: 'Bad', x: 'n', y: 1 },
  ] }] });
  const map = { map: "World's Edge", drops: [
    { team: 'Alpha', teamSeed: 1, poi: 'THE ICARUS (2)' }, { team: 'Bravo', teamSeed: 2, poi: 'Fight Night' }, { team: 'Charlie', poi: 'Nowhere' }, { team: ' ', poi: 'The Icarus' },
  ] };
  const r = poi.placeDrops(map, positions);
  assert.deepEqual(r.placed.map((d) => [d.team, d.name, d.how, d.x]), [['Alpha', 'The Icarus', 'exact', 10], ['Bravo', "Pathfinder's Fight Night", 'alias', 30]]);
  assert.deepEqual(r.unplaced, [{ team: 'Charlie', seed: null, poi: 'Nowhere' }]);
  // No positions for the map: every drop is listed as unplaced, none is lost.
  assert.equal(poi.placeDrops(map, new Map()).unplaced.length, 3);
  const cases = [
    [null, '载荷不是对象'], [[], '载荷不是对象'], [{}, '缺少 schemaVersion'], [{ schemaVersion: '1' }, '缺少 schemaVersion'],
    [{ schemaVersion: 2 }, '不支持的 schemaVersion：2'], [{ schemaVersion: 1 }, '缺少 regions'],
    [{ schemaVersion: 1, regions: { NA: {} } }, 'NA 缺少 matchups'],
    [{ schemaVersion: 1, regions: { NA: { matchups: [{ label: 'A vs B' }] } } }, 'NA 对阵组字段不完整'],
    [{ schemaVersion: 1, regions: { NA: { matchups: [{ label: 'A vs B', round: 1 }] } } }, 'NA 缺少 maps'],
    [{ schemaVersion: 1, regions: { NA: { matchups: [{ label: 'A vs B', round: 1, maps: [] }] } } }, null],
  ];
  for (const [p, want] of cases) assert.equal(poi.draftError(p), want, JSON.stringify(p));
  const three = { label: 'A vs B', maps: [{ map: 'a', drops: [{ team: 'X' }, { team: '' }] }, { map: 'b', mapZh: '乙' }, { map: 'c' }] };
  assert.equal(poi.poiSummary(three), 'A vs B · a 等 3 张图');
  assert.equal(poi.poiSummary(three, three.maps[0]), 'A vs B · a 等 3 张图 · 1 队已落');
  assert.equal(poi.poiSummary({ label: 'L', maps: [{ map: "World's Edge" }, { map: 'x', mapZh: '风暴点' }] }), 'L · 世界尽头 / 风暴点');
  assert.equal(poi.poiSummary(null), null);
  assert.equal(poi.focusedMapIndex(three, 'c'), 2);
  assert.equal(poi.focusedMapIndex(three, 'zzz'), 0);
});
