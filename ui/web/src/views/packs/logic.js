// The loot-pack pity counter and estimator: level packs, battle-pass packs, the estimate with its
// notes, the counter operations and the stored state.
export const PITY = 500;
export const UNDO_DEPTH = 20;
export const MILESTONES = [100, 200, 300, 400, 500];
export const STATE_KEY = 'varotoolkit_packs_state_v1';
export const BACKUP_KEY = 'varotoolkit_packs_state_v1.unreadable-backup';

export function clampInt(v, lo, hi) {
  const n = Number(v);
  if (!Number.isFinite(n)) return lo;
  return Math.min(hi, Math.max(lo, Math.floor(n)));
}

const range = (from, to, step) => {
  const out = [];
  for (let l = from; l <= to; l += step) out.push(l);
  return out;
};
export const ROUND1_LEVELS = [...range(2, 20, 1), ...range(22, 300, 2), ...range(305, 500, 5)];
export const PRESTIGE_LEVELS = [...range(10, 100, 10), ...range(104, 200, 8), ...range(204, 300, 6), ...range(304, 400, 4), ...range(402, 500, 2)];

export function roundOf(level) {
  const l = clampInt(level, 1, 2000);
  const n = Math.floor((l - 1) / 500);
  return { round: n + 1, within: l - 500 * n };
}
export function levelPacks(level) {
  const l = clampInt(level, 1, 2000);
  const n = Math.floor((l - 1) / 500);
  const within = l - 500 * n;
  const schedule = n === 0 ? ROUND1_LEVELS : PRESTIGE_LEVELS;
  return (n === 0 ? 0 : 199 + 115 * (n - 1)) + schedule.filter((x) => x <= within).length;
}
export const roundCap = (round) => 199 + 115 * (round - 1);

const PASS_60_EARLY = { max: 60, free: [4, 19, 27, 39, 43, 51, 59], premium: [3, 9, 14, 17, 22, 29, 34, 38, 42, 45, 46, 55, 58] };
const PASS_60_LATE = { max: 60, free: [5, 15, 26, 47, 51, 58], premium: [9, 17, 22, 27, 37, 44, 55] };
const ONE_PASS = [
  [[2, 12, 24, 34, 46], [26, 43, 53, 73, 83, 86, 93]], [[12, 14, 16, 18, 20], [5, 12, 22, 32, 50, 82, 92]],
  [[17, 21, 25, 29, 33], [4, 6, 8, 16, 40, 48, 77]], [[15, 19, 23, 27, 31], [3, 5, 9, 22, 60, 69, 89]],
  [[3, 7, 11, 17, 25, 32, 45], [2, 5, 26, 56, 81, 88, 97]], [[5, 8, 11, 17, 23, 29, 45], [2, 5, 7, 72, 80, 88, 97]],
  [[6, 9, 12, 18, 24, 30, 37, 45], [2, 5, 16, 32, 40, 80, 97]], [[5, 13, 21, 29, 37, 45, 61], [2, 5, 32, 39, 69, 97, 98]],
  [[13, 21, 29, 33, 37, 61, 77], [2, 5, 40, 44, 57, 69, 97, 98]], [[13, 21, 28, 37, 46, 72, 78], [3, 7, 17, 35, 65, 92, 99]],
  [[13, 21, 29, 37, 68, 86, 95], [3, 17, 35, 61, 76, 77, 98]], [[7, 19, 33, 45, 73, 81, 97], [3, 63, 71, 78, 83, 86, 94]],
  [[11, 27, 35, 51, 75, 97], [3, 12, 36, 43, 67, 78, 86, 94]], [[7, 24, 49, 60, 67, 78, 86], [3, 7, 27, 59, 84, 94, 98]],
  [[7, 22, 46, 49, 61, 69, 78, 86], [5, 7, 58, 63, 84, 88, 99]], [[7, 24, 38, 60, 66, 78, 86], [5, 7, 58, 63, 84, 87, 99]],
  [[7, 21, 39, 61, 66, 77, 85], [5, 7, 58, 63, 84, 87, 99]], [[7, 21, 39, 61, 66, 77, 85], [5, 7, 55, 79, 84, 92, 99]],
  [[7, 21, 39, 61, 66, 77, 85], [5, 7, 59, 63, 84, 87, 99]], [[7, 21, 39, 61, 66, 77, 85], [5, 7, 59, 63, 84, 87, 99]],
  [[7, 21, 39, 61, 66, 77, 85], [5, 7, 59, 63, 84, 87, 99]],
];
export const PASSES = [
  ...ONE_PASS.map(([free, premium], i) => ({ key: `s${i + 1}`, label: `第 ${i + 1} 赛季`, max: 110, free, premium })),
  ...range(22, 30, 1).flatMap((n) => ['a', 'b'].map((x, k) => ({ key: `s${n}${x}`, label: `第 ${n} 赛季 · 通行证 ${k + 1}`, ...(n < 24 ? PASS_60_EARLY : PASS_60_LATE) }))),
];
export const passOf = (key) => PASSES.find((p) => p.key === key) ?? null;

export function passPacks(entry) {
  const p = passOf(entry?.key);
  if (!p) return 0;
  const level = clampInt(entry.level, 0, p.max);
  return p.free.filter((l) => l <= level).length + (entry.premium ? p.premium.filter((l) => l <= level).length : 0);
}

export function estimate(est, paused) {
  const level = levelPacks(est.level);
  const pass = est.bpSeasons.reduce((t, e) => t + passPacks(e), 0);
  const bought = Math.max(0, est.bought + 100 * est.pack100 + 20 * est.pack20);
  const prime = Math.max(0, est.prime), other = Math.max(0, est.other);
  const total = level + pass + bought + prime + other;
  const pity = paused ? null : est.shards > 0 ? est.sinceShards : total;
  const remaining = paused ? null : Math.max(0, PITY - pity);
  const { round } = roundOf(est.level);
  const notes = [];
  if (level >= roundCap(round)) notes.push(clampInt(est.level, 1, 2000) === 2000 ? '等级包已达上限（满级共 544 包）' : `等级包已达本轮上限（199+115×${round - 1}）`);
  if (!(est.shards > 0) && !paused && total >= PITY) notes.push('按估算你已越过保底线——若与游戏内体验不符，检查活动包是否被误计入');
  if (est.shards > 0 && est.sinceShards >= PITY) notes.push('上次碎片后计数已满 500——碎片应已出现，若没有请以游戏实际为准');
  return { level, pass, bought, prime, other, total, pity, remaining, round, notes: notes.join('；') };
}

export function roundText(level) {
  const { round, within } = roundOf(level);
  return round === 1 ? '第 1 轮（1–500）' : `第 ${round} 轮 Prestige（轮内第 ${within} 级）`;
}

// ---- counter ----
const stamp = (now) => now.toLocaleString('zh-CN', { hour12: false });
function push(counter, now) {
  return { undoArr: [...counter.undoArr, counter.count].slice(-UNDO_DEPTH), updatedAt: stamp(now) };
}
export function counterAdd(counter, n, paused, now = new Date()) {
  if (paused) return counter;
  return { ...push(counter, now), count: counter.count + n };
}
export function counterSubtract(counter, n, now = new Date()) {
  if (counter.count === 0) return counter;
  return { ...push(counter, now), count: Math.max(0, counter.count - n) };
}
export function counterUndo(counter, now = new Date()) {
  if (!counter.undoArr.length) return counter;
  return { count: counter.undoArr[counter.undoArr.length - 1], undoArr: counter.undoArr.slice(0, -1), updatedAt: stamp(now) };
}
export function counterSet(counter, value, now = new Date()) {
  return { ...push(counter, now), count: value };
}
export function counterCaption(count, paused) {
  if (paused) return '保底累计已暂停';
  const r = PITY - count;
  return r > 0 ? `距保底 ${PITY} 包还差 ${r}` : '已达保底线——下一包内必得碎片（若官方未再调整规则）';
}

export function defaultState() {
  return {
    mode: 'estimator', modeVersion: 2, counter: { count: 0, undoArr: [], updatedAt: '' }, mythicPaused: false,
    estimator: { level: 1, bought: 0, pack100: 0, pack20: 0, prime: 0, other: 0, shards: 0, sinceShards: 0, bpSeasons: [] },
    levelSetByUser: false,
  };
}
const FIELDS = { bought: 1000000, pack100: 1000000, pack20: 1000000, prime: 1000000, other: 1000000, shards: 1000, sinceShards: 1000000 };
export { FIELDS };

// Reads the stored state; a value that does not parse is kept under a backup key (never dropped
// silently) and the defaults are used.
export function readState(storage) {
  const state = defaultState();
  const raw = storage.read(STATE_KEY);
  if (raw === null) return state;
  let doc;
  try {
    doc = JSON.parse(raw);
  } catch {
    doc = undefined;
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) {
    storage.write(BACKUP_KEY, raw);
    console.warn(`[packs] 已保存的开箱状态无法读取，原值已另存到 ${BACKUP_KEY}`);
    return state;
  }
  if (doc.modeVersion === 2 && (doc.mode === 'estimator' || doc.mode === 'counter')) state.mode = doc.mode;
  const c = doc.counter;
  if (c && typeof c === 'object') {
    if (typeof c.count === 'number' && Number.isFinite(c.count) && c.count >= 0) state.counter.count = Math.floor(c.count);
    if (Array.isArray(c.undoArr)) state.counter.undoArr = c.undoArr.filter((x) => typeof x === 'number' && Number.isFinite(x) && x >= 0).slice(-UNDO_DEPTH);
    if (typeof c.updatedAt === 'string') state.counter.updatedAt = c.updatedAt;
  }
  state.mythicPaused = doc.mythicPaused === true;
  const e = doc.estimator;
  if (e && typeof e === 'object') {
    state.estimator.level = clampInt(e.level, 1, 2000);
    for (const [k, hi] of Object.entries(FIELDS)) state.estimator[k] = clampInt(e[k], 0, hi);
    if (Array.isArray(e.bpSeasons)) {
      state.estimator.bpSeasons = e.bpSeasons.filter((x) => x && typeof x.key === 'string')
        .map((x) => ({ key: x.key, level: clampInt(x.level, 0, passOf(x.key)?.max ?? 110), premium: x.premium === true }));
    }
  }
  state.levelSetByUser = doc.levelSetByUser === true;
  return state;
}

// The account level of the newest statistics snapshot that has one.
export function snapshotLevel(snapshots) {
  let best = null;
  for (const s of Array.isArray(snapshots) ? snapshots : []) {
    const level = Number(s?.level);
    if (!Number.isFinite(level) || level < 1 || !Number.isFinite(Number(s?.ts))) continue;
    if (!best || Number(s.ts) > Number(best.ts)) best = { ts: Number(s.ts), level };
  }
  return best ? Math.min(2000, Math.floor(best.level)) : null;
}
