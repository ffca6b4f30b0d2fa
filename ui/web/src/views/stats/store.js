// The statistics views' access to the statistics store ("stats.json"). When the shared store
// module is part of the build it is used; until then this keeps the same five keys itself, read
// and written under one lock, so the views work and nothing they save is lost.
import { store as shellStore } from '../../shell/index.js';
import { countOf, identityKey, isValidProfile } from './logic.js';

const shared = Object.values(import.meta.glob('../../services/statsStore.js', { eager: true }))[0] || null;

const FILE = 'stats.json';
const KEYS = ['snapshots', 'recents', 'profileCache', 'favorites', 'uidMap'];
const SOURCES = ['mozambique', 'tracker_gg', 'trn_web'];
let handle = null;
const open = () => {
  if (!handle) handle = shellStore.load(FILE, { autoSave: true }).catch((e) => { handle = null; throw e; });
  return handle;
};

const str = (v) => (typeof v === 'string' ? v : undefined);
const fin = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const nonBlank = (v) => typeof v === 'string' && v.trim() !== '';

function normSnapshot(s) {
  if (!s || typeof s !== 'object' || !nonBlank(s.player) || !nonBlank(s.platform) || fin(s.ts) === undefined) return null;
  const out = { player: s.player.trim(), platform: s.platform.trim(), ts: s.ts };
  const rankScore = countOf(s.rankScore);
  for (const k of ['rankName', 'rankImg', 'legend', 'rankedSeason', 'source']) if (str(s[k]) !== undefined) out[k] = s[k];
  for (const k of ['rankDiv', 'level', 'totalKills', 'totalDamage', 'totalWins']) if (fin(s[k]) !== undefined) out[k] = s[k];
  if (countOf(s.ladderPos) !== null) out.ladderPos = s.ladderPos;
  if (rankScore !== null) out.rankScore = rankScore;
  out.rankScoreKnown = typeof s.rankScoreKnown === 'boolean' ? s.rankScoreKnown && rankScore !== null : rankScore !== null;
  return out;
}

export function normaliseState(raw) {
  const r = raw && typeof raw === 'object' ? raw : {};
  const snapshots = (Array.isArray(r.snapshots) ? r.snapshots : []).map(normSnapshot).filter(Boolean);
  const recents = (Array.isArray(r.recents) ? r.recents : []).filter(nonBlank);
  const profileCache = {};
  if (r.profileCache && typeof r.profileCache === 'object') {
    for (const [k, e] of Object.entries(r.profileCache)) {
      if (e && typeof e.data === 'object' && e.data && typeof e.data.global === 'object' && e.data.global && fin(e.fetchedAt) !== undefined) {
        profileCache[k] = { data: e.data, fetchedAt: e.fetchedAt, source: SOURCES.includes(e.source) ? e.source : undefined };
      }
    }
  }
  const favorites = (Array.isArray(r.favorites) ? r.favorites : [])
    .filter((f) => f && nonBlank(f.player) && nonBlank(f.platform))
    .map((f) => ({ player: f.player.trim(), platform: f.platform.trim(), note: str(f.note) ?? '',
      tags: Array.isArray(f.tags) ? f.tags.filter(nonBlank) : [], addedAt: fin(f.addedAt) ?? 0 }));
  const uidMap = {};
  if (r.uidMap && typeof r.uidMap === 'object') {
    for (const [k, h] of Object.entries(r.uidMap)) {
      if (h && typeof h.uid === 'string' && /^\d{5,20}$/.test(h.uid) && fin(h.updatedAt) !== undefined) uidMap[k] = h;
    }
  }
  return { snapshots, recents, profileCache, favorites, uidMap };
}

export const emptyState = () => normaliseState({});

let chain = Promise.resolve();
function withLockLocal(op) {
  const run = chain.then(() => op());
  chain = run.catch(() => undefined);
  return run;
}

async function loadLocal() {
  try {
    const s = await open();
    const raw = {};
    for (const k of KEYS) raw[k] = await s.get(k);
    return { state: normaliseState(raw), notice: '' };
  } catch (e) {
    return { state: emptyState(), notice: `无法读取本机查询记录：${e?.message ?? e}` };
  }
}

async function saveLocal(state) {
  const s = await open();
  await s.set('snapshots', state.snapshots.slice(-500));
  await s.set('recents', state.recents.slice(0, 10));
  await s.set('profileCache', state.profileCache);
  await s.set('favorites', state.favorites);
  await s.set('uidMap', state.uidMap);
  await s.save();
}

function total(profile, key, career, tracker) {
  const pick = (v) => (typeof v === 'number' ? v : v && typeof v === 'object' && typeof v.value === 'number' ? v.value : undefined);
  let v = pick(profile?.global?.total?.[key]);
  if (v === undefined) v = pick(profile?.total?.[career]);
  if (v === undefined) {
    const data = profile?.legends?.selected?.data;
    const t = Array.isArray(data) ? data.find((x) => x && tracker.includes(x.name)) : null;
    v = t ? pick(t.value) : undefined;
  }
  return fin(v);
}

export function buildSnapshot(profile, identity, ts, source) {
  const r = profile?.global?.rank && typeof profile.global.rank === 'object' ? profile.global.rank : {};
  return normSnapshot({
    player: identity.player, platform: identity.platform, ts,
    rankName: str(r.rankName), rankImg: str(r.rankImg), rankedSeason: str(r.rankedSeason), rankDiv: fin(r.rankDiv),
    rankScore: r.rankScore, level: fin(profile?.global?.level), legend: str(profile?.legends?.selected?.LegendName),
    totalKills: total(profile, 'kills', 'career_kills', ['Kills', 'Career Kills']),
    totalDamage: total(profile, 'damage', 'damage', ['Damage']),
    totalWins: total(profile, 'wins', 'career_wins', ['Wins']),
    ladderPos: r.ladderPosPlatform, source: str(source),
  });
}

const recentAt = new Map();
async function recordLookupLocal(profile, identity, ts, { source, updateRecents = true } = {}) {
  const key = identityKey(identity);
  if (recentAt.has(key) && ts - recentAt.get(key) < 15000) return null;
  if (!isValidProfile(profile)) return null;
  recentAt.set(key, ts);
  return withLockLocal(async () => {
    const { state } = await loadLocal();
    state.snapshots = [...state.snapshots, buildSnapshot(profile, identity, ts, source)].slice(-500);
    if (updateRecents) state.recents = [key, ...state.recents.filter((k) => k !== key)].slice(0, 10);
    const others = Object.entries(state.profileCache).filter(([k]) => k !== key)
      .sort((a, b) => b[1].fetchedAt - a[1].fetchedAt).slice(0, 2);
    state.profileCache = { ...Object.fromEntries(others), [key]: { data: profile, fetchedAt: Date.now(), source } };
    await saveLocal(state);
    return state;
  });
}

// The interface the views use, whichever module keeps the file.
export const statsStore = {
  load: () => (shared?.loadState ? shared.loadState() : loadLocal()),
  save: (state) => (shared?.saveState ? shared.saveState(state) : saveLocal(state)),
  withLock: (op) => (shared?.withLock ? shared.withLock(op) : withLockLocal(op)),
  recordLookup: (profile, identity, ts, opts) =>
    (shared?.recordLookup ? shared.recordLookup(profile, identity, ts, opts) : recordLookupLocal(profile, identity, ts, opts)),
  guardOf: (identity) => (shared?.readSnapshotGuard ? shared.readSnapshotGuard(identity) : null),
  guardTexts: (guard) => (shared?.guardTexts ? shared.guardTexts(guard) : { short: '', long: '' }),
};
