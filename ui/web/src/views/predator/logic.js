// The top-rank radar's own rules: thresholds, the local floor history, the trend chart, the race
// estimate against the user's own RP and the leaderboard feed.
import { countOf, localDay, mmdd } from '../stats/logic.js';

export const SEATS = 750;
export const HISTORY_KEY = 'varotoolkit_predator_history_v1';
export const HISTORY_DAYS = 60;
export const PLATFORMS = [
  { key: 'PC', label: 'PC / Steam · EA', short: 'PC', accent: '#e8a15a' },
  { key: 'PS4', label: 'PlayStation', short: 'PS', accent: '#6f9cff' },
  { key: 'X1', label: 'Xbox', short: 'XBOX', accent: '#79c77b' },
  { key: 'SWITCH', label: 'Nintendo Switch', short: 'SWITCH', accent: '#e86f72' },
];
export const NO_DATA = '接口未返回有效的猎杀排位数据，请稍后重试。';
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const DAY_RE = /^\d{4}-\d{2}-\d{2}$/;

export const usable = (e) => !!e && typeof e === 'object' && isNum(e.val) && isNum(e.totalMastersAndPreds) && isNum(e.updateTimestamp);

// A threshold result, or throws the no-data text.
export function acceptThresholds(result) {
  const rp = result && typeof result === 'object' ? result.RP : null;
  if (!rp || typeof rp !== 'object' || Array.isArray(rp) || !Object.values(rp).some(usable)) throw new Error(NO_DATA);
  return result;
}

export function cardFigures(entry) {
  const ok = usable(entry);
  const total = ok ? Math.max(entry.totalMastersAndPreds, 0) : 0;
  const top = Math.min(total, SEATS);
  const foundRank = ok && isNum(entry.foundRank) ? entry.foundRank : -1;
  return { usable: ok, val: ok ? countOf(entry.val) : null, total, top, masters: Math.max(total - top, 0),
    occupancy: Math.min((top / SEATS) * 100, 100), formed: ok && foundRank > 0, foundRank,
    updated: ok ? entry.updateTimestamp : null };
}

// A floor worth keeping: a whole RP above 0 that a player can have (1e308 is an integer too).
const positiveInt = (v) => Number.isInteger(v) && v > 0 && countOf(v) !== null;
function cleanValues(values) {
  if (!values || typeof values !== 'object' || Array.isArray(values)) return null;
  const out = {};
  for (const [k, v] of Object.entries(values)) if (positiveInt(v)) out[k] = v;
  return Object.keys(out).length ? out : null;
}

// The stored history: malformed entries are dropped, the rest sorted by day, the last 60 kept.
export function readHistory(raw) {
  let list;
  try { list = JSON.parse(raw); } catch { return []; }
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const e of list) {
    if (!e || typeof e !== 'object' || typeof e.day !== 'string' || !DAY_RE.test(e.day) || !isNum(e.ts)) continue;
    const values = cleanValues(e.values);
    if (values) out.push({ day: e.day, ts: e.ts, values });
  }
  return out.sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0)).slice(-HISTORY_DAYS);
}

// Today's entry from the usable platforms' floors replaces any earlier one of the same day.
export function recordToday(history, result, now = Date.now()) {
  const values = {};
  for (const [k, e] of Object.entries(result.RP)) if (usable(e) && positiveInt(Math.round(e.val))) values[k] = Math.round(e.val);
  if (!Object.keys(values).length) return history;
  const day = localDay(now);
  return [...history.filter((e) => e.day !== day), { day, ts: now, values }]
    .sort((a, b) => (a.day < b.day ? -1 : 1)).slice(-HISTORY_DAYS);
}

export function mergeHistory(local, server) {
  const byDay = new Map();
  for (const e of [...(local || []), ...(Array.isArray(server) ? server : [])]) {
    if (!e || typeof e.day !== 'string' || !DAY_RE.test(e.day)) continue;
    const values = cleanValues(e.values);
    const prev = byDay.get(e.day);
    const ts = isNum(e.ts) ? e.ts : 0;
    if (!prev) byDay.set(e.day, { day: e.day, ts, values: { ...(values || {}) } });
    else { Object.assign(prev.values, values || {}); prev.ts = Math.max(prev.ts, ts); }
  }
  return [...byDay.values()].filter((e) => Object.keys(e.values).length)
    .sort((a, b) => (a.day < b.day ? -1 : 1)).slice(-HISTORY_DAYS);
}

// ---- Race estimate ----

export const RACE_BADGES = {
  'no-user-rp': '未配置战绩身份', 'insufficient-data': '数据积累不足', achieved: '已达到当前猎杀线',
  'on-track': '稳步追分中', 'falling-behind': '差距暂未缩小',
};

// userPoints: [{ts, rp}] of the user's own snapshots; floors: merged history; floorNow: the current val.
export function raceEstimate({ userPoints, history, code, floorNow, now = Date.now() }) {
  const pts = (userPoints || []).filter((p) => isNum(p.ts) && isNum(p.rp) && p.rp >= 0).sort((a, b) => a.ts - b.ts);
  if (!pts.length) return { status: 'no-user-rp' };
  const current = pts.at(-1).rp;
  if (!isNum(floorNow) || floorNow < 0) return { status: 'insufficient-data', current };
  const gap = floorNow - current;
  const base = { current, floor: floorNow, gap };
  if (gap <= 0) return { ...base, status: 'achieved', ...rates() };

  function rates() {
    // The user's rate: the latest point of each local day, the last 14 days of them.
    const byDay = new Map();
    for (const p of pts) byDay.set(localDay(p.ts), p);
    let days = [...byDay.values()];
    let userRate = null;
    let userDays = days.length;
    if (days.length >= 2) {
      const lastTs = days.at(-1).ts;
      const recent = days.filter((p) => p.ts >= lastTs - 14 * 86400000);
      if (recent.length >= 2) days = recent;
      userDays = days.length;
      userRate = (days.at(-1).rp - days[0].rp) / Math.max(1, (days.at(-1).ts - days[0].ts) / 86400000);
    }
    let floorRate = null;
    const floors = (history || []).filter((e) => positiveInt(e.values?.[code]));
    if (floors.length >= 2) {
      let win = floors.filter((e) => e.ts >= now - 14 * 86400000);
      if (win.length < 2) win = floors;
      if (win.length >= 2 && now - win.at(-1).ts <= 48 * 3600000) {
        const elapsed = Math.round((win.at(-1).ts - win[0].ts) / 86400000);
        floorRate = (win.at(-1).values[code] - win[0].values[code]) / Math.max(1, elapsed);
      }
    }
    return { userRate, floorRate, userDays };
  }
  const r = rates();
  if (r.userRate === null || r.floorRate === null) return { ...base, ...r, status: 'insufficient-data' };
  const diff = r.userRate - r.floorRate;
  // A floor rising at least as fast as the user is never caught: no day count is made up.
  if (diff <= 0) return { ...base, ...r, status: 'falling-behind' };
  const days = Math.ceil(gap / diff);
  const d = new Date(now);
  const date = localDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() + days, d.getHours()).getTime());
  return { ...base, ...r, status: 'on-track', days, date };
}

export const rateText = (r) => (r === null || r === undefined ? '--' : `${r > 0 ? '+' : ''}${r.toFixed(1)}`);

export function raceNote(est) {
  switch (est.status) {
    case 'achieved': return '你的 RP 已达到当前猎杀线——注意猎杀席位还受每平台 750 人上限约束。';
    case 'on-track': return `按最近 ${Math.min(14, est.userDays)} 天的增速，约 ${est.days} 天后 RP 追上底分水平（预计 ${est.date}）。底分与你的增速都会变化，仅供参考。`;
    case 'falling-behind':
      if (est.floorRate > est.userRate) {
        return `按最近 14 天的增速，底分每天比你多涨 ${(est.floorRate - est.userRate).toFixed(1)} RP，照此节奏追不上猎杀线；冲分节奏上来后这里会更新。`;
      }
      return '按最近 14 天的增速，你与猎杀线的差距没有在缩小；冲分节奏上来后这里会更新。';
    default: return '';
  }
}

// ---- Trend chart (viewBox 720 × 180) ----

export const CHART = { w: 720, h: 180, left: 58, right: 14, top: 14, bottom: 24 };
const dayMs = (d) => new Date(`${d}T00:00:00`).getTime();

export function niceStep(raw) {
  if (!(raw > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(raw));
  const m = raw / p;
  return (m < 1.5 ? 1 : m < 3 ? 2 : m < 7 ? 5 : 10) * p;
}

export function floorTrend(history, splitStartDay, hidden = new Set()) {
  const series = {};
  for (const pf of PLATFORMS) series[pf.key] = [];
  for (const e of history) {
    if (e.day < splitStartDay) continue;
    for (const pf of PLATFORMS) if (positiveInt(e.values[pf.key])) series[pf.key].push({ day: e.day, v: e.values[pf.key] });
  }
  const days = [...new Set(Object.values(series).flat().map((p) => p.day))].sort();
  const all = Object.entries(series).filter(([k]) => !hidden.has(k)).flatMap(([, s]) => s.map((p) => p.v));
  const points = Object.values(series).reduce((n, s) => n + s.length, 0);
  if (!days.length) return { days, series, points, lines: {}, ticks: [], dayLabels: [] };
  const vals = all.length ? all : Object.values(series).flat().map((p) => p.v);
  let low = Math.min(...vals);
  let high = Math.max(...vals);
  const pad = Math.max((high - low) * 0.1, 40);
  low -= pad; high += pad;
  const pw = CHART.w - CHART.left - CHART.right;
  const ph = CHART.h - CHART.top - CHART.bottom;
  const t0 = dayMs(days[0]);
  const t1 = dayMs(days.at(-1));
  const x = (d) => (t1 === t0 ? CHART.left + pw / 2 : CHART.left + ((dayMs(d) - t0) / (t1 - t0)) * pw);
  const y = (v) => CHART.top + (1 - (v - low) / (high - low)) * ph;
  const lines = {};
  for (const [k, s] of Object.entries(series)) {
    const segs = [];
    let cur = [];
    s.forEach((p, i) => {
      if (i > 0 && dayMs(p.day) - dayMs(s[i - 1].day) >= 7 * 86400000) { segs.push(cur); cur = []; }
      cur.push({ ...p, x: x(p.day), y: y(p.v) });
    });
    if (cur.length) segs.push(cur);
    lines[k] = segs;
  }
  const step = niceStep((high - low) / 4);
  const ticks = [];
  for (let v = Math.ceil(low / step) * step; v <= high; v += step) {
    ticks.push({ v, y: y(v), label: v >= 100000 ? `${v / 10000 >= 100 ? Math.round(v / 10000) : (v / 10000).toFixed(1)}万` : Math.round(v).toLocaleString('zh-CN') });
  }
  let labelDays = days;
  if (days.length > 7) {
    const n = days.length <= 30 ? 5 : 6;
    const picked = [];
    for (let i = 0; i < n; i += 1) {
      const target = t0 + ((t1 - t0) * i) / (n - 1);
      const near = days.reduce((b, d) => (Math.abs(dayMs(d) - target) < Math.abs(dayMs(b) - target) ? d : b), days[0]);
      if (!picked.includes(near)) picked.push(near);
    }
    labelDays = picked;
  }
  return { days, series, points, lines, ticks, x, y, low, high,
    dayLabels: labelDays.map((d) => ({ day: d, x: x(d), text: d.slice(5) })) };
}

// Latest of the last 8 points and its change against the point 7 earlier (or the first).
export function platformFigure(points) {
  const last8 = points.slice(-8);
  if (!last8.length) return null;
  const latest = last8.at(-1).v;
  const ref = last8.length >= 8 ? last8[0].v : last8[0].v;
  const change = latest - ref;
  return { latest, change, arrow: change > 0 ? '↑' : change < 0 ? '↓' : '→' };
}

// ---- Leaderboard ----

const text = (v) => (typeof v === 'string' ? v.trim() : '');
const intPart = (v) => (isNum(v) ? Math.trunc(v) : 0);

export function parseLeaderboard(doc) {
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('排行榜数据为空');
  if (doc.schemaVersion !== 1) throw new Error(`排行榜数据版本不支持：${doc.schemaVersion}`);
  const platforms = [];
  for (const p of Array.isArray(doc.platforms) ? doc.platforms : []) {
    if (!p || typeof p !== 'object' || !text(p.platform)) continue;
    const players = [];
    for (const r of Array.isArray(p.players) ? p.players : []) {
      if (!r || typeof r !== 'object' || !(Number.isInteger(r.rank) && r.rank > 0)) continue;
      const row = { rank: r.rank, name: text(r.name), rp: Math.max(0, intPart(r.rp)), tier: text(r.tier),
        legend: text(r.legend), platform: text(r.platform), party: text(r.party), status: text(r.status),
        profilePath: text(r.profilePath), delta24h: intPart(r.delta24h), lastMatch: intPart(r.lastMatch),
        untracked: r.untracked === true };
      if (!row.name && !row.untracked) continue;
      players.push(row);
    }
    players.sort((a, b) => a.rank - b.rank);
    const tracked = players.filter((r) => !r.untracked);
    const s = p.summary && typeof p.summary === 'object' ? p.summary : {};
    const given = (v, d) => (isNum(v) ? Math.trunc(v) : d);
    platforms.push({ platform: text(p.platform), players, summary: {
      tracked: given(s.tracked, tracked.length), seats: given(s.seats, players.length),
      cutoff: given(s.cutoff, tracked.at(-1)?.rp ?? null), cutoffRank: given(s.cutoffRank, tracked.at(-1)?.rank ?? null),
      topRp: given(s.topRp, tracked[0]?.rp ?? null),
      topPlayer: typeof s.topPlayer === 'string' ? s.topPlayer : (tracked[0]?.name ?? null),
    } });
  }
  if (!platforms.length) throw new Error('排行榜数据里没有任何可用平台');
  return { schemaVersion: 1, source: text(doc.source), sourceNote: text(doc.sourceNote), generatedAt: text(doc.generatedAt),
    season: text(doc.season), platforms };
}

export function statusOf(status) {
  const s = String(status || '');
  if (/^in match/i.test(s)) return `对局中${s.slice('in match'.length)}`;
  if (/^live/i.test(s)) return '在线';
  return '离线';
}

export const tsText = (ms) => {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};
export { mmdd };
