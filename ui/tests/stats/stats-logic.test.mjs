// The statistics and top-rank views' own rules, and the ranked reference data, under Node's runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  rankLabel, rankProgress, seasonOf, tierOf, cardBadgeCandidates, badgeCandidates, LEGENDS,
} from '../../web/src/data/reference.js';
import {
  trendScale, buildGoal, checkPlayer, dailyRp, goalProgress, grouped, parseChip, readGoal, splitTags, trend,
  seasonGroups, weeklyReport, weeklyText, rangeResult, safeFilePart, trackerName, modeTitle, recapSeasonChip, profileRank,
} from '../../web/src/views/stats/logic.js';
import {
  raceEstimate, raceNote, readHistory, recordToday, mergeHistory, parseLeaderboard, cardFigures, acceptThresholds, NO_DATA,
} from '../../web/src/views/predator/logic.js';

process.env.TZ = 'UTC';
const DAY = 86400000;
const at = (iso) => Date.parse(iso);
const snap = (ts, rankScore, more = {}) => ({ player: 'P', platform: 'PC', ts, rankScore, rankScoreKnown: rankScore !== undefined, ...more });

test('division progress, labels and badges of the rank table', () => {
  const cases = [
    ['Diamond 3', 13500, { division: 3, divisionPercent: 50, toNextDivision: 500, divisionLabel: '钻石 二' }],
    ['Diamond 1', 15500, { division: 1, divisionPercent: 50, toNextDivision: 500, divisionLabel: '大师' }],
    ['Rookie 4', 100, { division: 4, divisionPercent: 40, toNextDivision: 150, divisionLabel: '新秀 三' }],
    ['Master', 20000, { percent: 100, divisionPercent: 100, toNextDivision: null, toNextTier: null }],
  ];
  for (const [name, rp, want] of cases) {
    const p = rankProgress(name, rp);
    for (const [k, v] of Object.entries(want)) assert.equal(p[k], v, `${name} ${k}`);
  }
  assert.equal(rankProgress('Gold', Number.NaN), null);
  assert.equal(rankLabel('Platinum IV'), '白金 IV');
  assert.equal(rankLabel('Platinum', 2), '白金 2');
  assert.equal(rankLabel('Varo  Predator'), '猎杀');
  assert.equal(rankLabel('Unranked'), 'Unranked');
  assert.equal(rankLabel(''), '数据源未返回段位');
  assert.equal(tierOf('varo predator 1').key, 'varo predator');
  assert.deepEqual(badgeCandidates(tierOf('Gold'), 2), ['/ranks/gold2.webp', '/ranks/gold.webp']);
  assert.deepEqual(cardBadgeCandidates(tierOf('Rookie'), 1), ['/ranks/rookie1.webp']);
  assert.equal(LEGENDS.length, 28);
});

test('season table: before the first start, inside, after the last end', () => {
  assert.equal(seasonOf(at('2023-01-01T00:00:00Z')).id, 's17');
  assert.equal(seasonOf(at('2026-12-19T00:00:00Z')).id, 's31');
  assert.equal(seasonOf(at('2027-03-01T00:00:00Z')), null);
  // The recap's chip follows the season table, not a fixed season.
  assert.equal(recapSeasonChip(at('2026-12-19T00:00:00Z')), '赛季 31 · 破译天机');
  assert.equal(recapSeasonChip(at('2026-06-01T00:00:00Z')), '赛季 29');
});

test('outside numbers that are not counts draw as "—"', () => {
  const r = profileRank({ global: { rank: { rankName: 'Gold', rankDiv: 9, rankScore: '6000' } } });
  assert.equal(r.division, null);
  assert.equal(r.rp, null);
  assert.equal(grouped('6000'), '—');
  assert.equal(grouped(Number.NaN), '—');
  assert.equal(grouped(-5), '—');
  assert.equal(grouped(undefined), '--');
  // A number past any player's figure is not printed digit by digit across the layout.
  for (const v of [1e308, 2 ** 53, 1e9]) assert.equal(grouped(v), '—', String(v));
  assert.equal(grouped(999999999), '999,999,999');
  assert.equal(grouped(13500), '13,500');
  assert.equal(profileRank({ global: {} }).name, null);
});

test('player input, chips, tags, trackers and file names', () => {
  assert.equal(checkPlayer('  ').error, '请输入玩家 ID 后再查询。');
  assert.match(checkPlayer('x'.repeat(65)).error, /玩家 ID 过长/);
  assert.deepEqual(parseChip('a@b@PSN'), { player: 'a@b', platform: 'PSN' });
  assert.equal(parseChip('a@Switch'), null);
  assert.deepEqual(splitTags('a， b,,c'), ['a', 'b', 'c']);
  assert.equal(trackerName('Season 12 Wins'), '第 12 赛季胜场');
  assert.equal(trackerName('BR Kills'), 'BR 击杀');
  assert.equal(trackerName(''), '数据');
  assert.equal(safeFilePart('a/b:c'), 'a_b_c');
  assert.equal(modeTitle('mode-9', 1), '模式 2');
});

test('RP goal: building, reading back and progress', () => {
  assert.equal(buildGoal({ kind: 'custom', customRp: 100001 }), null);
  assert.equal(buildGoal({ kind: 'custom', customRp: 12.5 }), null);
  assert.equal(buildGoal({ kind: 'rank', rankKey: 'varo predator' }).kind, 'predator');
  const g = buildGoal({ kind: 'predator', season: 'Season 30' });
  assert.equal(g.targetRp, 16000);
  const p = goalProgress(g, [snap(1, 12000, { rankedSeason: 'Season 31' })], null);
  assert.equal(p.remaining, 4000);
  assert.equal(p.seasonMismatch, true);
  assert.equal(goalProgress(g, [snap(1, 12000)], { rp: 17000, day: '2026-12-01' }).target, 17000);
  assert.equal(readGoal('{not json'), null);
  assert.equal(readGoal(JSON.stringify({ kind: 'rank', rankKey: 'gold', label: '我的' })).label, '我的');
});

test('daily RP keeps the last RP of each day', () => {
  const d0 = at('2026-12-01T08:00:00Z');
  const rows = dailyRp([snap(d0, 10000), snap(d0 + 3600000, 10250), snap(d0 + DAY, 10100)]);
  assert.deepEqual(rows.map((r) => [r.rp, r.delta]), [[10250, null], [10100, -150]]);
});

test('trend: flat series, buckets and time labels', () => {
  const flat = trend([snap(1000, 5000), snap(2000, 5000), snap(3000, 5000)], 'all', 'rp', 4000);
  assert.ok(flat.points.every((p) => p.y === 48));
  assert.equal(flat.grid.length, 1);
  const many = Array.from({ length: 41 }, (_, i) => snap(i * 1000, 1000 + ((i * 37) % 11) * 10));
  const t = trend(many, 'all', 'rp', 100000);
  assert.equal(t.dots.length, 14 * 2);
  const seven = trend(Array.from({ length: 7 }, (_, i) => snap(i * DAY, 1000 + i)), 'all', 'rp', 8 * DAY);
  assert.equal(seven.timeLabels.length, 2);
  // Bad values never reach the chart.
  const bad = trend([snap(1, Number.NaN), snap(2, -3), snap(3, 'x')], 'all', 'rp', 10);
  assert.match(bad.empty, /RP 指标没有可用的有效快照/);
  assert.match(trend([snap(1, 1), snap(2, 2)], '24h', 'rp', 10 * DAY).empty, /24 小时内没有本机快照/);
});

test('season archive groups by ranked season, else by calendar season', () => {
  const g = seasonGroups([
    snap(at('2026-05-20T00:00:00Z'), 100, { rankedSeason: 'Season 29' }),
    snap(at('2026-05-10T00:00:00Z'), 200),
  ]);
  assert.equal(g.length, 2);
  assert.deepEqual(g.map((x) => x.label), ['第 29 赛季', '第 29 赛季']);
  assert.notEqual(g[0].key, g[1].key);
});

test('weekly report: one player names gain and drop; a single query has no delta', () => {
  const now = at('2026-12-10T00:00:00Z');
  const rep = weeklyReport([snap(now - 2 * DAY, 1000), snap(now - DAY, 1300, { rankName: 'Bronze' }),
    { player: '@evil', platform: 'PC', ts: now - DAY, rankScore: 5 }], 7, now);
  assert.equal(rep.gain.player, 'P');
  assert.equal(rep.drop.player, 'P');
  assert.equal(rep.rows.at(-1).delta, null);
  const text = weeklyText(rep);
  assert.ok(!text.endsWith('\r\n'));
  assert.match(text, /- P（PC）：数据源未返回段位 → 青铜，\+300 RP，查询 2 次（段位变动）/);
  assert.match(text, /- '@evil（PC）/);
});

test('share card range: baseline, other season, no snapshots', () => {
  const fetch = at('2026-12-10T12:00:00Z');
  const snaps = [snap(fetch - DAY, 9000, { rankedSeason: 'Season 31' }), snap(fetch - 3600000, 9500, { rankedSeason: 'Season 31' }), snap(fetch, 9700, { rankedSeason: 'Season 31' })];
  const r = rangeResult(snaps, 'today', fetch);
  assert.deepEqual([r.before, r.after, r.delta, r.samples, r.estimable], [9000, 9700, 700, 2, true]);
  const other = rangeResult([{ ...snaps[0], rankedSeason: 'Season 30' }, snaps[2]], 'today', fetch);
  assert.equal(other.estimable, false);
  assert.equal(rangeResult(snaps, 'yesterday', fetch + 3 * DAY), null);
});

test('race estimate: on track, falling behind with a faster floor, stale floor history', () => {
  const now = at('2026-12-10T12:00:00Z');
  const history = [0, 1, 2].map((i) => ({ day: `2026-12-0${8 + i}`, ts: now - (2 - i) * DAY, values: { PC: 15000 + i * 50 } }));
  const user = [0, 1, 2].map((i) => ({ ts: now - (2 - i) * DAY, rp: 14300 + i * 150 }));
  const e = raceEstimate({ userPoints: user, history, code: 'PC', floorNow: 15100, now });
  assert.equal(e.status, 'on-track');
  assert.equal(e.gap, 500);
  assert.equal(e.days, 5);
  const fast = history.map((h, i) => ({ ...h, values: { PC: 14000 + i * 400 } }));
  const f = raceEstimate({ userPoints: user, history: fast, code: 'PC', floorNow: 15100, now });
  assert.equal(f.status, 'falling-behind');
  assert.equal(f.days, undefined);
  assert.match(raceNote(f), /追不上/);
  const stale = history.map((h) => ({ ...h, ts: h.ts - 49 * 3600000 }));
  assert.equal(raceEstimate({ userPoints: user, history: stale, code: 'PC', floorNow: 15100, now }).status, 'insufficient-data');
  assert.equal(raceEstimate({ userPoints: [], history, code: 'PC', floorNow: 1, now }).status, 'no-user-rp');
});

test('floor history: reading drops malformed entries; one entry per day; merging', () => {
  const raw = JSON.stringify([{ day: '2026-12-01', ts: 1, values: { PC: 100 } }, { day: 'bad', ts: 1, values: { PC: 1 } },
    { day: '2026-12-02', ts: 'x', values: { PC: 1 } }, { day: '2026-12-03', ts: 3, values: { PC: -1, PS4: 2.5 } }]);
  assert.deepEqual(readHistory(raw).map((e) => e.day), ['2026-12-01']);
  assert.deepEqual(readHistory('{'), []);
  const result = { RP: { PC: { val: 15000, totalMastersAndPreds: 800, updateTimestamp: 1 }, PS4: { val: 1, totalMastersAndPreds: 1 } } };
  const now = at('2026-12-05T10:00:00Z');
  let h = recordToday([], result, now);
  h = recordToday(h, { RP: { PC: { val: 15100, totalMastersAndPreds: 800, updateTimestamp: 2 } } }, now + 1000);
  assert.deepEqual(h, [{ day: '2026-12-05', ts: now + 1000, values: { PC: 15100 } }]);
  assert.deepEqual(mergeHistory(h, [{ day: '2026-12-05', ts: 5, values: { PS4: 9000 } }])[0].values, { PC: 15100, PS4: 9000 });
  assert.equal(cardFigures(result.RP.PS4).usable, false);
  assert.equal(cardFigures(result.RP.PC).masters, 50);
  assert.throws(() => acceptThresholds({ RP: { PS4: { val: 1 } } }), new RegExp(NO_DATA));
});

test('leaderboard parsing', () => {
  assert.throws(() => parseLeaderboard({ schemaVersion: 2 }), /排行榜数据版本不支持：2/);
  assert.throws(() => parseLeaderboard(null), /排行榜数据为空/);
  assert.throws(() => parseLeaderboard({ schemaVersion: 1, platforms: [{}] }), /没有任何可用平台/);
  const b = parseLeaderboard({ schemaVersion: 1, platforms: [{ platform: 'PC', players: [
    { rank: 2, name: ' b ', rp: 20100.7 }, { rank: 1, name: 'a', rp: 21000 }, { rank: 3, untracked: true }, { rank: 4 }] }] });
  assert.deepEqual(b.platforms[0].players.map((r) => r.rank), [1, 2, 3]);
  assert.deepEqual(b.platforms[0].summary, { tracked: 2, seats: 3, cutoff: 20100, cutoffRank: 2, topRp: 21000, topPlayer: 'a' });
});

test('trend: numbers out of range neither hang the scale nor reach the line', () => {
  const cases = [[2 ** 53, 2 ** 53], [2 ** 53, 2 ** 53 + 2], [2 ** 60, 2 ** 60 + 4096], [5, 1e308], [5000, 5000], [0, 3]];
  for (const values of cases) {
    const sc = trendScale(values);
    assert.ok(sc.grid.length >= 1 && sc.grid.length <= 6, `${values}: ${sc.grid.length} lines`);
    assert.ok(sc.grid.every(Number.isFinite), `${values}`);
  }
  const t = trend([snap(1000, 9000), snap(2000, 2 ** 53), snap(3000, 1e308), snap(4000, 9100)], 'all', 'rp', 5000);
  assert.deepEqual(t.points.map((p) => p.v), [9000, 9100]);
});
