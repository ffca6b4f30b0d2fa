// Ring practice: ring and seed validation, counted rounds, hit thresholds, judging, the
// workspace file and the stored calibrations.
import { mapNameZh } from '../data/mapNames.js';

// Map labels come from the one map-name table, so a map reads alike in every view.
export const RING_MAPS = [
  { id: 'worlds_edge', en: "World's Edge", ppm: 0.9104 },
  { id: 'storm_point', en: 'Storm Point', ppm: 0.8025 },
  { id: 'e_district', en: 'E-District', ppm: 0.95 },
  { id: 'olympus', en: 'Olympus', ppm: 0.9089 },
  { id: 'broken_moon', en: 'Broken Moon', ppm: 0.95 },
].map((m) => ({ ...m, label: mapNameZh(m.en) }));
export const ROUND_COLORS = ['#4fc3f7', '#66bb6a', '#ffee58', '#ffa726', '#ef5350', '#b39ddb'];
export const KEY_CALIBRATION = 'ring-trainer.calibration.v1';
export const KEY_PREFS = 'ring-trainer.prefs.v1';
export const KEY_WORKSPACE_V1 = 'ring-trainer.workspace.v1';
export const workspaceKey = (mapId) => `ring-trainer.workspace.v2.${mapId}`;
export const mapById = (id) => RING_MAPS.find((m) => m.id === id) ?? null;

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
export function validRing(r) {
  return !!r && Number.isInteger(r.round) && r.round >= 1 && r.round <= 6 && fin(r.cx) && fin(r.cy) && fin(r.r) && r.r > 0;
}
export function sequenceProblems(rings) {
  const problems = [];
  const seen = new Set();
  for (const r of rings) {
    if (!validRing(r)) { problems.push(`invalid ring: round=${r?.round} r=${r?.r}`); continue; }
    if (seen.has(r.round)) problems.push(`duplicate round: ${r.round}`);
    seen.add(r.round);
  }
  const sorted = rings.filter(validRing).sort((a, b) => a.round - b.round);
  for (let i = 1; i < sorted.length; i += 1) {
    if (sorted[i].round !== sorted[i - 1].round && sorted[i].r >= sorted[i - 1].r) problems.push(`radius not strictly decreasing at round ${sorted[i].round}`);
  }
  return problems;
}

export function seedProblems(seed) {
  const p = [];
  if (!seed || typeof seed !== 'object') return ['id 缺失'];
  if (typeof seed.id !== 'string' || !seed.id.trim()) p.push('id 缺失');
  if (!mapById(seed.mapId)) p.push(`未知 mapId：${seed.mapId}`);
  if (typeof seed.event !== 'string' || !seed.event.trim()) p.push('event 缺失');
  if (typeof seed.source !== 'string' || seed.source.trim().length < 8) p.push('source 缺失或过短（必须是可回溯来源）');
  if (typeof seed.verifiedAt !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(seed.verifiedAt)) p.push('verifiedAt 必须是 YYYY-MM-DD');
  if (!Array.isArray(seed.rounds) || seed.rounds.length < 2) {
    p.push('rounds 至少需要两圈（出题圈 + 终圈）');
    return p;
  }
  const bad = seed.rounds.filter((r) => !validRing(r));
  for (const r of bad) p.push(`非法圈：round=${r?.round}`);
  if (!bad.length) p.push(...sequenceProblems(seed.rounds));
  return p;
}
// The whole set is refused when one seed fails: a half-checked set would hand out broken exercises.
export function validateSeeds(seeds) {
  if (!Array.isArray(seeds)) throw new Error('种子集不是数组');
  for (const seed of seeds) {
    const p = seedProblems(seed);
    if (p.length) throw new Error(`种子 ${typeof seed?.id === 'string' && seed.id ? seed.id : '<无 id>'} 校验失败：${p.join('；')}`);
  }
  return seeds;
}

export const sortedRings = (rings) => [...rings].sort((a, b) => a.round - b.round);
export function lastCountedRound(rings) {
  const big = rings.filter((r) => r.r >= 5);
  return Math.max(...(big.length ? big : rings).map((r) => r.round));
}
export function thresholdFor(rings, round) {
  const s = sortedRings(rings);
  const ring = s.find((r) => r.round === round);
  if (!ring) return null;
  if (ring.r >= 5) return 1.8 * ring.r;
  const earlier = s.filter((r) => r.round < round && r.r >= 5).pop();
  return 1.8 * (earlier ? earlier.r : ring.r);
}
export function judge(rings, round, cx, cy) {
  const ring = rings.find((r) => r.round === round);
  const errorM = Math.hypot(cx - ring.cx, cy - ring.cy);
  const thresholdM = thresholdFor(rings, round);
  return { round, cx, cy, r: ring.r, actualCx: ring.cx, actualCy: ring.cy, errorM, thresholdM, hit: errorM <= thresholdM };
}
export function startExercise(seed, known) {
  const last = lastCountedRound(seed.rounds);
  const target = Math.min(known + 1, last);
  return { seed, known, last, target, guesses: [], pending: null, done: last <= known };
}
export function summary(guesses) {
  const count = guesses.length;
  const avg = count ? Math.round(guesses.reduce((t, g) => t + g.errorM, 0) / count) : 0;
  const hits = guesses.filter((g) => g.hit).length;
  const lines = guesses.map((g) => `R${g.round} ${Math.round(g.errorM)}m ${g.hit ? '命中' : '未中'}`).join(' · ');
  return { count, avg, hits, lines };
}

// A workspace file from the user: anything that is not exactly a version-1 workspace of a known map
// with valid rings is refused with the reason.
export function parseWorkspace(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw new Error(`导入失败：${e.message}`);
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('格式错误：根节点必须是对象');
  if (doc.schemaVersion !== 1) throw new Error(`不支持的 schemaVersion：${doc.schemaVersion}`);
  const map = mapById(doc.mapId);
  if (!map) throw new Error(`未知地图 id：${doc.mapId}`);
  if (!(doc.pxPerMeter === null || doc.pxPerMeter === undefined || (fin(doc.pxPerMeter) && doc.pxPerMeter > 0))) throw new Error('pxPerMeter 必须为正数或 null');
  if (!Array.isArray(doc.rings)) throw new Error('rings 必须是数组');
  for (const r of doc.rings) {
    if (!r || typeof r !== 'object' || Array.isArray(r)) throw new Error('rings 元素必须是对象');
    if (!validRing(r)) throw new Error(`非法圈数据：round=${r.round} r=${r.r}`);
  }
  const problems = sequenceProblems(doc.rings);
  if (problems.length) throw new Error(`圈序校验失败：${problems.join('；')}`);
  if (!map.ppm) throw new Error(`导入失败：${map.id} 无内置标定，无法换算误差`);
  // Only the workspace's own members are kept; anything extra in the file is dropped.
  const ws = { schemaVersion: 1, mapId: map.id, pxPerMeter: doc.pxPerMeter ?? null,
    rings: doc.rings.map((r) => ({ round: r.round, cx: r.cx, cy: r.cy, r: r.r })) };
  if (typeof doc.note === 'string') ws.note = doc.note;
  return ws;
}

export function readCalibrations(raw) {
  let doc;
  try { doc = JSON.parse(raw ?? '{}'); } catch { return {}; }
  const out = {};
  if (!doc || typeof doc !== 'object') return out;
  for (const [id, v] of Object.entries(doc)) {
    const builtin = mapById(id)?.ppm;
    const lo = builtin ? builtin / 20 : 0.01, hi = builtin ? builtin * 20 : 100;
    const ppm = v?.pxPerMeter;
    if (fin(ppm) && ppm > 0 && ppm >= lo && ppm <= hi) out[id] = { mapId: id, pxPerMeter: ppm };
  }
  return out;
}

const part = (s) => (String(s ?? '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 40) || 'unknown');
export function pictureName(mapId, seedId, now = new Date()) {
  return `ring-${part(mapId)}-${part(seedId)}-${part(now.toISOString().slice(0, 10))}.png`;
}
