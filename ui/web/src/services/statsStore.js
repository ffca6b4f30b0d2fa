// What the statistics features remember on this machine: the snapshots of every successful lookup,
// the recent lookups, a small profile cache, the favourites and the numeric-id hints, all in the
// shell's store file "stats.json". Beside it run the automatic snapshot of the user's own player and
// the mirror of each player's snapshots in the maker's cloud store.
//
// Everything that touches the page (store file, commands, local storage, events, clock) comes in
// through `createStatsStore(deps)`, so the rules below run the same in the page and under Node's
// test runner; the page uses the instance built from the real services (the named exports).
import { invoke as shellInvoke, listen as shellListen, store as shellStore } from '../shell/index.js';
import { cachedRequest as sharedCachedRequest } from './cachedRequest.js';
import { errorText } from './errorText.js';
import { safeLocalStorage } from './safeLocalStorage.js';
import { statsApiKey } from './statsApiKey.js';

export const STATS_FILE = 'stats.json';
export const MAX_SNAPSHOTS = 500;
export const MAX_RECENTS = 10;
export const MAX_PROFILE_CACHE = 3;
export const MAX_UID_HINTS = 500;
export const RECORD_THROTTLE_MS = 15000;

export const MY_ID_KEY = 'varotoolkit_my_id';
export const MY_PLATFORM_KEY = 'varotoolkit_my_platform';
export const GUARD_KEY = 'varotoolkit_snapshot_guard';
export const CLOUD_SYNC_KEY = 'varotoolkit_cloud_sync';
export const STATS_UPDATED_EVENT = 'varo-stats-updated';
export const GUARD_CHANGED_EVENT = 'varo-snapshot-guard-changed';
export const CLOUD_SYNC_EVENT = 'varo-cloud-sync-updated';
export const TICK_EVENT = 'auto-stats-snapshot';

export const PLATFORMS = ['PC', 'PSN', 'Xbox'];
export const SOURCES = ['mozambique', 'tracker_gg', 'trn_web'];

export const SNAPSHOT_FIELDS = [
  'player', 'platform', 'ts', 'rankName', 'rankDiv', 'rankScore', 'rankScoreKnown', 'rankImg', 'level', 'legend',
  'totalKills', 'totalDamage', 'totalWins', 'rankedSeason', 'ladderPos', 'source',
];
const TEXT_FIELDS = ['rankName', 'rankImg', 'legend', 'rankedSeason', 'source'];
const NUMBER_FIELDS = ['rankDiv', 'level', 'totalKills', 'totalDamage', 'totalWins'];
// The figures an automatic run compares with the newest stored snapshot.
const FIGURES = ['rankName', 'rankDiv', 'rankScore', 'rankImg', 'level', 'legend', 'totalKills', 'totalDamage', 'totalWins',
  'rankedSeason', 'ladderPos'];
// Sent to the cloud only as whole numbers of their own range; anything else goes as absent.
const CLOUD_NUMBERS = ['rankDiv', 'rankScore', 'level', 'totalKills', 'totalDamage', 'totalWins', 'ladderPos'];

const UID_TEXT = /^\d{5,20}$/;
const PLAIN_NUMBER = /^-?\d+(\.\d+)?$/;
const HOUR_MS = 3600 * 1000;
const FIRST_BACKOFF_MS = 2 * HOUR_MS;
const LATER_BACKOFF_MS = 6 * HOUR_MS;
const PAUSE_REASON_CHARS = 140;
const SYNC_ERROR_CHARS = 300;
const DRAIN_PASSES = 3;
// Failures that another try cannot mend: the player name, the id or the key is wrong.
const PERMANENT_MARKS = ['核对拼写', 'invalid UID', 'API Key 无效或未授权', '未设置 API Key'];

// ---- pure rules ----

export function identityKey(player, platform) {
  return `${player}@${platform}`;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// No figure of a player comes near a billion (career damage stays far below); a larger number from an
// answer or a stored file is a fault, kept out of the store and of the layout alike.
export const MAX_FIGURE = 999999999;
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isFigure = (v) => isFiniteNumber(v) && Math.abs(v) <= MAX_FIGURE;
const nonBlank = (v) => typeof v === 'string' && v.trim() !== '';

export function emptyState() {
  return { snapshots: [], recents: [], profileCache: {}, favorites: [], uidMap: {} };
}

// A numeric account id in either form the services give it, as text; undefined otherwise.
export function uidOf(value) {
  if (typeof value === 'number' && Number.isSafeInteger(value) && value > 0) return String(value);
  if (typeof value === 'string' && UID_TEXT.test(value)) return value;
  return undefined;
}

export function isValidProfile(profile) {
  if (!isObject(profile) || !isObject(profile.global)) return false;
  return nonBlank(profile.global.name) || uidOf(profile.global.uid) !== undefined;
}

// One stored or imported snapshot by the reading rules; null when it cannot be kept.
export function normalizeSnapshot(raw) {
  if (!isObject(raw) || !nonBlank(raw.player) || !nonBlank(raw.platform) || !isFiniteNumber(raw.ts)) return null;
  const out = { player: raw.player.trim(), platform: raw.platform.trim(), ts: raw.ts };
  for (const f of TEXT_FIELDS) if (typeof raw[f] === 'string') out[f] = raw[f];
  for (const f of NUMBER_FIELDS) if (isFigure(raw[f])) out[f] = raw[f];
  const hasScore = isFigure(raw.rankScore) && raw.rankScore >= 0;
  if (hasScore) out.rankScore = raw.rankScore;
  out.rankScoreKnown = typeof raw.rankScoreKnown === 'boolean' ? raw.rankScoreKnown && hasScore : hasScore;
  if (isFigure(raw.ladderPos) && raw.ladderPos >= 0) out.ladderPos = raw.ladderPos;
  return ordered(out);
}

function ordered(s) {
  const out = {};
  for (const f of SNAPSHOT_FIELDS) if (s[f] !== undefined) out[f] = s[f];
  return out;
}

function normalizeFavorite(raw) {
  if (!isObject(raw) || !nonBlank(raw.player) || !nonBlank(raw.platform)) return null;
  return {
    player: raw.player.trim(),
    platform: raw.platform.trim(),
    note: typeof raw.note === 'string' ? raw.note : '',
    tags: Array.isArray(raw.tags) ? raw.tags.filter(nonBlank) : [],
    addedAt: isFiniteNumber(raw.addedAt) ? raw.addedAt : 0,
  };
}

const sourceOf = (v) => (SOURCES.includes(v) ? v : undefined);

export function normalizeState(raw) {
  const r = isObject(raw) ? raw : {};
  const state = emptyState();
  if (Array.isArray(r.snapshots)) state.snapshots = r.snapshots.map(normalizeSnapshot).filter(Boolean);
  if (Array.isArray(r.recents)) state.recents = r.recents.filter((k) => typeof k === 'string' && k !== '');
  if (isObject(r.profileCache)) {
    for (const [k, e] of Object.entries(r.profileCache)) {
      if (isObject(e) && isObject(e.data) && isObject(e.data.global) && isFiniteNumber(e.fetchedAt)) {
        const entry = { data: e.data, fetchedAt: e.fetchedAt };
        const source = sourceOf(e.source);
        if (source) entry.source = source;
        state.profileCache[k] = entry;
      }
    }
  }
  if (Array.isArray(r.favorites)) state.favorites = r.favorites.map(normalizeFavorite).filter(Boolean);
  if (isObject(r.uidMap)) {
    for (const [k, h] of Object.entries(r.uidMap)) {
      if (isObject(h) && typeof h.uid === 'string' && UID_TEXT.test(h.uid) && isFiniteNumber(h.updatedAt)) {
        const source = sourceOf(h.source);
        state.uidMap[k] = source ? { uid: h.uid, source, updatedAt: h.updatedAt } : { uid: h.uid, updatedAt: h.updatedAt };
      }
    }
  }
  return state;
}

// A total is a number or an object carrying the number as `value`.
function totalOf(v) {
  if (isFigure(v)) return v;
  if (isObject(v) && isFigure(v.value)) return v.value;
  return undefined;
}

function trackerOf(profile, names) {
  const data = profile.legends && profile.legends.selected && profile.legends.selected.data;
  if (!Array.isArray(data)) return undefined;
  const hit = data.find((t) => isObject(t) && names.includes(t.name));
  return hit ? totalOf(hit.value) : undefined;
}

export function buildSnapshot(profile, identity, time, source) {
  const p = isObject(profile) ? profile : {};
  const global = isObject(p.global) ? p.global : {};
  const rank = isObject(global.rank) ? global.rank : {};
  const gTotal = isObject(global.total) ? global.total : {};
  const pTotal = isObject(p.total) ? p.total : {};
  const s = { player: identity.player, platform: identity.platform, ts: time };
  for (const f of ['rankName', 'rankImg', 'rankedSeason']) if (typeof rank[f] === 'string') s[f] = rank[f];
  if (isFigure(rank.rankDiv)) s.rankDiv = rank.rankDiv;
  if (isFigure(rank.rankScore) && rank.rankScore >= 0) s.rankScore = rank.rankScore;
  s.rankScoreKnown = s.rankScore !== undefined;
  if (isFigure(global.level)) s.level = global.level;
  const legend = p.legends && p.legends.selected && p.legends.selected.LegendName;
  if (typeof legend === 'string') s.legend = legend;
  const first = (...vals) => vals.find((v) => v !== undefined);
  const kills = first(totalOf(gTotal.kills), totalOf(pTotal.career_kills), trackerOf(p, ['Kills', 'Career Kills']));
  const damage = first(totalOf(gTotal.damage), totalOf(pTotal.damage), trackerOf(p, ['Damage']));
  const wins = first(totalOf(gTotal.wins), totalOf(pTotal.career_wins), trackerOf(p, ['Wins']));
  if (kills !== undefined) s.totalKills = kills;
  if (damage !== undefined) s.totalDamage = damage;
  if (wins !== undefined) s.totalWins = wins;
  if (isFigure(rank.ladderPosPlatform) && rank.ladderPosPlatform >= 0) s.ladderPos = rank.ladderPosPlatform;
  if (typeof source === 'string') s.source = source;
  return ordered(s);
}

export function sameFigures(a, b) {
  return FIGURES.every((f) => a[f] === b[f]);
}

export function snapshotMergeKey(s) {
  return `${String(s.player).toLowerCase()}@${s.platform}@${s.ts}`;
}

// Incoming snapshots with a merge key not yet present are added; the result runs oldest first and
// keeps the newest MAX_SNAPSHOTS.
export function mergeSnapshots(current, incoming) {
  const seen = new Set(current.map(snapshotMergeKey));
  const out = current.slice();
  for (const s of incoming) {
    const key = snapshotMergeKey(s);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(s);
  }
  out.sort((a, b) => a.ts - b.ts);
  return out.slice(-MAX_SNAPSHOTS);
}

export function updateProfileCache(cache, key, profile, source, now) {
  const others = Object.entries(cache)
    .filter(([k]) => k !== key)
    .sort((a, b) => b[1].fetchedAt - a[1].fetchedAt)
    .slice(0, MAX_PROFILE_CACHE - 1);
  const out = Object.fromEntries(others);
  out[key] = { data: profile, fetchedAt: now, source };
  return out;
}

// Keeps at most MAX_UID_HINTS: the oldest hints of players who are not favourites go first.
function trimUidMap(uidMap, favorites) {
  const keys = Object.keys(uidMap);
  if (keys.length <= MAX_UID_HINTS) return uidMap;
  const fav = new Set(favorites.map((f) => identityKey(f.player, f.platform)));
  const byAge = keys.sort((a, b) => uidMap[a].updatedAt - uidMap[b].updatedAt);
  const drop = new Set();
  let excess = keys.length - MAX_UID_HINTS;
  for (const k of byAge) if (excess > 0 && !fav.has(k)) { drop.add(k); excess -= 1; }
  for (const k of byAge) if (excess > 0 && !drop.has(k)) { drop.add(k); excess -= 1; }
  return Object.fromEntries(Object.entries(uidMap).filter(([k]) => !drop.has(k)));
}

// Records the numeric id a lookup gave (only the id service's own answer is trusted for it); the
// state changes in place. True when the stored id or its source changed.
export function updateUidHint(state, identity, profile, source, time) {
  if (source !== 'mozambique' || UID_TEXT.test(identity.player)) return false;
  const uid = isObject(profile) && isObject(profile.global) ? uidOf(profile.global.uid) : undefined;
  if (!uid) return false;
  const key = identityKey(identity.player, identity.platform);
  const before = state.uidMap[key];
  state.uidMap = trimUidMap({ ...state.uidMap, [key]: { uid, source, updatedAt: time } }, state.favorites);
  return !before || before.uid !== uid || before.source !== source;
}

function capped(state) {
  const cache = Object.entries(state.profileCache)
    .sort((a, b) => b[1].fetchedAt - a[1].fetchedAt)
    .slice(0, MAX_PROFILE_CACHE);
  return {
    snapshots: state.snapshots.slice(-MAX_SNAPSHOTS),
    recents: state.recents.slice(0, MAX_RECENTS),
    profileCache: Object.fromEntries(cache),
    favorites: state.favorites,
    uidMap: trimUidMap(state.uidMap, state.favorites),
  };
}

// ---- CSV ----

function plainDecimal(n) {
  const t = String(n);
  if (!/e/i.test(t)) return t;
  return n.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 20 });
}

// A spreadsheet runs a cell that starts like a formula; such a cell gets a leading apostrophe
// unless it is a plain number. A leading tab or CR is treated the same way.
export function csvField(value) {
  let t = value === undefined || value === null ? '' : typeof value === 'number' ? plainDecimal(value) : String(value);
  if (/^[=+@\-\t\r]/.test(t) && !PLAIN_NUMBER.test(t)) t = `'${t}`;
  if (/[",\r\n]/.test(t)) t = `"${t.replace(/"/g, '""')}"`;
  return t;
}

export const CSV_COLUMNS = ['查询时间', '玩家', '平台', '段位', 'RP', '等级', '当前传奇', '总击杀', '总伤害', '总胜场', '段位赛季', '平台排名', '数据源'];

export function localTimeText(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// `rankLabel(rankName, rankDiv)` gives the rank column (the reference data's label rule); without
// one the stored rank name is written.
export function snapshotsCsv(snapshots, { rankLabel } = {}) {
  const label = rankLabel || ((name) => (typeof name === 'string' ? name : ''));
  const rows = [CSV_COLUMNS];
  for (const s of snapshots) {
    rows.push([
      localTimeText(s.ts), s.player, s.platform, label(s.rankName, s.rankDiv), s.rankScore, s.level, s.legend,
      s.totalKills, s.totalDamage, s.totalWins, s.rankedSeason, s.ladderPos, s.source,
    ]);
  }
  return '\uFEFF' + rows.map((r) => r.map(csvField).join(',') + '\r\n').join('');
}

// ---- snapshot guard ----

const count = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : 0);

export function freshGuard(identity) {
  return { identity, paused: false, pauseReason: '', permanentStreak: 0, transientStreak: 0, nextAttemptAt: 0, lastFailureAt: 0 };
}

// The guard of one identity from its stored text: null when there is none; a guard kept for another
// identity reads as a fresh one.
export function parseGuard(text, identity) {
  if (typeof text !== 'string') return null;
  let raw;
  try { raw = JSON.parse(text); } catch { return null; }
  if (!isObject(raw) || !nonBlank(raw.identity)) return null;
  if (raw.identity !== identity) return freshGuard(identity);
  return {
    identity,
    paused: raw.paused === true,
    pauseReason: typeof raw.pauseReason === 'string' ? raw.pauseReason : '',
    permanentStreak: count(raw.permanentStreak),
    transientStreak: count(raw.transientStreak),
    nextAttemptAt: count(raw.nextAttemptAt),
    lastFailureAt: count(raw.lastFailureAt),
  };
}

export function isPermanentFailure(message) {
  return PERMANENT_MARKS.some((m) => message.includes(m));
}

export function guardAfterFailure(guard, identity, message, now) {
  const g = guard || freshGuard(identity);
  if (isPermanentFailure(message)) {
    const permanentStreak = g.permanentStreak + 1;
    const reason = message.trim();
    return {
      identity,
      paused: permanentStreak >= 2,
      pauseReason: reason.length > PAUSE_REASON_CHARS ? `${reason.slice(0, PAUSE_REASON_CHARS)}…` : reason,
      permanentStreak,
      transientStreak: 0,
      nextAttemptAt: 0,
      lastFailureAt: now,
    };
  }
  const transientStreak = g.transientStreak + 1;
  return {
    identity,
    paused: false,
    pauseReason: '',
    permanentStreak: 0,
    transientStreak,
    nextAttemptAt: now + (transientStreak >= 2 ? LATER_BACKOFF_MS : FIRST_BACKOFF_MS),
    lastFailureAt: now,
  };
}

// A next try further ahead than the longest back-off means the clock was set back: it counts as
// that back-off from now (and is stored so, or it would stay ahead for ever).
export function clampGuard(guard, now) {
  if (!guard || guard.nextAttemptAt <= now + LATER_BACKOFF_MS) return guard;
  return { ...guard, nextAttemptAt: now + LATER_BACKOFF_MS };
}

// Whether an automatic run may try now.
export function guardAllows(guard, now) {
  if (!guard) return true;
  return !guard.paused && now >= guard.nextAttemptAt;
}

export function guardTexts(guard) {
  if (!guard || !guard.paused) return { short: '', long: '' };
  const reason = guard.pauseReason ? `原因：${guard.pauseReason}。` : '';
  return {
    short: '自动快照已暂停：上次查询失败',
    long: `自动快照已暂停。${reason}修好「默认 EA ID」，或在战绩页手动查询成功一次，即可恢复自动快照。`,
  };
}

// ---- cloud sync helpers ----

export function syncErrorText(err) {
  const text = err instanceof Error ? err.message || String(err) : typeof err === 'string' ? err : errorText(err);
  return text.replace(/^\s*error:\s*/i, '').slice(0, SYNC_ERROR_CHARS);
}

// The snapshot as the cloud command takes it: numbers that are not whole and non-negative go as absent.
export function cloudRecord(s) {
  const out = {};
  for (const f of SNAPSHOT_FIELDS) {
    const v = s[f];
    if (v === undefined || v === null) continue;
    if (CLOUD_NUMBERS.includes(f) && !(Number.isSafeInteger(v) && v >= 0)) continue;
    out[f] = v;
  }
  return out;
}

export function identitiesOf(snapshots) {
  const seen = new Set();
  const out = [];
  for (const s of snapshots) {
    const key = identityKey(s.player, s.platform);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ player: s.player, platform: s.platform });
  }
  return out;
}

function ownPlatform(stored) {
  return PLATFORMS.includes(stored) ? stored : 'PC';
}

// ---- the store ----

export function createStatsStore(deps) {
  const {
    openStore, invoke, listen, cachedRequest, storage, apiKeys,
    now = () => Date.now(),
    dispatch = () => {},
    warn = () => {},
    later = (fn, ms) => setTimeout(fn, ms),
  } = deps;

  let handle = null;
  function file() {
    if (!handle) {
      handle = openStore(STATS_FILE).catch((e) => {
        handle = null;
        throw e;
      });
    }
    return handle;
  }

  // Throws when the file cannot be read: a read-modify-write must never save over records it could
  // not read.
  async function readState() {
    const s = await file();
    const raw = {};
    for (const key of ['snapshots', 'recents', 'profileCache', 'favorites', 'uidMap']) raw[key] = await s.get(key);
    return normalizeState(raw);
  }

  async function loadState() {
    try {
      return { state: await readState(), notice: '' };
    } catch (e) {
      return { state: emptyState(), notice: `无法读取本机查询记录：${errorText(e)}` };
    }
  }

  async function saveState(state) {
    const s = await file();
    const c = capped(state);
    for (const key of ['snapshots', 'recents', 'profileCache', 'favorites', 'uidMap']) await s.set(key, c[key]);
    await s.save();
    return c;
  }

  let chain = Promise.resolve();
  function withLock(operation) {
    const run = chain.then(() => operation());
    chain = run.catch(() => {});
    return run;
  }

  // ---- guard ----
  function readGuard(identity) {
    return parseGuard(storage.read(GUARD_KEY), identity);
  }
  function storeGuard(guard) {
    storage.write(GUARD_KEY, JSON.stringify(guard));
    dispatch(GUARD_CHANGED_EVENT, { ...guard });
  }
  function clearGuard(identity) {
    const g = readGuard(identity);
    if (g && (g.paused || g.permanentStreak > 0 || g.transientStreak > 0)) storeGuard(freshGuard(identity));
  }

  // ---- lookups ----
  async function recordLookup(profile, identity, time, options = {}, throttle = null) {
    const { source, updateRecents = true } = options;
    const key = identityKey(identity.player, identity.platform);
    clearGuard(key);
    if (throttle) {
      const last = throttle.get(key);
      if (last !== undefined && time - last < RECORD_THROTTLE_MS) return null;
    }
    if (!isValidProfile(profile)) return null;
    if (throttle) throttle.set(key, time);
    return withLock(async () => {
      const state = await readState();
      state.snapshots = [...state.snapshots, buildSnapshot(profile, identity, time, source)].slice(-MAX_SNAPSHOTS);
      if (updateRecents) state.recents = [key, ...state.recents.filter((k) => k !== key)].slice(0, MAX_RECENTS);
      state.profileCache = updateProfileCache(state.profileCache, key, profile, source, now());
      updateUidHint(state, identity, profile, source, time);
      return saveState(state);
    });
  }

  // Each view keeps its own recorder: the 15-second repeat guard is per view.
  function createLookupRecorder() {
    const throttle = new Map();
    return (profile, identity, time, options) => recordLookup(profile, identity, time, options, throttle);
  }

  // The numeric-id map as the own-id lookup at start uses it.
  const idMap = {
    async known(key) {
      const { state } = await loadState();
      const hint = state.uidMap[key];
      return hint ? hint.uid : undefined;
    },
    record(key, uid, { source, at }) {
      const at1 = key.lastIndexOf('@');
      const identity = { player: key.slice(0, at1), platform: key.slice(at1 + 1) };
      return withLock(async () => {
        const state = await readState();
        if (updateUidHint(state, identity, { global: { uid } }, source, at)) await saveState(state);
      });
    },
  };

  // ---- backup ----
  async function exportBackup() {
    const s = await file();
    const entries = await s.entries();
    return JSON.stringify(Object.fromEntries(entries), null, 2);
  }

  async function importBackup(text) {
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new Error('备份文件不是有效的 JSON。');
    }
    if (!isObject(parsed)) throw new Error('备份文件结构无效。');
    const incoming = normalizeState(parsed);
    return withLock(async () => {
      const state = await readState();
      const favorites = new Map(state.favorites.map((f) => [identityKey(f.player, f.platform), f]));
      for (const f of incoming.favorites) favorites.set(identityKey(f.player, f.platform), f);
      const uidMap = { ...state.uidMap };
      for (const [k, h] of Object.entries(incoming.uidMap)) if (!uidMap[k] || h.updatedAt > uidMap[k].updatedAt) uidMap[k] = h;
      const merged = {
        snapshots: mergeSnapshots(state.snapshots, incoming.snapshots),
        recents: [...new Set([...incoming.recents, ...state.recents])].slice(0, MAX_RECENTS),
        profileCache: { ...state.profileCache, ...incoming.profileCache },
        favorites: [...favorites.values()].sort((a, b) => a.addedAt - b.addedAt),
        uidMap,
      };
      return saveState(merged);
    });
  }

  // ---- automatic snapshot ----
  let autoStarted = false;
  let autoRunning = false;

  async function lookupOwn(player, platform, uidHint) {
    const args = { key: apiKeys.effective(), trnKey: apiKeys.trn(), tavilyKey: '' };
    if (uidHint) args.uidHint = uidHint;
    args.player = player;
    args.platform = platform;
    return cachedRequest(`stats:${platform}:${player}`, () => invoke('player_stats', args), { ttlMs: 300000 });
  }

  async function runAutoSnapshot() {
    if (autoRunning) return;
    autoRunning = true;
    try {
      const player = (storage.read(MY_ID_KEY) || '').trim();
      if (!player) return;
      await apiKeys.ready();
      if (!apiKeys.effective()) return;
      const platform = ownPlatform(storage.read(MY_PLATFORM_KEY));
      const identity = { player, platform };
      const key = identityKey(player, platform);
      const stored = readGuard(key);
      const guard = clampGuard(stored, now());
      if (guard !== stored) storeGuard(guard);
      if (!guardAllows(guard, now())) return;
      try {
        const { state } = await loadState();
        const hint = state.uidMap[key];
        const result = await lookupOwn(player, platform, hint && hint.uid);
        const profile = result && result.data;
        if (!isValidProfile(profile)) return;
        const source = result.source;
        await withLock(async () => {
          const fresh = await readState();
          const ts = now();
          const hintChanged = updateUidHint(fresh, identity, profile, source, ts);
          const snap = buildSnapshot(profile, identity, ts, source);
          const newest = [...fresh.snapshots].reverse().find((s) => identityKey(s.player, s.platform) === key);
          if (newest && sameFigures(newest, snap)) {
            if (hintChanged) await saveState(fresh);
            return;
          }
          fresh.snapshots = [...fresh.snapshots, snap].slice(-MAX_SNAPSHOTS);
          fresh.profileCache = updateProfileCache(fresh.profileCache, key, profile, source, ts);
          await saveState(fresh);
          dispatch(STATS_UPDATED_EVENT, { ts });
        });
        clearGuard(key);
      } catch (e) {
        const message = e instanceof Error ? e.message || String(e) : String(e);
        const guard = guardAfterFailure(readGuard(key), key, message, now());
        storeGuard(guard);
        if (guard.paused) warn('[auto-snapshot] 自动快照已暂停（连续失败，等待手动查询成功后恢复）：', message);
        else warn('[auto-snapshot] 自动快照未保存，已退避：', message);
      }
    } finally {
      autoRunning = false;
    }
  }

  async function startAutoSnapshot() {
    if (autoStarted) return;
    autoStarted = true;
    try {
      await listen(TICK_EVENT, () => { runAutoSnapshot(); });
    } catch (e) {
      warn('[auto-snapshot] 订阅节拍事件失败（不在桌面窗口外壳中运行时可忽略）：', e);
      return;
    }
    later(() => { runAutoSnapshot(); }, 20000);
  }

  // ---- cloud sync ----
  // The switch is read on first use, not when the module loads.
  const cloud = { enabled: null, lastSyncAt: null, lastSyncOk: false, lastSyncError: null };
  const enabled = () => {
    if (cloud.enabled === null) cloud.enabled = storage.read(CLOUD_SYNC_KEY) !== 'off';
    return cloud.enabled;
  };
  let cloudStarted = false;
  let busy = false;
  let pending = false;
  let draining = false;
  // A push replaces the whole cloud copy, so an identity is pushed only after its cloud copy was
  // read and merged here in this session.
  const pulled = new Set();

  function cloudSyncState() {
    enabled();
    return { ...cloud };
  }
  function recordSuccess() {
    Object.assign(cloud, { lastSyncAt: now(), lastSyncOk: true, lastSyncError: null });
    dispatch(CLOUD_SYNC_EVENT, cloudSyncState());
  }
  function recordFailure(e) {
    Object.assign(cloud, { lastSyncAt: now(), lastSyncOk: false, lastSyncError: syncErrorText(e) });
    warn('[stats-cloud] 云同步失败：', cloud.lastSyncError);
    dispatch(CLOUD_SYNC_EVENT, cloudSyncState());
  }

  async function hashOf(identity) {
    return invoke('cloud_identity_hash', { player: identity.player, platform: identity.platform });
  }

  // Reads one identity's cloud copy and merges it in; throws on failure.
  async function pullMerge(identity) {
    const hash = await hashOf(identity);
    const list = await invoke('cos_snapshots_pull', { hash, player: identity.player, platform: identity.platform });
    const incoming = (Array.isArray(list) ? list : []).map(normalizeSnapshot).filter(Boolean);
    if (incoming.length > 0) {
      await withLock(async () => {
        const state = await readState();
        const merged = mergeSnapshots(state.snapshots, incoming);
        const before = new Set(state.snapshots.map(snapshotMergeKey));
        if (merged.some((s) => !before.has(snapshotMergeKey(s)))) {
          state.snapshots = merged;
          await saveState(state);
        }
      });
    }
    pulled.add(identityKey(identity.player, identity.platform));
    return hash;
  }

  async function pullOne(identity) {
    if (!enabled() || busy) return;
    busy = true;
    try {
      await pullMerge(identity);
      recordSuccess();
    } catch (e) {
      recordFailure(e);
    } finally {
      busy = false;
    }
    await afterOperation();
  }

  async function pushOne(identity) {
    if (!enabled()) return;
    if (busy) {
      pending = true;
      warn(`[stats-cloud] 云同步占用中，快照推送已排队待补推：${identityKey(identity.player, identity.platform)}`);
      return;
    }
    busy = true;
    try {
      const key = identityKey(identity.player, identity.platform);
      let hash = null;
      if (!pulled.has(key)) hash = await pullMerge(identity);
      const { state } = await loadState();
      // The store takes whole, positive, distinct times only; one record it would refuse must not
      // keep the rest of the identity out of the cloud.
      const times = new Set();
      const mine = state.snapshots.filter((s) => {
        if (identityKey(s.player, s.platform) !== key || !Number.isSafeInteger(s.ts) || s.ts <= 0 || times.has(s.ts)) return false;
        times.add(s.ts);
        return true;
      });
      if (mine.length > 0) {
        if (!hash) hash = await hashOf(identity);
        await invoke('cos_snapshots_push', { hash, player: identity.player, platform: identity.platform, snapshots: mine.map(cloudRecord) });
        recordSuccess();
      }
    } catch (e) {
      recordFailure(e);
    } finally {
      busy = false;
    }
    await afterOperation();
  }

  async function pushAll() {
    const { state } = await loadState();
    for (const identity of identitiesOf(state.snapshots)) await pushOne(identity);
  }

  async function pullAll() {
    const { state } = await loadState();
    for (const identity of identitiesOf(state.snapshots)) await pullOne(identity);
  }

  async function afterOperation() {
    if (!pending || draining) return;
    draining = true;
    try {
      for (let pass = 0; pass < DRAIN_PASSES && pending; pass += 1) {
        pending = false;
        await pushAll();
      }
      if (pending) warn('[stats-cloud] 补推超过 3 轮仍未消化，等待下一事件再试');
    } finally {
      draining = false;
    }
  }

  function onStatsUpdated() {
    if (enabled()) pushAll();
  }

  async function startCloudSync() {
    if (!enabled()) return;
    if (!cloudStarted) {
      cloudStarted = true;
      if (deps.addWindowListener) deps.addWindowListener(STATS_UPDATED_EVENT, onStatsUpdated);
    }
    await pullAll();
  }

  async function setCloudSyncEnabled(flag) {
    cloud.enabled = !!flag;
    storage.write(CLOUD_SYNC_KEY, cloud.enabled ? 'on' : 'off');
    if (!cloud.enabled) pending = false;
    dispatch(CLOUD_SYNC_EVENT, cloudSyncState());
    if (cloud.enabled) await startCloudSync();
    return cloudSyncState();
  }

  return {
    loadState, saveState, withLock, createLookupRecorder, recordLookup: (p, i, t, o) => recordLookup(p, i, t, o, null),
    readGuard, clearGuard, idMap, exportBackup, importBackup, runAutoSnapshot, startAutoSnapshot,
    startCloudSync, setCloudSyncEnabled, cloudSyncState, pullAll, pushAll,
  };
}

// ---- the page's instance ----

function pageDispatch(name, detail) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

export const statsStore = createStatsStore({
  openStore: (path) => shellStore.load(path, { autoSave: true }),
  invoke: shellInvoke,
  listen: shellListen,
  cachedRequest: sharedCachedRequest,
  storage: safeLocalStorage,
  apiKeys: statsApiKey,
  dispatch: pageDispatch,
  warn: (...args) => console.warn(...args),
  addWindowListener: (name, fn) => window.addEventListener(name, fn),
});

export const {
  loadState, saveState, withLock, createLookupRecorder, recordLookup, readGuard, clearGuard, exportBackup, importBackup,
  runAutoSnapshot, startAutoSnapshot, startCloudSync, setCloudSyncEnabled, cloudSyncState,
} = statsStore;
export const statsIdMap = statsStore.idMap;
