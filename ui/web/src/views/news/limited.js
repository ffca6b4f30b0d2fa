// The limited-time events panel's logic: event status by local calendar days, store items grouped
// by section with their shared end and urgency.
export const SECTION_LABELS = { 'Street Fighter 6 Collection': '快打旋风 6 联动', Recolors: '复刻皮肤', 'Exotic Shop': '神话商店',
  'Blood Pact Store': '血之盟约商店', 'Select Pack Store': '精选礼包', 'Marked Seasonal Collection': '赛季收藏',
  'Collection Retro Packs': '收藏复刻包', 未分区: '其他商品' };
export const OFFICIAL_NAMES = { Ryu: '隆', 'Chun-Li': '春丽', Elena: '艾莲娜', Luke: '吕克', Akuma: '豪鬼', Cammy: '嘉米', Blanka: '布兰卡', Dhalsim: '达尔西姆' };
export const LITERAL_NAMES = { 'Balance Shift': '平衡偏移', 'Brave Hero': '无畏英雄', 'Terra Nova': '新大陆', 'Vital Signs': '生命体征',
  'Nitro Kustom': '氮气改装', 'The SOS': '求救信号', 'The Snowpiercer': '破雪者' };
export const CURRENCY_LABELS = { 'Varo Coins': 'Varo 金币', 'Crafting Metals': '合成金属' };
export const sectionLabel = (s) => SECTION_LABELS[s] ?? s;
export const itemName = (n) => OFFICIAL_NAMES[n] ?? LITERAL_NAMES[n] ?? n;
export const currencyLabel = (c) => CURRENCY_LABELS[c] ?? c;

function localMidnight(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getFullYear() !== Number(m[1]) || d.getMonth() !== Number(m[2]) - 1 || d.getDate() !== Number(m[3])) return null;
  return d;
}
export function dayDiff(text, now) {
  const d = localMidnight(text);
  if (!d) return null;
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((d - today) / 86400000);
}
export function eventStatus(e, now) {
  const end = dayDiff(e.end, now);
  const start = dayDiff(e.start, now);
  if (end === null || start === null) return null;
  if (end < 0) return 'ended';
  return start > 0 ? 'upcoming' : 'active';
}
export function sortEvents(items, now) {
  const rank = { active: 0, upcoming: 1 };
  const listed = [];
  let ended = 0;
  for (const e of items) {
    const st = eventStatus(e, now);
    if (st === 'active' || st === 'upcoming') listed.push({ ...e, status: st });
    else ended += 1;
  }
  listed.sort((a, b) => rank[a.status] - rank[b.status] || String(a.end).localeCompare(String(b.end)));
  return { listed, ended };
}
export function daysLeftText(e, now) {
  const d = dayDiff(e.end, now);
  if (d === null) return '时间未知';
  if (d < 0) return '已结束';
  if (d === 0) return '今天结束';
  return `还有 ${d} 天`;
}
export function dayLabel(text) {
  const d = localMidnight(text);
  return d ? `${d.getMonth() + 1}月${d.getDate()}日` : String(text);
}
export function dateTimeText(text) {
  const t = Date.parse(text);
  if (Number.isNaN(t)) return String(text);
  const d = new Date(t);
  return `${d.getMonth() + 1}月${d.getDate()}日 ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
export function remainingText(ms) {
  if (ms === null || ms === undefined || Number.isNaN(ms)) return '时间未知';
  if (ms <= 0) return '已结束';
  if (ms < 60000) return '不到 1 分钟';
  const days = Math.floor(ms / 86400000);
  const hours = Math.floor((ms % 86400000) / 3600000);
  const minutes = Math.floor((ms % 3600000) / 60000);
  if (days) return hours ? `${days} 天 ${hours} 小时` : `${days} 天`;
  if (hours) return minutes ? `${hours} 小时 ${minutes} 分` : `${hours} 小时`;
  return `${minutes} 分钟`;
}
export function groupStore(ending, now) {
  const groups = new Map();
  for (const item of ending || []) {
    const t = Date.parse(item.end);
    if (Number.isNaN(t) || t <= now.getTime()) continue;
    const section = item.section || '未分区';
    if (!groups.has(section)) groups.set(section, []);
    groups.get(section).push(item);
  }
  const list = [...groups].map(([section, items]) => {
    const shared = items.every((i) => i.end === items[0].end) ? items[0].end : null;
    const remaining = shared ? Date.parse(shared) - now.getTime() : null;
    let urgency = 'normal';
    if (shared && remaining > 0) urgency = remaining <= 86400000 ? 'critical' : remaining <= 259200000 ? 'soon' : 'normal';
    return { section, items, shared, approx: shared ? items[0].endApprox : false, remaining, urgency,
      literal: items.some((i) => i.name in LITERAL_NAMES) };
  });
  list.sort((a, b) => {
    if (a.shared && b.shared) return a.shared.localeCompare(b.shared);
    if (a.shared) return -1;
    if (b.shared) return 1;
    return b.items.length - a.items.length;
  });
  const withEnd = list.filter((g) => g.shared);
  if (withEnd.length && withEnd.every((g) => g.urgency === 'critical')) for (const g of list) g.urgency = 'normal';
  return list;
}
export function storeIsStale(store, now) {
  if (store.stale) return true;
  const t = Date.parse(store.sourceRead);
  return Number.isNaN(t) || now.getTime() - t > 72 * 3600000;
}
export function unknownNote(sections) {
  const n = (sections || []).reduce((s, x) => s + (x.count || 0), 0);
  if (n <= 0) return '';
  const named = (sections || []).filter((x) => x.section !== '未分区').map((x) => sectionLabel(x.section));
  return `${n} 件商品没有下架时间数据${named.length ? `（${named.join('、')}）` : ''}。`;
}
