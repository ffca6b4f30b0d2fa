// Pick-rate rows, the trend chart geometry, season options and the professional-match aggregates.
import { legendZh, normalizeKey } from './shared.js';

// A number from a data file is used only when finite; anything else counts as missing.
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function pickRateRows(series) {
  if (!Array.isArray(series) || !series.length || !Array.isArray(series[0]?.data)) return null;
  const dates = series[0].data;
  let e = -1;
  for (let i = dates.length - 1; i >= 0; i -= 1) if (dates[i] !== null && dates[i] !== undefined) { e = i; break; }
  if (e < 0) return null;
  const rows = [];
  const seen = new Set();
  for (const s of series.slice(1)) {
    if (!s || typeof s.name !== 'string' || !Array.isArray(s.data)) continue;
    // A legend listed twice keeps its first series: a duplicate must not double the day's total.
    const k = normalizeKey(s.name);
    if (seen.has(k)) continue;
    seen.add(k);
    const v = num(s.data[e]);
    if (v === null || v < 0) continue;
    let prev = null;
    for (let d = e - 7; d >= e - 14 && d >= 0; d -= 1) {
      const p = num(s.data[d]);
      if (p !== null && p > 0) { prev = p; break; }
    }
    rows.push({ en: s.name, zh: legendZh(s.name), v, pct: prev === null ? null : ((v - prev) / prev) * 100, data: s.data });
  }
  rows.sort((a, b) => b.v - a.v);
  return { rows, total: rows.reduce((t, r) => t + r.v, 0), date: dates[e], days: dates.length, first: dates[0] };
}

export function changeText(pct) {
  if (pct === null || !Number.isFinite(pct)) return { text: '—', dir: 'flat' };
  const arrow = pct > 0.5 ? '▲' : pct < -0.5 ? '▼' : '·';
  return { text: `${arrow} ${pct > 0 ? '+' : ''}${pct.toFixed(1)}%`, dir: pct > 0.5 ? 'up' : pct < -0.5 ? 'down' : 'flat' };
}

export const CHART = { w: 940, h: 190, left: 44, right: 14, top: 14, bottom: 26 };

export function trendChart(dates, data) {
  const from = Math.max(0, dates.length - 180);
  const points = [];
  for (let i = from; i < dates.length; i += 1) {
    const v = num(data[i]);
    if (v !== null && v >= 0) points.push({ i: i - from, v, date: dates[i] });
  }
  if (!points.length) return null;
  let lo = Math.min(...points.map((p) => p.v)), hi = Math.max(...points.map((p) => p.v));
  const pad = (hi - lo || 1) * 0.15;
  lo = Math.max(0, lo - pad);
  hi += pad;
  const pw = CHART.w - CHART.left - CHART.right, ph = CHART.h - CHART.top - CHART.bottom;
  const lastI = points[points.length - 1].i;
  // A single point has no x extent: it sits in the middle of the plot.
  const x = (i) => CHART.left + (lastI > 0 ? (i / lastI) * pw : pw / 2);
  const y = (v) => CHART.top + (1 - (v - lo) / (hi - lo)) * ph;
  const pieces = [];
  let piece = [];
  points.forEach((p, k) => {
    if (k > 0 && p.i - points[k - 1].i > 1) { pieces.push(piece); piece = []; }
    piece.push(`${x(p.i).toFixed(1)},${y(p.v).toFixed(1)}`);
  });
  pieces.push(piece);
  const grid = [0, 1, 2, 3].map((k) => ({ y: CHART.top + (ph * k) / 3, label: (hi - ((hi - lo) * k) / 3).toFixed(1) }));
  const n = points.length;
  const xLabels = [0, 1, 2, 3].map((k) => points[Math.floor(((n - 1) * k) / 3)]).map((p) => ({ x: x(p.i), label: String(p.date).slice(5) }));
  const last = points[n - 1];
  return { pieces, grid, xLabels, dot: { x: x(last.i), y: y(last.v), label: `${last.v.toFixed(2)}%`,
    lx: Math.min(x(last.i) + 6, CHART.w - 60), ly: y(last.v) - 6 } };
}

export function seasonOptions(builds) {
  const seen = new Map();
  for (const b of builds) {
    const code = b?.parsed?.season_code;
    if (code === undefined || code === null || seen.has(String(code))) continue;
    const season = b.parsed.season;
    seen.set(String(code), { code: String(code), label: season === undefined || season === null ? String(code) : `S${season}`, n: Number(code) });
  }
  return [...seen.values()].sort((a, b) => b.n - a.n).map(({ code, label }) => ({ code, label }));
}
export function filterBuilds(builds, value) {
  return value === 'all' ? builds : builds.filter((b) => String(b?.parsed?.season_code) === String(value));
}
export function buildsOf(doc) {
  const builds = doc?.data?.builds;
  return Array.isArray(builds) ? builds.filter((b) => b && typeof b === 'object') : [];
}

export function aggregateWeapons(builds) {
  let games = 0;
  const byKey = new Map();
  let latest = '';
  for (const b of builds) {
    const g = num(b.game_count) ?? 0;
    games += g;
    const date = b?.parsed?.build_date;
    if (typeof date === 'string' && date > latest) latest = date;
    for (const w of Array.isArray(b.weapons) ? b.weapons : []) {
      if (!w || typeof w.weapon !== 'string') continue;
      const k = normalizeKey(w.weapon);
      const row = byKey.get(k) ?? { key: k, en: w.weapon, usage: 0, kills: 0, damage: 0, ds: 0, g: 0 };
      row.usage += num(w.usage_count) ?? 0;
      row.kills += num(w.total_kills) ?? 0;
      row.damage += num(w.total_damage) ?? 0;
      if (num(w.down_share) !== null) { row.ds += w.down_share * g; row.g += g; }
      byKey.set(k, row);
    }
  }
  const rows = [...byKey.values()].map((r) => ({ ...r, downShare: r.g ? r.ds / r.g : null })).sort((a, b) => b.usage - a.usage);
  return { games, rows, totalUse: rows.reduce((t, r) => t + r.usage, 0), latest };
}

export function aggregateLegends(builds) {
  let games = 0;
  const byKey = new Map();
  for (const b of builds) {
    const g = num(b.game_count) ?? 0;
    games += g;
    for (const l of Array.isArray(b.legends) ? b.legends : []) {
      if (!l || typeof l.legend_name !== 'string') continue;
      const k = normalizeKey(l.legend_name);
      const row = byKey.get(k) ?? { key: k, en: l.legend_name, picks: 0, kills: 0, pr: 0, ap: 0, wr: 0, prN: 0, apN: 0, wrN: 0, n: 0 };
      row.picks += num(l.pick_count) ?? 0;
      row.kills += num(l.total_kills) ?? 0;
      if (num(l.pick_rate) !== null) { row.pr += l.pick_rate * g; row.prN += g; }
      if (num(l.avg_placement) !== null) { row.ap += l.avg_placement * g; row.apN += g; }
      if (num(l.win_rate) !== null) { row.wr += l.win_rate * g; row.wrN += g; }
      row.n += g;
      byKey.set(k, row);
    }
  }
  const rate = (sum, n) => (n ? sum / n : null);
  const rows = [...byKey.values()].map((r) => ({ key: r.key, en: r.en, picks: r.picks, kills: r.kills,
    pickRate: r.prN ? rate(r.pr, r.n) : null, avgPlacement: r.apN ? rate(r.ap, r.n) : null, winRate: r.wrN ? rate(r.wr, r.n) : null })).sort((a, b) => b.picks - a.picks);
  return { games, rows };
}

// Tags of the season list: "S29.1" is the second half; "S29" is the first half when a second exists.
export function seasonTag(label, options) {
  const m = /^S(\d+)(?:\.(\d+))?$/.exec(label);
  if (!m) return '';
  if (m[2]) return '下半';
  return options.some((o) => o.label !== label && o.label.startsWith(`S${m[1]}.`)) ? '上半' : '';
}
