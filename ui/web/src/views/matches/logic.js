// The match history view's pure parts: the editable fields, drafts and corrections, filters, the
// summary cards, the daily table and the time and duration texts.

export const FIELDS = [
  { key: 'placement', label: '名次', min: 1, max: 20, short: '名次' },
  { key: 'kills', label: '击杀', min: 0, max: 99, short: '击杀' },
  { key: 'assists', label: '助攻', min: 0, max: 99, short: '助攻' },
  { key: 'knockdowns', label: '击倒', min: 0, max: 99, short: '击倒' },
  { key: 'damage', label: '伤害', min: 0, max: 99999, short: '伤害' },
  { key: 'survivalSeconds', label: '生存时间（秒）', min: 0, max: 86400, short: '生存' },
  { key: 'revives', label: '急救', min: 0, max: 99, short: '急救' },
  { key: 'respawns', label: '重生', min: 0, max: 99, short: '重生' },
];

export const TIME_FILTERS = [
  { id: 'all', label: '全部', days: 0 },
  { id: '30d', label: '近 30 天', days: 30 },
  { id: '7d', label: '近 7 天', days: 7 },
];

const fieldText = (v) => (v === null || v === undefined ? '' : String(v));

export function draftOf(record) {
  const d = { legend: record.legend ?? '' };
  for (const f of FIELDS) d[f.key] = fieldText(record[f.key]);
  return d;
}

export function draftDiffers(draft, record) {
  const fresh = draftOf(record);
  return Object.keys(fresh).some((k) => (draft[k] ?? '') !== fresh[k]);
}

// {patch, errors}: errors by field key; an empty text never clears a value.
export function buildPatch(draft, record) {
  const errors = {};
  const patch = {};
  for (const f of FIELDS) {
    const text = String(draft[f.key] ?? '').trim();
    if (text === '') continue;
    const value = /^[0-9]+$/.test(text) ? Number(text) : NaN;
    if (!Number.isSafeInteger(value) || value < f.min || value > f.max) {
      errors[f.key] = `${f.label}须为 ${f.min}–${f.max} 的整数`;
      continue;
    }
    if (String(value) !== fieldText(record[f.key])) patch[f.key] = value;
  }
  const legend = draft.legend ?? '';
  if (legend !== (record.legend ?? '')) {
    if (legend) patch.legend = legend;
    else errors.legend = '传奇须从下拉选项中选择，不能用空白清除已识别值';
  }
  return { patch, errors };
}

export function filterByTime(records, filterId, now = Date.now()) {
  const f = TIME_FILTERS.find((t) => t.id === filterId);
  if (!f || !f.days) return records;
  const since = now - f.days * 86400000;
  return records.filter((r) => !Number.isFinite(r.createdAt) || r.createdAt >= since);
}

export const needsReview = (r) => Array.isArray(r.reviewNotes) && r.reviewNotes.length > 0;
export const wasEdited = (r) => Array.isArray(r.editedFields) && r.editedFields.length > 0;

const read = (records, key) => records.map((r) => r[key]).filter((v) => Number.isFinite(v));
const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : null);

export function summarize(records) {
  const placements = read(records, 'placement');
  const kills = read(records, 'kills');
  const damage = read(records, 'damage');
  const survival = read(records, 'survivalSeconds');
  const wins = placements.filter((p) => p === 1).length;
  return {
    count: records.length,
    wins,
    winRate: placements.length ? (wins / placements.length) * 100 : null,
    placements: placements.length,
    meanPlacement: mean(placements),
    best: placements.length ? Math.min(...placements) : null,
    killCount: kills.length,
    meanKills: mean(kills),
    killTotal: kills.reduce((a, b) => a + b, 0),
    damageCount: damage.length,
    meanDamage: mean(damage),
    maxDamage: damage.length ? Math.max(...damage) : null,
    survivalCount: survival.length,
    meanSurvival: mean(survival),
    longest: survival.length ? Math.max(...survival) : null,
    review: records.filter(needsReview).length,
    edited: records.filter(wasEdited).length,
  };
}

const pad = (n) => String(n).padStart(2, '0');

function dayKey(ms) {
  if (!Number.isFinite(ms)) return null;
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return null;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Days newest first (unknown last), at most 8; empty unless the records span more than one day.
export function dailyRows(records) {
  const groups = new Map();
  for (const r of records) {
    const k = dayKey(r.createdAt) ?? 'unknown';
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(r);
  }
  if (groups.size <= 1) return [];
  const keys = [...groups.keys()].sort((a, b) => (a === 'unknown' ? 1 : b === 'unknown' ? -1 : b.localeCompare(a))).slice(0, 8);
  const rows = keys.map((k) => {
    const list = groups.get(k);
    const s = summarize(list);
    return { key: k, label: k === 'unknown' ? '时间待核验' : k.slice(5), count: list.length, meanPlacement: s.meanPlacement,
      meanDamage: s.meanDamage, best: s.best };
  });
  const top = Math.max(0, ...rows.map((r) => r.meanDamage ?? 0));
  for (const r of rows) r.bar = !r.meanDamage || !top ? 0 : Math.max(4, Math.round((r.meanDamage / top) * 100));
  return rows;
}

export function duration(seconds) {
  if (seconds === null || seconds === undefined) return '未读取';
  if (!Number.isSafeInteger(seconds) || seconds < 0) return '待核验';
  const h = Math.floor(seconds / 3600), m = Math.floor((seconds % 3600) / 60), s = seconds % 60;
  return h ? `${h}:${pad(m)}:${pad(s)}` : `${pad(m)}:${pad(s)}`;
}

export function cardTime(ms) {
  const d = Number.isFinite(ms) ? new Date(ms) : null;
  if (!d || Number.isNaN(d.getTime())) return { date: '待核验', time: '—' };
  return { date: `${pad(d.getMonth() + 1)}/${pad(d.getDate())}`, time: `${pad(d.getHours())}:${pad(d.getMinutes())}` };
}

export function longTime(ms) {
  const d = Number.isFinite(ms) ? new Date(ms) : null;
  if (!d || Number.isNaN(d.getTime())) return '时间待核验';
  return d.toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });
}

export function placementClass(p) {
  if (!Number.isFinite(p)) return 'none';
  if (p === 1) return 'first';
  if (p <= 3) return 'top3';
  if (p <= 5) return 'top5';
  return 'other';
}

export const fixed1 = (v) => (v === null || v === undefined ? '—' : v.toFixed(1));
export const grouped = (v) => (v === null || v === undefined ? '—' : Math.round(v).toLocaleString('zh-CN'));
