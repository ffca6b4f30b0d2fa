// The map rotation panel's logic: merging fresh results with the last shown ones, the ranked
// rotation pool learnt from observed transitions, its fixed grid and the timeline's geometry.
import { mapNameZh } from './mapNames.js';

export const FIXED_MODES = [
  ['ranked', '排位赛'], ['battle_royale', '大逃杀'], ['ltm', '限时模式'], ['wildcard', '外卡模式'],
];
export const MODE_LABELS = Object.fromEntries(FIXED_MODES);
export const RETRY_DELAYS_MS = [15000, 45000, 120000, 300000];
export const POOL_KEY = 'varo-rotation-pool-v1';
export const RANKED_PERIOD = 16200;
export const BUILTIN_POOL = ['Storm Point', 'E-District', 'Broken Moon'];
export const HORIZON_S = 24 * 3600;
export const MAX_SLOTS = 200;
export const CALIBRATION_MS = 86400000;
export const PX_PER_HOUR = 32;
export const PALETTE = [[108, 178, 239], [255, 161, 79], [69, 214, 138], [246, 200, 90], [196, 140, 255]];

export const currentSeason = {
  seasonNumber: 31,
  seasonName: 'Cipher',
  seasonNameZh: '破译天机',
  currentSplit: 1,
  currentSplitStartTs: 1793728800,
  nextMilestoneTs: 1797357600,
  nextMilestoneLabel: '下半赛季 · Split 2',
};

// The season as it stands at `nowS`: the record names the split that ran when it was written, and
// its milestone. Once the first split's milestone (the second split's start) has come, the second
// split is the one running, since the milestone, and the next one is not known yet; a banner that
// went on calling the first split current beside "Split 2 已开始" would name two.
export function seasonAt(season, nowS) {
  const m = season.nextMilestoneTs;
  if (m === null || !(nowS >= m) || season.currentSplit !== 1) {
    return { ...season, ended: m !== null && nowS >= m };
  }
  return { ...season, currentSplit: 2, currentSplitStartTs: m, nextMilestoneTs: null, nextMilestoneLabel: '', ended: false };
}

// The banner's texts at `nowS`: one split, running or over, and the next milestone.
export function seasonBanner(season, nowS) {
  const s = seasonAt(season, nowS);
  const milestone = s.nextMilestoneTs;
  const half = s.currentSplit === 1 ? '上半赛季' : '下半赛季';
  return {
    ...s,
    // The second split's milestone is the season's end: the split is then over, not running.
    splitText: `${half} · Split ${s.currentSplit} ${s.ended ? '已结束' : '进行中'} ${s.seasonName}`,
    label: milestone === null ? ' 下一赛季节点 ' : s.ended ? `${s.nextMilestoneLabel} 已开始` : `距${s.nextMilestoneLabel}`,
    // The countdown's "即将开始" holds for the second the milestone comes; after that it is history.
    countdown: milestone === null ? '待官方公布' : nowS > milestone ? seasonSince(milestone, nowS) : seasonCountdown(milestone, nowS),
    targetLabel: milestone === null ? '本分裂开始' : s.ended ? '节点时间' : '下个节点时间',
    targetDate: seasonDate(milestone ?? s.currentSplitStartTs),
    live: milestone === null || s.ended,
  };
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
export const modeLabel = (key) => MODE_LABELS[key] ?? key;
export const hasData = (mode) => !!(mode && typeof mode === 'object' && (mode.current || mode.next));

// Fresh modes with data win; a previous mode survives (stale) while its window has not ended.
export function mergeModes(prev, fresh, nowS) {
  const modes = {};
  const stale = [];
  const keys = [...new Set([...Object.keys(fresh || {}), ...Object.keys(prev || {})])];
  for (const k of keys) {
    const f = fresh?.[k];
    const p = prev?.[k];
    if (hasData(f)) modes[k] = f;
    else if (hasData(p)) {
      const end = p.current?.end;
      if (!isNum(end) || end > nowS) {
        modes[k] = p;
        stale.push(k);
      }
    }
  }
  return { modes, stale };
}

export function orderedCards(modes, stale, nowS) {
  const keys = [...FIXED_MODES.map(([k]) => k), ...Object.keys(modes).filter((k) => !MODE_LABELS[k])];
  return keys.map((key) => {
    const mode = modes[key];
    const isStale = stale.includes(key);
    const ended = isNum(mode?.current?.end) && mode.current.end <= nowS;
    const placeholder = !hasData(mode) || (isStale && ended);
    return { key, label: modeLabel(key), mode, stale: isStale, placeholder };
  });
}

export function missingFixed(fresh) {
  return FIXED_MODES.map(([k]) => k).filter((k) => !hasData(fresh?.[k]));
}

export function syncSummary(staleKeys, missingKeys) {
  const names = (ks) => ks.map(modeLabel).join('、');
  if (staleKeys.length && missingKeys.length) return `${names(staleKeys)} 沿用上次结果、${names(missingKeys)} 待数据源 · 补拉中`;
  if (staleKeys.length) return `${names(staleKeys)} 沿用上次结果（数据源未返回）· 补拉中`;
  if (missingKeys.length) return `${names(missingKeys)} 数据源本轮未返回 · 补拉中`;
  return '';
}

const pad = (n) => String(n).padStart(2, '0');
export function hhmm(ts) {
  if (!isNum(ts)) return '--:--';
  const d = new Date(ts * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
export function remainingText(end, nowS) {
  if (!isNum(end)) return '未知';
  const s = Math.floor(end - nowS);
  if (s <= 0) return '即将切换';
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}小时 ${m}分`;
  return `${m}分 ${s % 60}秒`;
}
export function seasonCountdown(target, nowS) {
  const s = Math.floor(target - nowS);
  if (s <= 0) return '即将开始';
  const d = Math.floor(s / 86400);
  return `${d} 天 ${pad(Math.floor((s % 86400) / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}
// A milestone already behind: how long ago it began, in whole days (the countdown's "即将开始"
// would promise a start that is over).
export function seasonSince(target, nowS) {
  const d = Math.floor(Math.max(0, nowS - target) / 86400);
  return d === 0 ? '今天开始' : `${d} 天前开始`;
}
// The zh-CN form of the locale's own date and time ("2026/03/05 08:07"), written out: the first
// view shows it, and a first date format of the locale costs the web view tens of milliseconds of
// locale data before the window can paint.
export function seasonDate(ts) {
  const d = new Date(ts * 1000);
  return `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// ---- rotation pool ----

export function emptyPool() {
  return { schemaVersion: 1, order: null, edges: [], assets: {}, anchor: null, observedAt: 0, calibrated: false };
}
const validOrder = (o) => Array.isArray(o) && o.length >= 2 && o.every((m) => typeof m === 'string' && m)
  && new Set(o).size === o.length;

export function loadPool(raw) {
  if (!raw) return emptyPool();
  let v;
  try { v = JSON.parse(raw); } catch { return emptyPool(); }
  if (!v || typeof v !== 'object' || v.schemaVersion !== 1) return emptyPool();
  const pool = emptyPool();
  if (validOrder(v.order)) pool.order = [...v.order];
  if (Array.isArray(v.edges)) {
    pool.edges = v.edges.filter((e) => e && typeof e.from === 'string' && typeof e.to === 'string'
      && isNum(e.at) && isNum(e.fromStart) && isNum(e.toEnd));
  }
  if (v.assets && typeof v.assets === 'object') {
    for (const [k, u] of Object.entries(v.assets)) if (typeof u === 'string' && u) pool.assets[k] = u;
  }
  if (v.anchor && isNum(v.anchor.start) && isNum(v.anchor.end)) pool.anchor = { start: v.anchor.start, end: v.anchor.end };
  if (isNum(v.observedAt) && v.observedAt > 0) pool.observedAt = v.observedAt;
  return pool;
}

const follows = (order, from, to) => {
  const i = order.indexOf(from);
  return i >= 0 && order[(i + 1) % order.length] === to;
};

export function rebuildOrder(edges) {
  const maps = [];
  for (const e of edges) for (const m of [e.from, e.to]) if (!maps.includes(m)) maps.push(m);
  if (maps.length < 2) return null;
  const next = new Map();
  for (const e of edges) {
    if (!maps.includes(e.to)) return null;
    if (next.has(e.from) && next.get(e.from) !== e.to) return null;
    next.set(e.from, e.to);
  }
  for (const start of maps) {
    const chain = [start];
    let ok = true;
    while (chain.length < maps.length) {
      const n = next.get(chain[chain.length - 1]);
      if (n === undefined || chain.includes(n)) { ok = false; break; }
      chain.push(n);
    }
    if (ok && next.get(chain[chain.length - 1]) === start) return chain;
  }
  return null;
}

export function observe(poolIn, ranked, nowMs) {
  const pool = JSON.parse(JSON.stringify(poolIn));
  const cur = ranked?.current || {};
  const nxt = ranked?.next || {};
  for (const w of [cur, nxt]) {
    if (typeof w.map === 'string' && w.map && typeof w.asset === 'string' && w.asset) pool.assets[w.map] = w.asset;
  }
  if (isNum(cur.start) && isNum(cur.end) && cur.end > cur.start) {
    pool.anchor = { start: cur.start, end: cur.end };
    pool.observedAt = nowMs;
  }
  const known = typeof cur.map === 'string' && cur.map && typeof nxt.map === 'string' && nxt.map;
  if (known && isNum(cur.start) && isNum(cur.end) && nxt.start === cur.end) {
    const edge = { from: cur.map, to: nxt.map, at: nowMs, fromStart: cur.start, toEnd: isNum(nxt.end) ? nxt.end : nxt.start };
    if (pool.edges.some((e) => e.from === edge.from && e.to !== edge.to)) pool.edges = [edge];
    else pool.edges = [...pool.edges.filter((e) => !(e.from === edge.from && e.to === edge.to)), edge];
  }
  let order = validOrder(pool.order) ? pool.order : null;
  if (known && follows(BUILTIN_POOL, cur.map, nxt.map)) order = [...BUILTIN_POOL];
  else if (!order || (known && !follows(order, cur.map, nxt.map))) order = rebuildOrder(pool.edges);
  pool.order = order;
  pool.calibrated = !!pool.anchor && !!order;
  return pool;
}

export const REASONS = {
  ok: '按固定轮换推算',
  uncalibrated: '仅显示当前与下一张（池序待校准）',
  'non-grid': '当前为非标准轮换窗口，不做推算',
  'no-anchor': '暂无可用轮换数据',
};

export function grid(pool, ranked, nowMs) {
  const cur = ranked?.current || {};
  if (!(isNum(cur.start) && isNum(cur.end) && cur.end > cur.start)) return { reason: 'no-anchor' };
  const period = cur.end - cur.start;
  if (period !== RANKED_PERIOD) return { reason: 'non-grid' };
  if (!validOrder(pool.order) || !pool.calibrated || (pool.observedAt > 0 && nowMs - pool.observedAt > CALIBRATION_MS)) {
    return { reason: 'uncalibrated' };
  }
  const startIndex = pool.order.indexOf(cur.map);
  if (startIndex < 0) return { reason: 'uncalibrated' };
  return { reason: 'ok', grid: { anchorStart: cur.start, period, order: pool.order, startIndex } };
}

export function gridWindow(g, t) {
  const k = Math.floor((t - g.anchorStart) / g.period);
  const n = g.order.length;
  return { map: g.order[(((g.startIndex + k) % n) + n) % n], start: g.anchorStart + k * g.period, end: g.anchorStart + (k + 1) * g.period };
}

export function slots(g, ranked, pool, nowS) {
  const out = [];
  if (g) {
    let k = Math.max(Math.floor((nowS - g.anchorStart) / g.period), 0);
    for (;;) {
      const start = g.anchorStart + k * g.period;
      if (out.length >= MAX_SLOTS || start >= nowS + HORIZON_S) break;
      const w = gridWindow(g, start);
      out.push({ ...w, asset: pool.assets[w.map] });
      k += 1;
    }
    return out;
  }
  for (const w of [ranked?.current, ranked?.next]) {
    if (w && isNum(w.start) && isNum(w.end) && w.end > nowS) {
      out.push({ map: w.map ?? null, start: w.start, end: w.end, asset: pool.assets[w.map] ?? w.asset });
    }
  }
  return out;
}

export function slotAt(g, ranked, t) {
  if (g) return gridWindow(g, t);
  for (const w of [ranked?.current, ranked?.next]) {
    if (w && isNum(w.start) && isNum(w.end) && w.start <= t && t < w.end) return { map: w.map ?? null, start: w.start, end: w.end };
  }
  return null;
}

export function tint(map, order) {
  if (!map) return [140, 152, 170];
  const i = order ? order.indexOf(map) : -1;
  if (i >= 0) return PALETTE[i % 5];
  let h = 0;
  for (const ch of map) h = (h * 31 + ch.codePointAt(0)) % 997;
  return PALETTE[h % 5];
}

export function rangeText(start, end) {
  const a = new Date(start * 1000);
  const b = new Date(end * 1000);
  const nextDay = a.toDateString() !== b.toDateString();
  return `${hhmm(start)} - ${nextDay ? '次日 ' : ''}${hhmm(end)}`;
}

// Track geometry: positions in percent of the span, ticks every 3 local hours, day bands.
export function geometry(list) {
  if (!list.length) return { width: '100%', blocks: [], ticks: [], days: [] };
  const start = list[0].start;
  const end = list[list.length - 1].end;
  const span = Math.max(end - start, 1);
  const pct = (t) => ((t - start) / span) * 100;
  const blocks = list.map((s) => ({ ...s, left: pct(s.start), width: ((s.end - s.start) / span) * 100 }));
  const ticks = [];
  const first = new Date(start * 1000);
  first.setMinutes(0, 0, 0);
  while (first.getHours() % 3 !== 0) first.setHours(first.getHours() + 1);
  if (first.getTime() / 1000 < start) first.setHours(first.getHours() + 3);
  for (let t = first.getTime() / 1000; t <= end; t += 3 * 3600) {
    const p = pct(t);
    ticks.push({ t, left: p, align: p < 3 ? 'start' : p > 97 ? 'end' : 'center', label: hhmm(t) });
  }
  const days = [];
  const day = new Date(start * 1000);
  day.setHours(0, 0, 0, 0);
  while (day.getTime() / 1000 < end) {
    const ds = Math.max(day.getTime() / 1000, start);
    const next = new Date(day);
    next.setDate(next.getDate() + 1);
    const de = Math.min(next.getTime() / 1000, end);
    days.push({ left: pct(ds), width: pct(de) - pct(ds),
      label: `${String(day.getMonth() + 1).padStart(2, '0')}/${String(day.getDate()).padStart(2, '0')}` });
    day.setTime(next.getTime());
  }
  return { width: `${Math.round((span / 3600) * PX_PER_HOUR)}px`, blocks, ticks, days, start, end, span, pct };
}

// "今晚 20:00": today 20:00 local time, or tomorrow's once it has passed.
export function tonightAt20(nowS, plusDays = 0) {
  const d = new Date(nowS * 1000);
  d.setHours(20, 0, 0, 0);
  if (plusDays) d.setDate(d.getDate() + plusDays);
  else if (d.getTime() / 1000 <= nowS) d.setDate(d.getDate() + 1);
  return Math.floor(d.getTime() / 1000);
}

export { mapNameZh };
