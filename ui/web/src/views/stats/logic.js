// The statistics view's own rules: lookups and their texts, the RP goal, the trend chart, the
// history table and its CSV, the season archive, the weekly report and the share card's range.
// Pure functions over plain data; the components only draw what these return.
import {
  SEASONS, TIERS, UNKNOWN_SEASON, rankLabel, rankedSeasonLabel, seasonOf, tierByKey,
} from '../../data/reference.js';
import { MAX_FIGURE } from '../../services/statsStore.js';

export const PLATFORMS = [
  { value: 'PC', label: 'PC（EA/Steam）' },
  { value: 'PSN', label: 'PlayStation' },
  { value: 'Xbox', label: 'Xbox' },
];
const PLATFORM_VALUES = PLATFORMS.map((p) => p.value);
export const isPlatform = (p) => PLATFORM_VALUES.includes(p);
export const identityKey = (id) => `${id.player}@${id.platform}`;
export const identityText = (id) => (id ? `${id.player} · ${id.platform}` : '');
export const MAX_PLAYER = 64;
export const TTL_MS = 300000;
export const TRACKER_BRAND = 'Tracker Network';

// ---- Numbers from outside answers ----

// A count or score from an answer: a finite number from 0 to the store's bound, else null (a
// string, NaN, a negative value, Infinity or 1e308 is not a number to draw).
export function countOf(v) {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= MAX_FIGURE ? v : null;
}
// zh-CN digit grouping; "--" when absent, "—" when present but not a usable count.
export function grouped(v, absent = '--') {
  if (v === undefined || v === null) return absent;
  const n = countOf(v);
  return n === null ? '—' : Math.round(n).toLocaleString('zh-CN');
}
export const signed = (n) => (n > 0 ? `+${n.toLocaleString('zh-CN')}` : n.toLocaleString('zh-CN'));

const p2 = (n) => String(n).padStart(2, '0');
export const hhmm = (ms) => { const d = new Date(ms); return `${p2(d.getHours())}:${p2(d.getMinutes())}`; };
export const mmdd = (ms) => { const d = new Date(ms); return `${p2(d.getMonth() + 1)}-${p2(d.getDate())}`; };
export const mmddHhmm = (ms) => `${mmdd(ms)} ${hhmm(ms)}`;
export function localDay(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
}
export function localStamp(ms) {
  const d = new Date(ms);
  return `${localDay(ms)} ${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
}

// ---- Lookups ----

export function isValidProfile(p) {
  if (!p || typeof p !== 'object' || !p.global || typeof p.global !== 'object' || Array.isArray(p.global)) return false;
  const g = p.global;
  if (typeof g.name === 'string' && g.name.trim()) return true;
  if (typeof g.uid === 'number' && Number.isSafeInteger(g.uid) && g.uid > 0) return true;
  return typeof g.uid === 'string' && /^\d{5,20}$/.test(g.uid);
}

// The typed player text: {player} or {error}.
export function checkPlayer(text) {
  const player = String(text ?? '').trim();
  if (!player) return { error: '请输入玩家 ID 后再查询。' };
  if (player.length > MAX_PLAYER) return { error: '玩家 ID 过长（上限 64 字符），请检查是否误粘了整段网址。' };
  return { player };
}

// A recent chip "{player}@{platform}": split at the last "@"; null when the tail is no platform.
export function parseChip(key) {
  const at = String(key).lastIndexOf('@');
  if (at <= 0) return null;
  const platform = key.slice(at + 1);
  return isPlatform(platform) ? { player: key.slice(0, at), platform } : null;
}

export function sourceSuffix(source) {
  if (source === 'tracker_gg') return `（备用数据源 ${TRACKER_BRAND}）`;
  if (source === 'trn_web') return '（网页备用数据源）';
  return '';
}

export function statusLine({ busy, phase, error, shown }) {
  if (busy) return phase === 'queued' ? '排队中：正在等待数据源请求窗口。' : '正在同步玩家公开档案。';
  if (error) return shown ? '最新一次查询未成功；下方保留上一次成功档案。' : '查询失败，请检查提示后重试。';
  if (shown) {
    const suffix = sourceSuffix(shown.source);
    return shown.mode === 'cache'
      ? `已读取本机缓存；数据源同步于 ${hhmm(shown.fetchedAt)}${suffix}`
      : `数据源同步完成${suffix}；本机于 ${hhmm(shown.fetchedAt)} 记录`;
  }
  return '输入玩家 ID 后查询公开档案。';
}

export const submitText = ({ busy, phase }) => (phase === 'queued' && busy ? '等待请求窗口…' : busy ? '正在同步档案…' : '查询战绩');

export function contextLine({ busy, error, pending, shown, input }) {
  const S = identityText(shown);
  const same = (a, b) => a && b && a.player === b.player && a.platform === b.platform;
  if (busy && pending && !same(pending, shown)) return `正在查询 ${identityText(pending)}；下方仍为上一次成功档案：${S}`;
  if (error && pending && !same(pending, shown)) return `查询 ${identityText(pending)} 未成功；下方仍为上一次成功档案：${S}`;
  if (input && !same(input, shown)) return `当前输入为 ${identityText(input)}；下方仍为上一次成功档案：${S}`;
  if (error) return `下方为 ${S} 的上一次成功档案。`;
  return `当前展示档案：${S}`;
}

const TRACKER_WORDS = { Kills: '击杀', Damage: '伤害', Wins: '胜场', Headshots: '爆头', 'Sniper Kills': '狙击击杀' };
export function trackerName(name) {
  const n = typeof name === 'string' ? name.trim() : '';
  if (!n) return '数据';
  if (TRACKER_WORDS[n]) return TRACKER_WORDS[n];
  const season = /^season\s*(\d+)\s*wins$/i.exec(n);
  if (season) return `第 ${Number(season[1])} 赛季胜场`;
  return n.replace(/kills|damage|wins/i, (w) => TRACKER_WORDS[w[0].toUpperCase() + w.slice(1).toLowerCase()]);
}

// The selected legend's trackers: its own data, else the data under legends.all.
export function legendTrackers(profile) {
  const sel = profile?.legends?.selected;
  if (!sel || typeof sel !== 'object') return null;
  let data = Array.isArray(sel.data) && sel.data.length ? sel.data : null;
  if (!data) {
    const all = profile?.legends?.all?.[sel.LegendName]?.data;
    data = Array.isArray(all) ? all : [];
  }
  return {
    name: typeof sel.LegendName === 'string' ? sel.LegendName : '',
    trackers: data.filter((t) => t && typeof t === 'object').map((t) => ({ name: trackerName(t.name), value: t.value })),
  };
}

// The rank as the profile gives it, each value checked before it is drawn.
export function profileRank(profile) {
  const r = profile?.global?.rank;
  const rank = r && typeof r === 'object' && !Array.isArray(r) ? r : {};
  const name = typeof rank.rankName === 'string' && rank.rankName.trim() ? rank.rankName : null;
  const div = Number.isInteger(rank.rankDiv) && rank.rankDiv >= 1 && rank.rankDiv <= 4 ? rank.rankDiv : null;
  return { name, division: div, rp: countOf(rank.rankScore), rawRp: rank.rankScore, img: rank.rankImg,
    season: typeof rank.rankedSeason === 'string' ? rank.rankedSeason : null };
}

// RP change between the newest and the previous snapshot with a numeric RP.
export function rpChange(snaps) {
  const withRp = snaps.filter((s) => countOf(s.rankScore) !== null && s.rankScoreKnown !== false);
  if (withRp.length < 2) return null;
  return withRp.at(-1).rankScore - withRp.at(-2).rankScore;
}

// ---- RP goal ----

export const GOAL_KEY = 'varotoolkit_rp_goal_v1';
export const GOAL_INVALID = '目标无效：自定义 RP 需为 1–100000 的整数。';
const goalRp = (v) => (Number.isInteger(v) && v >= 1 && v <= 100000 ? v : null);

export function buildGoal({ kind, rankKey, customRp, predatorLine, season, now = Date.now() }) {
  const base = { createdAt: now };
  if (typeof season === 'string' && season) base.season = season;
  if (kind === 'rank' && rankKey === 'varo predator') kind = 'predator';
  if (kind === 'rank') {
    const t = tierByKey(rankKey);
    if (!t) return null;
    return { kind, rankKey, label: t.zh, targetRp: t.minRp, ...base };
  }
  if (kind === 'predator') return { kind, label: '猎杀', targetRp: goalRp(predatorLine) ?? 16000, ...base };
  if (kind === 'custom') {
    const n = goalRp(customRp);
    return n === null ? null : { kind, customRp: n, label: `${n} RP`, targetRp: n, ...base };
  }
  return null;
}

export function readGoal(raw) {
  let v;
  try { v = JSON.parse(raw); } catch { return null; }
  if (!v || typeof v !== 'object') return null;
  const goal = buildGoal({ kind: v.kind, rankKey: v.rankKey, customRp: v.customRp, predatorLine: v.targetRp,
    season: v.season, now: Number.isFinite(v.createdAt) ? v.createdAt : 0 });
  if (!goal) return null;
  if (typeof v.label === 'string') goal.label = v.label;
  return goal;
}

// The newest day's floor of the platform in the local top-rank history.
export const PLATFORM_CODE = { PC: 'PC', PSN: 'PS4', Xbox: 'X1' };
export function predatorLine(history, platform) {
  const code = PLATFORM_CODE[platform];
  if (!code || !Array.isArray(history)) return null;
  for (let i = history.length - 1; i >= 0; i -= 1) {
    const v = history[i]?.values?.[code];
    if (Number.isInteger(v) && v > 0) return { rp: v, day: history[i].day };
  }
  return null;
}

export function goalProgress(goal, snaps, line) {
  if (!goal) return null;
  const target = goal.kind === 'predator' && line && Number.isInteger(line.rp) ? line.rp : goal.targetRp;
  if (!(target > 0)) return null;
  const newest = snaps.at(-1);
  const current = newest && newest.rankScoreKnown !== false ? countOf(newest.rankScore) : null;
  const out = { target, current, remaining: null, achieved: false, percent: 0, asOf: newest ? newest.ts : null,
    seasonMismatch: false, line: goal.kind === 'predator' ? line : undefined };
  if (current !== null) {
    out.remaining = target - current;
    out.achieved = out.remaining <= 0;
    out.percent = Math.min(100, Math.max(0, (current / target) * 100));
  }
  const snapSeason = newest?.rankedSeason;
  out.seasonMismatch = !!(goal.season && snapSeason && goal.season !== snapSeason);
  return out;
}

export const goalTiers = () => TIERS.filter((t) => t.key !== 'varo predator');

// ---- Daily RP list ----

export function dailyRp(snaps) {
  const byDay = new Map();
  for (const s of [...snaps].sort((a, b) => a.ts - b.ts)) {
    const d = localDay(s.ts);
    if (!byDay.has(d)) byDay.set(d, null);
    const rp = s.rankScoreKnown !== false ? countOf(s.rankScore) : null;
    if (rp !== null) byDay.set(d, rp);
  }
  const days = [...byDay].sort((a, b) => (a[0] < b[0] ? -1 : 1)).slice(-14);
  return days.map(([day, rp], i) => {
    const prev = i > 0 ? days[i - 1][1] : null;
    return { day, rp, delta: rp !== null && prev !== null ? rp - prev : null };
  });
}

// ---- Trend chart ----

export const TREND_RANGES = [
  { id: 'all', label: '全部', days: null }, { id: '30d', label: '30 天', days: 30 },
  { id: '7d', label: '7 天', days: 7 }, { id: '24h', label: '24 小时', days: 1 },
];
export const TREND_METRICS = [
  { id: 'rp', label: 'RP', field: 'rankScore' }, { id: 'kills', label: '击杀', field: 'totalKills' },
  { id: 'damage', label: '伤害', field: 'totalDamage' },
];

export function axisLabel(v) {
  if (Math.abs(v) >= 100000) {
    const w = v / 10000;
    return `${Math.abs(w) >= 100 ? Math.round(w) : w.toFixed(1)}万`;
  }
  return Math.round(v).toLocaleString('zh-CN');
}

export function trendScale(values) {
  const min = Math.min(...values);
  const max = Math.max(...values);
  const span = (max - min) / 3;
  let step = 1;
  if (span > 0) {
    const k = Math.floor(Math.log10(span));
    step = [1, 2, 2.5, 5, 10].map((m) => m * 10 ** k).find((s) => s >= span) ?? 10 ** (k + 1);
  }
  const axisMin = Math.floor(min / step) * step;
  const axisMax = Math.ceil(max / step) * step;
  const flat = axisMax === axisMin;
  // Lines counted, not stepped to: at 2^53 and above adding a step of 1 no longer moves a number.
  const lines = flat ? 0 : Math.min(Math.round((axisMax - axisMin) / step), 10);
  let grid = [];
  for (let i = 0; i <= lines; i += 1) grid.push(axisMin + i * step);
  if (grid.length > 5) grid = grid.filter((_, i) => i % 2 === 0 || i === grid.length - 1);
  return { axisMin, axisMax, step, flat, grid };
}

export function trend(snaps, rangeId, metricId, now = Date.now()) {
  const range = TREND_RANGES.find((r) => r.id === rangeId) || TREND_RANGES[0];
  const metric = TREND_METRICS.find((m) => m.id === metricId) || TREND_METRICS[0];
  const inRange = range.days ? snaps.filter((s) => s.ts >= now - range.days * 86400000) : snaps;
  const points = [];
  for (const s of inRange) {
    const v = s[metric.field];
    // Counts beyond 2^53 are no counts anyone has: a broken answer, not a point on the line.
    if (typeof v !== 'number' || !Number.isFinite(v) || Math.abs(v) > Number.MAX_SAFE_INTEGER) continue;
    if (metric.id === 'rp' && !(v > 0)) continue;
    if (metric.id !== 'rp' && v < 0) continue;
    points.push({ ts: s.ts, v, snap: s });
  }
  const base = { range, metric, count: range.days ? inRange.length : snaps.length, points: [], dots: [], grid: [],
    timeLabels: [], line: '', empty: '' };
  if (!points.length) {
    if (snaps.length >= 2 && range.days && !inRange.length) base.empty = `${range.label}内没有本机快照，试试切换更大的时间范围。`;
    else if (snaps.length >= 2) base.empty = `${metric.label} 指标没有可用的有效快照，试试切换其它指标。`;
    else base.empty = `完成至少两次网络查询后，这里会生成 ${metric.label} 走势折线图。`;
    return base;
  }
  const sc = trendScale(points.map((p) => p.v));
  const n = points.length;
  const placed = points.map((p, i) => ({ ...p,
    x: n === 1 ? 8 : 8 + (i / (n - 1)) * 80,
    y: sc.flat ? 48 : 4 + (1 - (p.v - sc.axisMin) / (sc.axisMax - sc.axisMin)) * 88 }));
  let dots = placed;
  if (n > 40) {
    const size = Math.ceil(n / 20);
    dots = [];
    for (let i = 0; i < n; i += size) {
      const bucket = placed.slice(i, i + size);
      let lo = bucket[0];
      let hi = bucket[0];
      for (const p of bucket) { if (p.v < lo.v) lo = p; if (p.v > hi.v) hi = p; }
      for (const p of [lo, hi].sort((a, b) => a.ts - b.ts)) if (dots.at(-1) !== p) dots.push(p);
    }
  }
  const labelAt = [placed[0], ...(n >= 8 ? [placed[Math.floor((n - 1) / 2)]] : []), placed[n - 1]];
  const timeLabels = [];
  for (const p of labelAt) {
    const text = mmddHhmm(p.ts);
    if (timeLabels.at(-1)?.text !== text) timeLabels.push({ x: p.x, text });
  }
  const grid = (sc.flat ? [sc.axisMin] : sc.grid).map((v) => ({ v, label: axisLabel(v),
    y: sc.flat ? 48 : 4 + (1 - (v - sc.axisMin) / (sc.axisMax - sc.axisMin)) * 88 }));
  return { ...base, points: placed, dots, grid, timeLabels,
    line: n >= 2 ? placed.map((p) => `${p.x.toFixed(2)},${p.y.toFixed(2)}`).join(' ') : '' };
}

// ---- History table ----

export function historyRows(snaps) {
  const rows = snaps.map((s, i) => {
    const prev = snaps[i - 1];
    const rp = countOf(s.rankScore);
    const prp = prev ? countOf(prev.rankScore) : null;
    return { snap: s, rp, delta: rp !== null && prp !== null ? rp - prp : null };
  });
  return rows.reverse();
}

// ---- Text exports ----

const PLAIN_NUMBER = /^-?\d+(\.\d+)?$/;
// A text a spreadsheet would read as a formula gets an apostrophe in front.
export function formulaSafe(v) {
  const t = v === undefined || v === null ? '' : typeof v === 'number' ? (Number.isFinite(v) ? String(v) : '') : String(v);
  return /^[=+\-@\t\r]/.test(t) && !PLAIN_NUMBER.test(t) ? `'${t}` : t;
}
// Default file names keep the player's name without the characters file systems refuse.
export const safeFilePart = (t) => String(t).replace(/[\\/:*?"<>|]/g, '_');

// ---- Season archive ----

export function seasonGroups(snaps) {
  const groups = new Map();
  for (const s of [...snaps].sort((a, b) => a.ts - b.ts)) {
    const ranked = rankedSeasonLabel(s.rankedSeason);
    const cal = ranked ? null : seasonOf(s.ts);
    const key = ranked ? `r:${ranked}` : `c:${cal ? cal.id : 'unknown'}`;
    let g = groups.get(key);
    if (!g) {
      g = { key, season: cal, label: ranked || (cal ? cal.label : UNKNOWN_SEASON), first: s, last: s, peak: null,
        valley: null, count: 0, snapshots: [] };
      groups.set(key, g);
    }
    g.last = s;
    g.count += 1;
    g.snapshots.push(s);
    const rp = countOf(s.rankScore);
    if (rp !== null) {
      g.peak = g.peak === null ? rp : Math.max(g.peak, rp);
      g.valley = g.valley === null ? rp : Math.min(g.valley, rp);
    }
  }
  return [...groups.values()].sort((a, b) => a.first.ts - b.first.ts);
}

// ---- Weekly report ----

export function weeklyReport(snaps, days = 7, now = Date.now()) {
  const start = now - days * 86400000;
  const inWin = snaps.filter((s) => s.ts >= start && s.ts <= now).sort((a, b) => a.ts - b.ts);
  const groups = new Map();
  for (const s of inWin) {
    const k = `${String(s.player).toLowerCase()}@${s.platform}`;
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(s);
  }
  const rows = [...groups.values()].map((list) => {
    const first = list[0];
    const last = list.at(-1);
    const a = countOf(first.rankScore);
    const b = countOf(last.rankScore);
    return { player: first.player, platform: first.platform, first, last,
      delta: list.length >= 2 && a !== null && b !== null ? b - a : null,
      rankChanged: (first.rankName || '') !== (last.rankName || '') || first.rankDiv !== last.rankDiv, queries: list.length };
  });
  let gain = null;
  let drop = null;
  for (const r of rows) {
    if (r.delta === null) continue;
    if (!gain || r.delta > gain.delta) gain = r;
    if (!drop || r.delta < drop.delta) drop = r;
  }
  const sorted = [...rows].sort((x, y) => (x.delta === null) - (y.delta === null) || (y.delta ?? 0) - (x.delta ?? 0));
  return { days, start, end: now, rows: sorted, players: rows.length, queries: inWin.length, gain, drop };
}

export const deltaText = (d) => (d === null ? '--' : d > 0 ? `+${d.toLocaleString('zh-CN')} RP` : `${d.toLocaleString('zh-CN')} RP`);
const snapRank = (s) => rankLabel(s.rankName, s.rankDiv);

export function weeklyText(rep) {
  const lines = [
    `Varo Vodorez 战绩周报（近 ${rep.days} 天）`,
    `统计区间：${mmddHhmm(rep.start)} ~ ${mmddHhmm(rep.end)}`,
    `玩家数：${rep.players} · 查询快照数：${rep.queries}`,
    '',
    '玩家明细（按 RP 变化排序）：',
    ...rep.rows.map((r) => `- ${formulaSafe(r.player)}（${formulaSafe(r.platform)}）：${snapRank(r.first)} → ${snapRank(r.last)}，${deltaText(r.delta)}，查询 ${r.queries} 次${r.rankChanged ? '（段位变动）' : ''}`),
  ];
  return lines.join('\r\n');
}

// Tags typed with full-width or plain commas.
export const splitTags = (t) => String(t ?? '').split(/[，,]/).map((x) => x.trim()).filter(Boolean);

// ---- Share card range ----

export const CARD_RANGES = [
  { id: 'today', label: '今日', hint: '今天 00:00 起', word: '今日上分' },
  { id: 'yesterday', label: '昨日', hint: '昨天全天', word: '昨日上分' },
  { id: 'last3', label: '近 3 天', hint: '含今日', word: '近 3 天上分' },
  { id: 'last7', label: '近 7 天', hint: '含今日', word: '近 7 天上分' },
  { id: 'last14', label: '近 14 天', hint: '含今日', word: '近 14 天上分' },
];
const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];
const md = (ms) => { const d = new Date(ms); return `${p2(d.getMonth() + 1)}/${p2(d.getDate())}`; };

export function rangeWindow(rangeId, fetchTime) {
  const d = new Date(fetchTime);
  const dayStart = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const back = (n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() - n).getTime();
  switch (rangeId) {
    case 'yesterday': return { start: back(1), end: dayStart, endIncluded: false };
    case 'last3': return { start: back(2), end: fetchTime, endIncluded: true };
    case 'last7': return { start: back(6), end: fetchTime, endIncluded: true };
    case 'last14': return { start: back(13), end: fetchTime, endIncluded: true };
    default: return { start: dayStart, end: fetchTime, endIncluded: true };
  }
}

export function rangeResult(snaps, rangeId, fetchTime) {
  const w = rangeWindow(rangeId, fetchTime);
  const inWin = snaps.filter((s) => s.ts >= w.start && (w.endIncluded ? s.ts <= w.end : s.ts < w.end)).sort((a, b) => a.ts - b.ts);
  if (!inWin.length) return null;
  const rpOf = (s) => (s.rankScoreKnown !== false ? countOf(s.rankScore) : null);
  const last = inWin.at(-1);
  const season = typeof last.rankedSeason === 'string' ? last.rankedSeason.trim() : '';
  let baseline = null;
  for (const s of snaps) if (s.ts < w.start && rpOf(s) !== null && (!baseline || s.ts > baseline.ts)) baseline = s;
  const bSeason = baseline && typeof baseline.rankedSeason === 'string' ? baseline.rankedSeason.trim() : '';
  if (baseline && bSeason && season && bSeason !== season) baseline = null;
  const before = baseline ? rpOf(baseline) : null;
  const after = rpOf(last);
  const delta = before !== null && after !== null ? after - before : null;
  const oneDay = localDay(inWin[0].ts) === localDay(last.ts);
  return {
    before, after, delta, estimable: !!baseline && delta !== null,
    series: inWin.map(rpOf).filter((v) => v !== null),
    dayLabel: oneDay ? md(last.ts) : `${md(inWin[0].ts)}–${md(last.ts)}`,
    weekday: oneDay ? WEEKDAYS[new Date(last.ts).getDay()] : '',
    samples: inWin.length, lastTime: last.ts, baselineTime: baseline ? baseline.ts : null,
  };
}

// ---- Season recap ----

const MODE_TITLES = { 'mode-0': '大逃杀积分赛', 'mode-1': '非积分赛大逃杀', 'mode-2': '外卡模式', 'mode-3': '射击场' };
export const modeTitle = (id, index) => MODE_TITLES[id] || `模式 ${index + 1}`;
// The recap's chip names the season of the season table that holds now.
export function recapSeasonChip(now = Date.now()) {
  const s = seasonOf(now) || SEASONS.at(-1);
  const m = /^第 (\d+) 赛季(?: · (.+))?$/.exec(s.label);
  return m ? `赛季 ${m[1]}${m[2] ? ` · ${m[2]}` : ''}` : s.label;
}
