// The statistics store's rules, automatic snapshot and cloud mirror under Node's test runner, with
// the page's services (store file, commands, local storage, clock) replaced by small fakes.
import assert from 'node:assert/strict';
import test from 'node:test';

const pageStorage = new Map();
globalThis.window = {
  localStorage: {
    getItem: (k) => (pageStorage.has(k) ? pageStorage.get(k) : null),
    setItem: (k, v) => pageStorage.set(k, String(v)),
    removeItem: (k) => pageStorage.delete(k),
  },
  dispatchEvent: () => true,
  addEventListener: () => {},
};
const S = await import('../../web/src/services/statsStore.js');

const HOUR = 3600 * 1000;
const T0 = Date.UTC(2026, 11, 1, 12, 0, 0);

function profile({ name = 'Ace', uid, rankScore = 13500, kills = 100, level = 300 } = {}) {
  return {
    global: { name, uid, level, rank: { rankName: 'Diamond', rankDiv: 3, rankScore, rankImg: 'd.png', rankedSeason: 'Season 31', ladderPosPlatform: 17 }, total: { kills } },
    legends: { selected: { LegendName: 'Wraith', data: [{ name: 'Damage', value: 5000 }, { name: 'Wins', value: { value: 40 } }] } },
  };
}

class FakeFile {
  constructor(init = {}) { this.data = new Map(Object.entries(init)); this.saves = 0; this.failRead = false; this.failSave = false; }
  async get(k) { if (this.failRead) throw new Error('磁盘读取失败'); return this.data.get(k); }
  async set(k, v) { this.data.set(k, structuredClone(v)); }
  async save() { if (this.failSave) throw new Error('磁盘已满'); this.saves += 1; }
  async entries() { return [...this.data.entries()]; }
}

function storage(init = {}) {
  const m = new Map(Object.entries(init));
  return { map: m, read: (k) => (m.has(k) ? m.get(k) : null), write: (k, v) => { m.set(k, v); return true; } };
}

function world(over = {}) {
  const file = over.file || new FakeFile();
  const calls = [];
  const events = [];
  const warnings = [];
  const clock = { t: T0 };
  const answers = over.answers || {};
  const w = {
    file, calls, events, warnings, clock,
    storage: over.storage || storage({ varotoolkit_my_id: 'Ace', varotoolkit_my_platform: 'PSN' }),
  };
  w.store = S.createStatsStore({
    openStore: async () => file,
    invoke: async (cmd, args) => {
      calls.push([cmd, structuredClone(args)]);
      const a = answers[cmd];
      if (a === undefined) throw new Error(`unexpected ${cmd}`);
      return typeof a === 'function' ? a(args) : a;
    },
    listen: over.listen || (async () => () => {}),
    cachedRequest: (_key, loader) => loader(),
    storage: w.storage,
    apiKeys: { ready: async () => {}, effective: () => ('key' in over ? over.key : 'K'), trn: () => 'T' },
    now: () => clock.t,
    dispatch: (name, detail) => events.push([name, detail]),
    warn: (...a) => warnings.push(a.join(' ')),
    later: over.later || (() => {}),
    addWindowListener: over.addWindowListener,
  });
  return w;
}

test('reading rules keep what has the right type and drop records without an identity or time', () => {
  const cases = [
    [{ player: ' A ', platform: 'PC', ts: 1 }, { player: 'A', platform: 'PC', ts: 1, rankScoreKnown: false }],
    [{ player: ' ', platform: 'PC', ts: 1 }, null],
    [{ player: 'A', platform: 'PC', ts: '1' }, null],
    [{ player: 'A', platform: 'PC', ts: Infinity }, null],
    [{ player: 'A', platform: 'PC', ts: 1, rankScore: -1, rankScoreKnown: true }, { player: 'A', platform: 'PC', ts: 1, rankScoreKnown: false }],
    [{ player: 'A', platform: 'PC', ts: 1, rankScore: 0, rankScoreKnown: false }, { player: 'A', platform: 'PC', ts: 1, rankScore: 0, rankScoreKnown: false }],
    [{ player: 'A', platform: 'PC', ts: 1, rankScore: 5, rankScoreKnown: 'yes' }, { player: 'A', platform: 'PC', ts: 1, rankScore: 5, rankScoreKnown: true }],
    [{ player: 'A', platform: 'PC', ts: 1, level: '12', legend: 7, ladderPos: -2, note: 'x' }, { player: 'A', platform: 'PC', ts: 1, rankScoreKnown: false }],
    // Numbers no player has are not kept; the bound itself is.
    [{ player: 'A', platform: 'PC', ts: 1, rankScore: 1e308, rankScoreKnown: true, totalKills: 2 ** 53, level: -1e20, ladderPos: 1e10 },
      { player: 'A', platform: 'PC', ts: 1, rankScoreKnown: false }],
    [{ player: 'A', platform: 'PC', ts: 1, rankScore: S.MAX_FIGURE, totalDamage: S.MAX_FIGURE },
      { player: 'A', platform: 'PC', ts: 1, rankScore: S.MAX_FIGURE, rankScoreKnown: true, totalDamage: S.MAX_FIGURE }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(S.normalizeSnapshot(raw), want, JSON.stringify(raw));
  const st = S.normalizeState({
    recents: ['a@PC', '', 3], favorites: [{ player: 'B', platform: ' PC ', tags: ['x', ' ', 2] }, { player: '', platform: 'PC' }],
    profileCache: { 'a@PC': { data: { global: {} }, fetchedAt: 1, source: 'odd' }, 'b@PC': { data: {}, fetchedAt: 1 } },
    uidMap: { 'a@PC': { uid: '12345', updatedAt: 1, source: 'mozambique' }, 'b@PC': { uid: '1234', updatedAt: 1 }, 'c@PC': { uid: '123456', updatedAt: 'x' } },
  });
  assert.deepEqual(st.recents, ['a@PC']);
  assert.deepEqual(st.favorites, [{ player: 'B', platform: 'PC', note: '', tags: ['x'], addedAt: 0 }]);
  assert.deepEqual(Object.keys(st.profileCache), ['a@PC']);
  assert.equal(st.profileCache['a@PC'].source, undefined);
  assert.deepEqual(st.uidMap, { 'a@PC': { uid: '12345', source: 'mozambique', updatedAt: 1 } });
});

test('a snapshot from a profile: totals from the global block, the top level or the legend trackers', () => {
  const s = S.buildSnapshot(profile(), { player: 'Ace', platform: 'PC' }, 5, 'mozambique');
  assert.deepEqual(Object.keys(s), S.SNAPSHOT_FIELDS.filter((f) => f in s));
  assert.deepEqual(s, {
    player: 'Ace', platform: 'PC', ts: 5, rankName: 'Diamond', rankDiv: 3, rankScore: 13500, rankScoreKnown: true, rankImg: 'd.png',
    level: 300, legend: 'Wraith', totalKills: 100, totalDamage: 5000, totalWins: 40, rankedSeason: 'Season 31', ladderPos: 17, source: 'mozambique',
  });
  const top = S.buildSnapshot({ global: { name: 'x', rank: { rankScore: -4 } }, total: { career_kills: { value: 9 }, career_wins: 2 },
    legends: { selected: { data: [{ name: 'Career Kills', value: 1 }] } } }, { player: 'x', platform: 'PC' }, 1);
  assert.equal(top.totalKills, 9);
  assert.equal(top.totalWins, 2);
  assert.equal(top.rankScore, undefined);
  assert.equal(top.rankScoreKnown, false);
  for (const [p, ok] of [[{ global: { name: ' ' } }, false], [{ global: { uid: 12345 } }, true], [{ global: { uid: '1234' } }, false],
    [{ global: { uid: -3 } }, false], [{ global: { uid: '00000123' } }, true], [{ name: 'x' }, false], [null, false]]) {
    assert.equal(S.isValidProfile(p), ok, JSON.stringify(p));
  }
});

test('merge adds only new keys (player case ignored), sorts by time and keeps the newest 500', () => {
  const snap = (ts, player = 'A') => ({ player, platform: 'PC', ts, rankScoreKnown: false });
  const merged = S.mergeSnapshots([snap(3), snap(1)], [snap(1, 'a'), snap(2), snap(2)]);
  assert.deepEqual(merged.map((s) => s.ts), [1, 2, 3]);
  const many = Array.from({ length: 501 }, (_, i) => snap(i + 1));
  const kept = S.mergeSnapshots([], many);
  assert.equal(kept.length, 500);
  assert.equal(kept[0].ts, 2);
});

test('CSV: byte-order mark, CR LF after every row, formula cells defused, plain numbers left alone', () => {
  const csv = S.snapshotsCsv([
    { player: '=1+2', platform: 'PC', ts: T0, rankScore: 12, level: -5, legend: 'a,"b"', source: '@x', rankName: 'Gold', rankDiv: 2 },
    { player: 'B', platform: 'PC', ts: T0, totalKills: 1e21, rankedSeason: '-5', legend: '+', source: '\tcmd' },
  ], { rankLabel: (n, d) => `${n} ${d}` });
  assert.ok(csv.startsWith('\uFEFF查询时间,玩家,平台,段位,RP,等级,当前传奇,总击杀,总伤害,总胜场,段位赛季,平台排名,数据源\r\n'));
  assert.ok(csv.endsWith('\r\n'));
  const rows = csv.slice(1).split('\r\n');
  assert.equal(rows.length, 4);
  assert.equal(rows[1], `${S.localTimeText(T0)},'=1+2,PC,Gold 2,12,-5,"a,""b""",,,,,,'@x`);
  assert.equal(rows[2], `${S.localTimeText(T0)},B,PC,undefined undefined,,,'+,1000000000000000000000,,,-5,,'\tcmd`);
  assert.match(S.localTimeText(T0), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(S.csvField('-1.5'), '-1.5');
  assert.equal(S.csvField('-1.'), "'-1.");
});

test('guard: two permanent failures pause, transient ones back off 2 h then 6 h, odd fields read as 0', () => {
  const id = 'Ace@PC';
  let g = S.guardAfterFailure(null, id, 'API Key 无效或未授权', T0);
  assert.equal(g.paused, false);
  g = S.guardAfterFailure(g, id, `  核对拼写 ${'x'.repeat(200)} `, T0);
  assert.equal(g.paused, true);
  assert.equal(g.permanentStreak, 2);
  assert.equal(g.pauseReason.length, 141);
  assert.ok(g.pauseReason.endsWith('…') && g.pauseReason.startsWith('核对拼写'));
  assert.equal(S.guardAllows(g, T0 + 100 * HOUR), false);
  assert.equal(S.guardTexts(g).short, '自动快照已暂停：上次查询失败');
  assert.match(S.guardTexts(g).long, /^自动快照已暂停。原因：核对拼写/);
  assert.equal(S.guardTexts({ ...g, pauseReason: '' }).long, '自动快照已暂停。修好「默认 EA ID」，或在战绩页手动查询成功一次，即可恢复自动快照。');
  assert.deepEqual(S.guardTexts({ ...g, paused: false }), { short: '', long: '' });

  let t = S.guardAfterFailure(g, id, 'network down', T0);
  assert.deepEqual([t.paused, t.permanentStreak, t.transientStreak, t.nextAttemptAt, t.pauseReason], [false, 0, 1, T0 + 2 * HOUR, '']);
  t = S.guardAfterFailure(t, id, 'network down', T0 + 3 * HOUR);
  assert.equal(t.nextAttemptAt, T0 + 9 * HOUR);
  t = S.guardAfterFailure(t, id, 'network down', T0 + 10 * HOUR);
  assert.equal(t.nextAttemptAt, T0 + 16 * HOUR);
  assert.equal(S.guardAllows(t, T0 + 15 * HOUR), false);
  assert.equal(S.guardAllows(t, T0 + 16 * HOUR), true);
  // A clock set back leaves a next try far ahead: it counts as 6 h from now.
  const ahead = S.clampGuard({ ...t, nextAttemptAt: T0 + 1000 * HOUR }, T0);
  assert.equal(ahead.nextAttemptAt, T0 + 6 * HOUR);
  assert.equal(S.clampGuard(t, T0 + 15 * HOUR), t);

  assert.equal(S.parseGuard(null, id), null);
  assert.equal(S.parseGuard('{', id), null);
  assert.equal(S.parseGuard('{"paused":true}', id), null);
  assert.deepEqual(S.parseGuard('{"identity":"Other@PC","paused":true,"permanentStreak":5}', id), S.freshGuard(id));
  assert.deepEqual(S.parseGuard(JSON.stringify({ identity: id, paused: 'yes', permanentStreak: 'two', transientStreak: -1, nextAttemptAt: 1.5, lastFailureAt: '9' }), id),
    S.freshGuard(id));
});

test('record lookup: 15-second repeat guard per view, invalid profiles skipped, caches and hints kept in bounds', async () => {
  const w = world();
  const record = w.store.createLookupRecorder();
  const ace = { player: 'Ace', platform: 'PC' };
  const st = await record(profile({ uid: 1000001 }), ace, T0, { source: 'mozambique' });
  assert.equal(st.snapshots.length, 1);
  assert.deepEqual(st.recents, ['Ace@PC']);
  assert.deepEqual(st.uidMap['Ace@PC'], { uid: '1000001', source: 'mozambique', updatedAt: T0 });
  assert.equal(await record(profile(), ace, T0 + 14999, { source: 'mozambique' }), null);
  assert.equal(await w.store.createLookupRecorder()(profile(), ace, T0 + 1, { source: 'tracker_gg' }) !== null, true);
  assert.equal(await record({ global: {} }, { player: 'Bo', platform: 'PC' }, T0), null);
  // Hints come only from the id service and never for a player typed as a number.
  await record(profile({ uid: 2000002 }), { player: '123456', platform: 'PC' }, T0, { source: 'mozambique' });
  await record(profile({ uid: 3000003 }), { player: 'Cy', platform: 'PC' }, T0, { source: 'tracker_gg', updateRecents: false });
  for (const [i, p] of ['D', 'E', 'F'].entries()) {
    w.clock.t = T0 + i + 1;
    await record(profile(), { player: p, platform: 'PC' }, T0 + 20000, { source: 'trn_web' });
  }
  const { state, notice } = await w.store.loadState();
  assert.equal(notice, '');
  assert.deepEqual(Object.keys(state.uidMap), ['Ace@PC']);
  assert.deepEqual(state.recents, ['F@PC', 'E@PC', 'D@PC', '123456@PC', 'Ace@PC']);
  assert.deepEqual(Object.keys(state.profileCache).sort(), ['D@PC', 'E@PC', 'F@PC']);
  assert.equal(state.snapshots.length, 7);
});

test('a paused guard is cleared by a manual lookup of the same identity and published', async () => {
  const w = world();
  w.storage.write(S.GUARD_KEY, JSON.stringify({ ...S.freshGuard('Ace@PSN'), paused: true, permanentStreak: 2 }));
  await w.store.recordLookup({ global: {} }, { player: 'Ace', platform: 'PSN' }, T0, {});
  assert.deepEqual(w.store.readGuard('Ace@PSN'), S.freshGuard('Ace@PSN'));
  assert.deepEqual(w.events, [[S.GUARD_CHANGED_EVENT, S.freshGuard('Ace@PSN')]]);
});

test('the uid map keeps favourites when it trims, then the oldest of the rest', async () => {
  const uidMap = {};
  for (let i = 0; i < 500; i += 1) uidMap[`P${i}@PC`] = { uid: String(10000 + i), source: 'mozambique', updatedAt: i };
  const favorites = [{ player: 'P0', platform: 'PC', note: '', tags: [], addedAt: 1 }];
  const state = { ...S.emptyState(), uidMap, favorites };
  assert.equal(S.updateUidHint(state, { player: 'New', platform: 'PC' }, { global: { uid: 99999 } }, 'mozambique', 1000), true);
  assert.equal(Object.keys(state.uidMap).length, 500);
  assert.ok(state.uidMap['P0@PC'] && !state.uidMap['P1@PC'] && state.uidMap['New@PC']);
  assert.equal(S.updateUidHint(state, { player: 'New', platform: 'PC' }, { global: { uid: 99999 } }, 'mozambique', 2000), false);
});

test('an unreadable store gives the notice and is never saved over; a failed operation does not block the lock', async () => {
  const file = new FakeFile({ snapshots: [{ player: 'A', platform: 'PC', ts: 1 }] });
  const w = world({ file });
  file.failRead = true;
  const loaded = await w.store.loadState();
  assert.deepEqual(loaded, { state: S.emptyState(), notice: '无法读取本机查询记录：磁盘读取失败' });
  await assert.rejects(w.store.recordLookup(profile(), { player: 'A', platform: 'PC' }, 2, {}), /磁盘读取失败/);
  assert.equal(file.saves, 0);
  file.failRead = false;
  file.failSave = true;
  await assert.rejects(w.store.withLock(async () => { throw new Error('x'); }));
  await assert.rejects(w.store.recordLookup(profile(), { player: 'A', platform: 'PC' }, 2, {}), /磁盘已满/);
  file.failSave = false;
  assert.equal((await w.store.withLock(async () => 7)), 7);
});

test('backup: export is the whole file, import checks JSON and merges by the rules', async () => {
  const file = new FakeFile({
    snapshots: [{ player: 'A', platform: 'PC', ts: 1 }], recents: ['A@PC'], other: 1,
    favorites: [{ player: 'A', platform: 'PC', note: 'old', tags: [], addedAt: 5 }],
    uidMap: { 'A@PC': { uid: '11111', updatedAt: 10 } },
  });
  const w = world({ file });
  const text = await w.store.exportBackup();
  assert.equal(JSON.parse(text).other, 1);
  assert.ok(text.includes('\n  "snapshots"'));
  await assert.rejects(w.store.importBackup('{'), { message: '备份文件不是有效的 JSON。' });
  await assert.rejects(w.store.importBackup('[]'), { message: '备份文件结构无效。' });
  const st = await w.store.importBackup(JSON.stringify({
    snapshots: [{ player: 'a', platform: 'PC', ts: 1 }, { player: 'A', platform: 'PC', ts: 0.5 }, { player: '', platform: 'PC', ts: 3 }],
    recents: ['B@PC', 'A@PC'],
    favorites: [{ player: 'A', platform: 'PC', note: 'new', addedAt: 9 }, { player: 'B', platform: 'PC', addedAt: 1 }],
    uidMap: { 'A@PC': { uid: '22222', updatedAt: 9 }, 'B@PC': { uid: '33333', updatedAt: 1 } },
  }));
  assert.deepEqual(st.snapshots.map((s) => s.ts), [0.5, 1]);
  assert.deepEqual(st.recents, ['B@PC', 'A@PC']);
  assert.deepEqual(st.favorites.map((f) => `${f.player}:${f.note}`), ['B:', 'A:new']);
  assert.equal(st.uidMap['A@PC'].uid, '11111');
  assert.equal(st.uidMap['B@PC'].uid, '33333');
});

function autoWorld(playerStats, over = {}) {
  return world({ answers: { player_stats: playerStats }, ...over });
}

test('automatic run: an unchanged result adds nothing, a changed one adds and announces; recents untouched', async () => {
  let score = 13500;
  const w = autoWorld(() => ({ source: 'mozambique', data: profile({ uid: 1000001, rankScore: score }) }));
  await w.store.runAutoSnapshot();
  await w.store.runAutoSnapshot();
  let { state } = await w.store.loadState();
  assert.equal(state.snapshots.length, 1);
  assert.deepEqual(state.recents, []);
  assert.equal(state.uidMap['Ace@PSN'].uid, '1000001');
  assert.deepEqual(w.events, [[S.STATS_UPDATED_EVENT, { ts: T0 }]]);
  assert.equal(w.calls[1][1].uidHint, '1000001');
  assert.deepEqual(Object.keys(w.calls[1][1]), ['key', 'trnKey', 'tavilyKey', 'uidHint', 'player', 'platform']);
  score = 13600;
  w.clock.t += 1000;
  await w.store.runAutoSnapshot();
  ({ state } = await w.store.loadState());
  assert.equal(state.snapshots.length, 2);
});

test('automatic run: nothing without an own id or a key; two permanent failures pause and stop the calls', async () => {
  const none = autoWorld({}, { storage: storage({ varotoolkit_my_id: '  ' }) });
  await none.store.runAutoSnapshot();
  const nokey = autoWorld({}, { key: '' });
  await nokey.store.runAutoSnapshot();
  assert.equal(none.calls.length + nokey.calls.length, 0);

  const w = autoWorld(() => { throw 'API Key 无效或未授权'; });
  await w.store.runAutoSnapshot();
  await w.store.runAutoSnapshot();
  await w.store.runAutoSnapshot();
  assert.equal(w.calls.length, 2);
  const g = w.store.readGuard('Ace@PSN');
  assert.equal(g.paused, true);
  assert.equal(g.pauseReason, 'API Key 无效或未授权');
  assert.ok(w.warnings.at(-1).startsWith('[auto-snapshot] 自动快照已暂停（连续失败，等待手动查询成功后恢复）：'));
  assert.equal(w.events.filter(([n]) => n === S.GUARD_CHANGED_EVENT).length, 2);
  // A manual lookup that succeeds clears it.
  await w.store.recordLookup(profile(), { player: 'Ace', platform: 'PSN' }, T0, { source: 'tracker_gg' });
  assert.equal(w.store.readGuard('Ace@PSN').paused, false);
});

test('automatic run: transient failures wait 2 h, then 6 h; a success clears the guard', async () => {
  let fail = true;
  const w = autoWorld(() => { if (fail) throw new Error('网络通道失败'); return { source: 'tracker_gg', data: profile() }; });
  await w.store.runAutoSnapshot();
  assert.equal(w.store.readGuard('Ace@PSN').nextAttemptAt, T0 + 2 * HOUR);
  assert.ok(w.warnings.at(-1).startsWith('[auto-snapshot] 自动快照未保存，已退避：'));
  w.clock.t = T0 + HOUR;
  await w.store.runAutoSnapshot();
  assert.equal(w.calls.length, 1);
  w.clock.t = T0 + 2 * HOUR;
  await w.store.runAutoSnapshot();
  assert.equal(w.store.readGuard('Ace@PSN').nextAttemptAt, T0 + 8 * HOUR);
  w.clock.t = T0 + 8 * HOUR;
  await w.store.runAutoSnapshot();
  assert.equal(w.store.readGuard('Ace@PSN').nextAttemptAt, T0 + 14 * HOUR);
  assert.equal(w.store.readGuard('Ace@PSN').transientStreak, 3);
  fail = false;
  w.clock.t = T0 + 14 * HOUR;
  await w.store.runAutoSnapshot();
  assert.deepEqual(w.store.readGuard('Ace@PSN'), S.freshGuard('Ace@PSN'));
});

test('automatic run: a next try set far ahead by a clock set back is stored as 6 h from now', async () => {
  const w = autoWorld(() => ({ source: 'tracker_gg', data: profile() }));
  w.storage.write(S.GUARD_KEY, JSON.stringify({ ...S.freshGuard('Ace@PSN'), transientStreak: 2, nextAttemptAt: T0 + 900 * HOUR }));
  await w.store.runAutoSnapshot();
  assert.equal(w.store.readGuard('Ace@PSN').nextAttemptAt, T0 + 6 * HOUR);
  w.clock.t = T0 + 6 * HOUR;
  await w.store.runAutoSnapshot();
  assert.equal(w.calls.length, 1);
});

test('automatic start: subscribes to the tick and runs once later; a failed subscription only warns', async () => {
  const timers = [];
  const ticks = [];
  const w = autoWorld({}, { listen: async (name, cb) => { ticks.push(name); return () => {}; }, later: (fn, ms) => timers.push(ms) });
  await w.store.startAutoSnapshot();
  await w.store.startAutoSnapshot();
  assert.deepEqual([ticks, timers], [['auto-stats-snapshot'], [20000]]);
  const bad = autoWorld({}, { listen: async () => { throw new Error('命令桥不可用'); }, later: (fn, ms) => timers.push(ms) });
  await bad.store.startAutoSnapshot();
  assert.equal(timers.length, 1);
  assert.ok(bad.warnings[0].startsWith('[auto-snapshot] 订阅节拍事件失败'));
});

function cloudWorld(over = {}) {
  const cloud = new Map();
  const file = new FakeFile({
    snapshots: [
      { player: 'A', platform: 'PC', ts: 10, rankScore: 5, level: -1, rankDiv: 1.5 },
      { player: 'B', platform: 'PC', ts: 11 },
      { player: 'A', platform: 'PC', ts: 12 },
      { player: 'A', platform: 'PC', ts: 12.5 },
    ],
  });
  const answers = {
    cloud_identity_hash: (a) => `h-${a.player}-${a.platform}`,
    cos_snapshots_pull: (a) => (over.pull ? over.pull(a) : cloud.get(a.hash) || []),
    cos_snapshots_push: (a) => { cloud.set(a.hash, a.snapshots); return null; },
  };
  const listeners = [];
  const w = world({ file, answers, storage: over.storage, addWindowListener: (n, fn) => listeners.push([n, fn]) });
  return { ...w, cloud, listeners };
}

test('cloud: start pulls every identity and merges; the update event pushes each identity whole', async () => {
  const w = cloudWorld();
  w.cloud.set('h-A-PC', [{ player: 'A', platform: 'PC', ts: 5 }, { player: 'A', platform: 'PC', ts: 10 }]);
  await w.store.startCloudSync();
  assert.deepEqual(w.calls.map(([c, a]) => `${c}:${a.player}`), ['cloud_identity_hash:A', 'cos_snapshots_pull:A', 'cloud_identity_hash:B', 'cos_snapshots_pull:B']);
  const { state } = await w.store.loadState();
  assert.deepEqual(state.snapshots.map((s) => s.ts), [5, 10, 11, 12, 12.5]);
  assert.equal(w.store.cloudSyncState().lastSyncOk, true);
  assert.deepEqual(w.listeners.map(([n]) => n), [S.STATS_UPDATED_EVENT]);
  await w.store.pushAll();
  assert.deepEqual(w.cloud.get('h-A-PC').map((s) => s.ts), [5, 10, 12]);
  // Numbers that are not whole and non-negative go as absent.
  assert.deepEqual(w.cloud.get('h-A-PC')[1], { player: 'A', platform: 'PC', ts: 10, rankScore: 5, rankScoreKnown: true });
});

test('cloud: a failed pull records the failure and the identity is not pushed over its cloud copy', async () => {
  const w = cloudWorld({ pull: (a) => { if (a.player === 'A') throw 'Error: 云端快照数据格式无效：early end'; return []; } });
  await w.store.startCloudSync();
  const st = w.store.cloudSyncState();
  assert.equal(st.lastSyncOk, true); // B's pull came after A's failure.
  await w.store.pushAll();
  assert.equal(w.cloud.has('h-A-PC'), false);
  assert.equal(w.cloud.has('h-B-PC'), true);
  assert.ok(w.warnings.includes('[stats-cloud] 云同步失败： 云端快照数据格式无效：early end'));
});

test('cloud: switched off sends nothing and queues nothing; switching on starts and stores the switch', async () => {
  const w = cloudWorld({ storage: storage({ varotoolkit_cloud_sync: 'off' }) });
  await w.store.startCloudSync();
  await w.store.pushAll();
  assert.equal(w.calls.length, 0);
  assert.equal(w.store.cloudSyncState().enabled, false);
  const st = await w.store.setCloudSyncEnabled(true);
  assert.equal(st.enabled, true);
  assert.equal(w.storage.read(S.CLOUD_SYNC_KEY), 'on');
  assert.ok(w.calls.length > 0);
});

test('cloud: a push arriving during another operation is queued once and pushed after it', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  let first = true;
  const w = cloudWorld({ pull: async () => { if (first) { first = false; await gate; } return []; } });
  const started = w.store.startCloudSync();
  await new Promise((r) => setImmediate(r));
  await w.store.pushAll();
  assert.ok(w.warnings.some((m) => m === '[stats-cloud] 云同步占用中，快照推送已排队待补推：A@PC'));
  assert.equal(w.cloud.size, 0);
  release();
  await started;
  assert.deepEqual([...w.cloud.keys()].sort(), ['h-A-PC', 'h-B-PC']);
});

test('the cloud error text loses a leading Error: and is cut to 300 characters', () => {
  assert.equal(S.syncErrorText(new Error('x')), 'x');
  assert.equal(S.syncErrorText('ERROR: boom'), 'boom');
  assert.equal(S.syncErrorText('y'.repeat(400)).length, 300);
});
