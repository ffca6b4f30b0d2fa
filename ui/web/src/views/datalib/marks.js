// The map marks panel's storage, geometry and hit testing. Marks are stored as fractions of a
// 2048-unit square laid over the map picture.
import { safeLocalStorage } from '../../services/safeLocalStorage.js';

export const SIZE = 2048;
export const KEY_V2 = 'varo-map-marks-v2';
export const KEY_V1 = 'varo-map-marks-v1';
export const KEY_WIDTH = 'varo-map-width';
export const KEY_LABELS = 'varo-map-poi-labels';
export const BACKUP_SUFFIX = '.unreadable-backup';
export const DEFAULT_COLOR = '#ff5c4a';
export const COLORS = ['#ff5c4a', '#f3ca76', '#6fa8dc', '#4caf7d', '#a86fdc', '#e6edf3'];
export const TOOLS = [['pin', '图钉'], ['text', '文字'], ['free', '画笔'], ['line', '直线'], ['rect', '矩形'], ['ellipse', '椭圆'], ['del', '删除']];
export const CATEGORY_COLORS = {
  'basic-tier': '#c9d4e0', 'mid-tier': '#6fa8dc', 'high-tier': '#c774d9', sub: '#6fb3b3', supplyship: '#f3ca76',
  'respawn-beacon': '#4caf7d', 'jump-tower': '#f3ca76', 'survey-beacon': '#a86fdc', 'ring-console': '#6fa8dc',
  vault: '#f3ca76', trident: '#f3ca76', replicator: '#4caf7d',
};
export const categoryColor = (cat) => CATEGORY_COLORS[cat] ?? '#e6edf3';
export const units = (f) => Math.round(f * SIZE * 10) / 10;

export function parseWidth(raw) {
  const n = Number.parseFloat(raw);
  if (!Number.isFinite(n) || n < 0.5) return 7;
  return Math.min(8, n);
}

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const frac = (v) => fin(v) && v >= -0.5 && v <= 1.5;
// A stored mark is drawn only when its own fields make sense; anything else is skipped.
export function validMark(m) {
  if (!m || typeof m !== 'object' || typeof m.c !== 'string') return false;
  switch (m.t) {
    case 'pin': return frac(m.x) && frac(m.y) && (m.r === undefined || (fin(m.r) && m.r > 0));
    case 'text': return frac(m.x) && frac(m.y) && typeof m.s === 'string' && (m.z === undefined || (fin(m.z) && m.z > 0));
    case 'free': return Array.isArray(m.pts) && m.pts.length >= 2 && m.pts.every((p) => p && frac(p.x) && frac(p.y));
    case 'line': case 'rect': case 'ellipse': return [m.x1, m.y1, m.x2, m.y2].every(frac) && (m.w === undefined || (fin(m.w) && m.w > 0));
    default: return false;
  }
}

// Reads a stored table. A value that does not parse is copied aside under a backup key before
// anything may replace it; `ok` false means the table must not be overwritten.
function readTable(key, storage = safeLocalStorage) {
  const raw = storage.read(key);
  if (raw === null) return { table: {}, ok: true };
  try {
    const v = JSON.parse(raw);
    if (v && typeof v === 'object' && !Array.isArray(v)) return { table: v, ok: true };
  } catch {
    // falls through to the backup below
  }
  const backupKey = key + BACKUP_SUFFIX;
  if (storage.read(backupKey) === raw || storage.write(backupKey, raw)) {
    console.warn(`[datalib-map] ${key} 无法解析，原值已另存到 ${backupKey}`);
    return { table: {}, ok: true };
  }
  console.warn(`[datalib-map] ${key} 无法解析，且无法另存备份：保留原值，不写入`);
  return { table: {}, ok: false };
}

export function loadMarks(slug, storage = safeLocalStorage) {
  try {
    const v2 = readTable(KEY_V2, storage);
    if (Array.isArray(v2.table[slug])) return v2.table[slug].filter(validMark);
    const v1 = readTable(KEY_V1, storage);
    if (!v1.ok || !Array.isArray(v1.table[slug]) || !v1.table[slug].length) return [];
    const migrated = {};
    const rest = {};
    for (const [s, list] of Object.entries(v1.table)) {
      if (Array.isArray(list) && list.length) {
        migrated[s] = list.filter((p) => p && fin(p.x) && fin(p.y)).map((p) => ({ t: 'pin', x: p.x / 100, y: p.y / 100, c: DEFAULT_COLOR }));
      } else {
        rest[s] = list;
      }
    }
    if (v2.ok) {
      const table = { ...v2.table };
      for (const [s, list] of Object.entries(migrated)) if (!(s in table)) table[s] = list;
      if (storage.write(KEY_V2, JSON.stringify(table))) {
        // The old table is emptied only once the new one holds its lists.
        if (!storage.write(KEY_V1, JSON.stringify(rest))) console.warn('[datalib-map] v1 标注清理失败（v2 已写入，不影响使用）');
      }
    }
    return migrated[slug];
  } catch (e) {
    console.warn('[datalib-map] 标注读取失败，按空处理', e);
    return [];
  }
}

export function saveMarks(slug, marks, storage = safeLocalStorage) {
  const current = readTable(KEY_V2, storage);
  if (!current.ok) return false;
  const table = { ...current.table, [slug]: marks };
  if (!storage.write(KEY_V2, JSON.stringify(table))) {
    console.warn('[datalib-map] 标注写入失败：本次改动只保留在内存');
    return false;
  }
  return true;
}

// ---- view geometry ----
export function fitZoom(w, h) {
  return w > 0 && h > 0 ? Math.min(1, h / w) : 1;
}
function clampAxis(t, view, picture) {
  return picture >= view ? Math.min(0, Math.max(view - picture, t)) : (view - picture) / 2;
}
export function clampView({ zoom, tx, ty }, w, h) {
  const a = w * zoom;
  return { zoom, tx: clampAxis(tx, w, a), ty: clampAxis(ty, h, a) };
}
export function resetView(w, h) {
  const zoom = fitZoom(w, h);
  return { zoom, tx: (w - w * zoom) / 2, ty: (h - w * zoom) / 2 };
}
export function wheelZoom(view, w, h, px, py, up) {
  const zoom = Math.min(8, Math.max(fitZoom(w, h), view.zoom * (up ? 1.25 : 1 / 1.25)));
  const k = zoom / view.zoom;
  return clampView({ zoom, tx: px - (px - view.tx) * k, ty: py - (py - view.ty) * k }, w, h);
}

export function textWidth(text, size) {
  let w = 0;
  for (const ch of String(text)) w += ch.codePointAt(0) >= 0x2e80 ? size : 0.55 * size;
  return w;
}

function segDist(px, py, ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay;
  const len = dx * dx + dy * dy;
  const t = len ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len)) : 0;
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Hit test in drawing units; `s` is view pixels per drawing unit (strokes keep their screen width).
export function hitMark(m, x, y, s) {
  const h = (m.w ?? 7) / 2 / s;
  switch (m.t) {
    case 'pin': return Math.hypot(x - units(m.x), y - units(m.y)) <= (m.r ?? 15);
    case 'text': {
      const z = m.z ?? 46, ax = units(m.x), ay = units(m.y);
      return Math.abs(x - ax) <= textWidth(m.s, z) / 2 && y >= ay - 0.8 * z && y <= ay + 0.25 * z;
    }
    case 'free': {
      const p = m.pts.map((q) => [units(q.x), units(q.y)]);
      if (p.length === 1) return Math.hypot(x - p[0][0], y - p[0][1]) <= h;
      for (let i = 1; i < p.length; i += 1) if (segDist(x, y, p[i - 1][0], p[i - 1][1], p[i][0], p[i][1]) <= h) return true;
      return false;
    }
    case 'line': return segDist(x, y, units(m.x1), units(m.y1), units(m.x2), units(m.y2)) <= h;
    case 'rect': {
      const x1 = units(m.x1), y1 = units(m.y1), x2 = units(m.x2), y2 = units(m.y2);
      const inGrown = x >= x1 - h && x <= x2 + h && y >= y1 - h && y <= y2 + h;
      if (!inGrown) return false;
      if (x2 - x1 <= 2 * h || y2 - y1 <= 2 * h) return true;
      return !(x > x1 + h && x < x2 - h && y > y1 + h && y < y2 - h);
    }
    case 'ellipse': {
      const cx = (units(m.x1) + units(m.x2)) / 2, cy = (units(m.y1) + units(m.y2)) / 2;
      const rx = (units(m.x2) - units(m.x1)) / 2, ry = (units(m.y2) - units(m.y1)) / 2;
      const gx = rx + h, gy = ry + h;
      if (gx <= 0 || gy <= 0) return Math.hypot(x - cx, y - cy) <= h;
      if (((x - cx) / gx) ** 2 + ((y - cy) / gy) ** 2 > 1) return false;
      const sx = rx - h, sy = ry - h;
      if (sx <= 0 || sy <= 0) return true;
      return ((x - cx) / sx) ** 2 + ((y - cy) / sy) ** 2 >= 1;
    }
    default: return false;
  }
}

// The eraser's path between two pointer positions, sampled at most every 12 drawing units.
export function eraserSamples(ax, ay, bx, by) {
  const steps = Math.max(1, Math.ceil((Math.abs(bx - ax) + Math.abs(by - ay)) / 12));
  return Array.from({ length: steps + 1 }, (_, i) => [ax + ((bx - ax) * i) / steps, ay + ((by - ay) * i) / steps]);
}

export function resizeMark(m, up) {
  const f = up ? 1.15 : 1 / 1.15;
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  if (m.t === 'text') return { ...m, z: Math.round(clamp((m.z ?? 46) * f, 14, 220)) };
  if (m.t === 'pin') return { ...m, r: Math.round(clamp((m.r ?? 15) * f, 6, 60)) };
  return { ...m, w: Math.round(clamp((m.w ?? 7) * f, 0.5, 16) * 2) / 2 };
}

// Location labels: above the dot, or below it when only the lower place is free.
export function placeLabels(places, viewWidth, zoom) {
  const k = (viewWidth / SIZE) * zoom;
  const f = 26 * k;
  const order = places.map((p, i) => ({ p, i })).sort((a, b) => a.p.y - b.p.y || a.i - b.i);
  const placed = [];
  const below = new Set();
  for (const { p, i } of order) {
    const half = (Math.max(String(p.name ?? '').length, 2) * f * 0.85) / 2;
    const x = (p.x / 100) * SIZE * k, y = (p.y / 100) * SIZE * k;
    const at = (dy) => ({ x, half, y: y + dy * k - 0.35 * f });
    const collides = (c) => placed.some((o) => Math.abs(o.x - c.x) < o.half + c.half && Math.abs(o.y - c.y) < 1.5 * f);
    let c = at(-22);
    if (collides(c)) {
      const lower = at(44);
      if (!collides(lower)) { c = lower; below.add(i); }
    }
    placed.push(c);
  }
  return below;
}

export function exportName(slug, now = new Date()) {
  return `varo-map-${slug}-${now.toISOString().slice(0, 10)}.png`;
}
