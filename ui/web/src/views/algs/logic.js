// The esports view's own rules: the built-in calendar, which payloads are usable, the clock rules
// that make an event, region or match day "live", the default selection, the request fields of a
// match day and the standings computed from a score matrix.

export const REGION_ORDER = ['APAC_S', 'APAC_N', 'EMEA', 'NA'];
export const REGION_LONG = {
  Global: '全球（LAN）', EMEA: '欧洲 · 中东 · 非洲', NA: '美洲', Americas: '美洲', APAC_N: '亚太北部', 'APAC North': '亚太北部',
  APAC_S: '亚太南部', 'APAC South': '亚太南部', SA: '南美（已并入美洲，Y6 起无独立赛事）',
};
export const REGION_SHORT = { NA: '美洲', EMEA: '欧洲中东非', APAC_N: '亚太北', APAC_S: '亚太南', SA: '南美', Global: '全球' };
export const TIERS = {
  lan: { badge: 'LAN 顶级赛', desc: '全球线下大赛：季后赛 / 冠军赛', accent: '#f4c86a' },
  regional: { badge: '赛区联赛', desc: '各赛区最高级别常规联赛', accent: '#63d39a' },
  qualifier: { badge: '预选赛', desc: '晋级赛 / 资格赛 / 最后机会赛', accent: '#73b9e8' },
  minor: { badge: '次级赛事', desc: '公开赛 / B 级联赛 / 娱乐赛', accent: '#9aa5b3' },
};
export const STATE_LABELS = { scheduled: '未开始', live: '进行中', completed: '已结束', postponed: '已延期', cancelled: '已取消' };
export const PLACEMENT_POINTS = [12, 9, 7, 5, 4, 3, 3, 2, 2, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0];
export const MATCH_POINT = 50;
const HOUR = 3600000;
const DAY = 86400000;

// ---- Built-in calendar ---------------------------------------------------------------------

const LEAGUE_TIMES = {
  NA: ['15:00', '17:30', '-07:00'], EMEA: ['19:00', '21:30', '+02:00'], APAC_N: ['18:00', '20:30', '+09:00'], APAC_S: ['12:00', '14:30', '+08:00'],
};

function addDays(date, n) {
  const d = new Date(`${date}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + n);
  return d.toISOString().slice(0, 10);
}

// The listed end plus the half hour a match day usually runs over.
function endWithSlack(time) {
  const [h, m] = time.split(':').map(Number);
  const total = h * 60 + m + 30;
  return `${String(Math.floor(total / 60)).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}

function leagueSchedule(split, days, final, region) {
  const [from, to, zone] = LEAGUE_TIMES[region];
  const slots = days.map(([date, week], i) => {
    const day = region === 'APAC_S' && i === days.length - 1 ? addDays(date, -1) : date;
    return {
      id: `s${split}-${region.toLowerCase()}-w${week}-d${i + 1}`, kind: 'regular', week, order: i + 1,
      startsAt: `${day}T${from}:00${zone}`, endsAt: `${day}T${endWithSlack(to)}:00${zone}`,
      label: `比赛日 ${i + 1}`, apiStage: `Day${i + 1}`, apiDay: 'Finals',
    };
  });
  const finalDay = region === 'APAC_S' ? addDays(final, -1) : final;
  slots.push({
    id: `s${split}-${region}-regional-final`, kind: 'regional_final', order: 10, startsAt: `${finalDay}T${from}:00${zone}`,
    endsAt: `${finalDay}T${endWithSlack(to)}:00${zone}`, label: '地区决赛', apiStage: 'Finals', apiDay: 'Finals',
  });
  return slots;
}

function leagueDays(start, weeks, perWeekOffsets) {
  const seen = {};
  return weeks.map((w) => {
    const k = seen[w] = (seen[w] ?? -1) + 1;
    return [addDays(start, (w - 1) * 7 + perWeekOffsets[k]), w];
  });
}

const SPLIT1_DAYS = leagueDays('2026-04-04', [1, 1, 2, 3, 4, 5, 8, 8, 9], [0, 1]);
SPLIT1_DAYS[8] = ['2026-05-31', 9];
const SPLIT2_DAYS = leagueDays('2026-08-21', [1, 1, 1, 2, 2, 2, 3, 3, 3], [0, 1, 2]);
const LEAGUE_REGIONS = ['NA', 'EMEA', 'APAC_N', 'APAC_S'];

function session(label, apiDay, date, time) {
  return { label, apiDay, startsAt: `${date}T${time}:00+08:00`, games: 6 };
}

const S2_PLAYOFFS = [
  { id: 'po-s2-d1', kind: 'group_stage', week: 1, order: 1, startsAt: '2026-10-29T09:45:00+08:00', endsAt: '2026-10-29T19:30:00+08:00',
    label: '小组赛 · 第 1 日', apiStage: 'Group Stage', apiDay: 'Day1',
    sessions: [session('A 组 vs B 组', 'AvB', '2026-10-29', '09:45'), session('C 组 vs D 组', 'CvD', '2026-10-29', '13:00'),
      session('A 组 vs C 组', 'AvC', '2026-10-29', '16:15')] },
  { id: 'po-s2-d2', kind: 'group_stage', week: 1, order: 2, startsAt: '2026-10-30T09:45:00+08:00', endsAt: '2026-10-30T19:30:00+08:00',
    label: '小组赛 · 第 2 日', apiStage: 'Group Stage', apiDay: 'Day2',
    sessions: [session('B 组 vs D 组', 'BvD', '2026-10-30', '09:45'), session('A 组 vs D 组', 'AvD', '2026-10-30', '13:00'),
      session('B 组 vs C 组', 'BvC', '2026-10-30', '16:15')] },
  { id: 'po-s2-d3', kind: 'group_stage', week: 1, order: 3, startsAt: '2026-10-31T09:45:00+08:00', endsAt: '2026-10-31T19:30:00+08:00',
    label: '胜者组·败者组', apiStage: 'Group Stage', apiDay: 'Day3',
    sessions: [session('淘汰赛第 1 轮', 'LosersRound1', '2026-10-31', '09:45'), session('胜者组', 'WinnersRound1', '2026-10-31', '13:00'),
      session('淘汰赛第 2 轮', 'LosersRound2', '2026-10-31', '16:15')] },
  { id: 'po-s2-finals', kind: 'finals', order: 4, startsAt: '2026-11-01T10:00:00+08:00', endsAt: '2026-11-01T18:00:00+08:00',
    label: '赛点制总决赛', apiStage: 'Finals', apiDay: 'Finals', sessions: [session('赛点制总决赛', 'Finals', '2026-11-01', '10:00')] },
];

const S1_PLAYOFFS = [1, 2, 3].map((n) => ({
  id: `po-s1-d${n}`, kind: 'group_stage', week: 1, order: n, startsAt: `2026-07-0${6 + n}T10:00:00+08:00`, endsAt: `2026-07-0${6 + n}T19:00:00+08:00`,
  label: `小组赛 · 第 ${n} 日`, apiStage: 'Group Stage', apiDay: `Day${n}`,
})).concat([
  { id: 'po-s1-survivor', kind: 'survivor', order: 4, startsAt: '2026-07-10T10:00:00+08:00', endsAt: '2026-07-10T19:00:00+08:00',
    label: '幸存者轮', apiStage: 'Survivor', apiDay: 'Survivor' },
  { id: 'po-s1-finals', kind: 'finals', order: 5, startsAt: '2026-07-12T10:00:00+08:00', endsAt: '2026-07-12T18:00:00+08:00',
    label: '赛点制总决赛', apiStage: 'Finals', apiDay: 'Finals' },
]);

const QUALIFIED_S2 = ['A', 'B', 'C', 'D'].flatMap((group, g) => Array.from({ length: 10 }, (_, i) => ({
  name: `${group} 组 · 种子 ${i + 1}`, region: REGION_ORDER[(g + i) % 4], placement: i + 1, group,
})));

function byRegion(fn) { return Object.fromEntries(LEAGUE_REGIONS.map((r) => [r, fn(r)])); }

export function builtinCalendar() {
  return {
    schemaVersion: 2,
    generatedAt: '2026-10-28T00:00:00Z',
    timeline: [
      { date: '2026-04-05', zh: '职业联赛 S1', en: 'Pro League S1', done: false },
      { date: '2026-07-07', zh: 'S1 季后赛', en: 'Split 1 Playoffs', done: false },
      { date: '2026-08-01', zh: '国家杯预选', en: 'ENC Qualifiers', done: false },
      { date: '2026-08-21', zh: '职业联赛 S2', en: 'Pro League S2', done: false },
      { date: '2026-10-29', zh: 'S2 季后赛', en: 'Split 2 Playoffs', done: false },
      { date: '2026-11-20', zh: '最后机会预选', en: 'Last Chance Qualifier', done: false },
      { date: '2027-01-28', zh: '冠军赛', en: 'Championship', done: false },
      { date: '2027-11', datePrecision: 'month', zh: '国家杯正赛（延期）', en: 'Nations Cup (postponed)', done: false },
    ],
    events: [
      { key: 'pl-s1', zh: '职业联赛 S1', en: 'Pro League Split 1', date: '2026-04-05', status: 'done', tier: 'regional', view: 'pl',
        regions: [...LEAGUE_REGIONS], schedule: byRegion((r) => leagueSchedule(1, SPLIT1_DAYS, '2026-06-07', r)),
        brief: '四大赛区常规联赛，九个比赛日后进入地区决赛。', rule: '每个比赛日 6 局，名次分 + 击杀分累计。', path: '各赛区前列队伍晋级 S1 季后赛。' },
      { key: 'po-s1', zh: 'S1 季后赛', en: 'Split 1 Playoffs', date: '2026-07-07', status: 'done', tier: 'lan', view: 'playoffs',
        regions: ['Global'], globalSchedule: S1_PLAYOFFS, champion: 'UNL', prize: '$2,000,000',
        brief: '全球线下季后赛。', rule: '小组赛、幸存者轮后进入赛点制总决赛。', path: '决赛前列获得冠军赛积分。' },
      { key: 'enc-q', zh: '国家杯预选', en: 'ENC Qualifiers', date: '2026-08-01', status: 'done', tier: 'qualifier', view: 'enc',
        regions: ['NA', 'EMEA', 'APAC_S'], brief: '以国家为单位的线上预选。', rule: '各赛区分组积分赛。', path: '晋级国家杯正赛。' },
      { key: 'pl-s2', zh: '职业联赛 S2', en: 'Pro League Split 2', date: '2026-08-21', status: 'done', tier: 'regional', view: 'pl',
        regions: [...LEAGUE_REGIONS], schedule: byRegion((r) => leagueSchedule(2, SPLIT2_DAYS, '2026-09-13', r)),
        brief: '四大赛区常规联赛第二赛段。', rule: '每个比赛日 6 局，名次分 + 击杀分累计。', path: '各赛区前列队伍晋级 S2 季后赛。' },
      { key: 'po-s2', zh: 'S2 季后赛', en: 'Split 2 Playoffs', date: '2026-10-29', status: 'live', tier: 'lan', view: 'playoffs',
        regions: ['Global'], globalSchedule: S2_PLAYOFFS, prize: '$2,000,000', qualifiedTeams: QUALIFIED_S2,
        display: { detailSort: 'cumulative-desc', stageNames: { Day3: '胜者组·败者组' } },
        brief: '40 支队伍分四组的全球线下季后赛。', rule: '小组交叉系列赛，每场 6 局；赛点制总决赛先到 50 分后吃鸡者夺冠。', path: '冠军直通世界冠军赛。' },
      { key: 'lcq', zh: '最后机会赛', en: 'Last Chance Qualifier', date: '2026-11-20', status: 'soon', tier: 'qualifier', view: 'upcoming',
        brief: '冠军赛的最后一轮晋级赛。', rule: '线下积分赛。', path: '前列队伍获得冠军赛席位。' },
      { key: 'enc', zh: '国家杯正赛（延期）', en: 'Nations Cup (postponed)', date: '2027-11', datePrecision: 'month', status: 'soon', tier: 'lan',
        view: 'upcoming', brief: '国家杯正赛，已宣布延期。', rule: '待官方公布。', path: '—' },
      { key: 'champs', zh: '世界冠军赛', en: 'Championship', date: '2027-01-28', status: 'soon', tier: 'lan', view: 'upcoming', prize: '$2,000,000',
        brief: '赛季最高荣誉。', rule: '赛点制总决赛。', path: '年度总冠军。' },
    ],
  };
}

// ---- Payloads ---------------------------------------------------------------------------------

export function usablePayload(p) {
  return !!p && typeof p === 'object' && Array.isArray(p.timeline) && Array.isArray(p.events) && p.timeline.length > 0 &&
    p.events.length > 0 && typeof p.timeline[0]?.date === 'string' && typeof p.events[0]?.key === 'string';
}

export function reorderRegions(list) {
  if (!Array.isArray(list)) return [];
  const known = REGION_ORDER.filter((r) => list.includes(r));
  return known.concat(list.filter((r) => !REGION_ORDER.includes(r)));
}

// ---- Clock rules ------------------------------------------------------------------------------

function localMidnight(date, precision) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, (m || 1) - 1, precision === 'month' ? 1 : (d || 1)).getTime();
}

function instant(text) {
  const t = Date.parse(text ?? '');
  return Number.isFinite(t) ? t : null;
}

export function slotEnd(slot) {
  const start = instant(slot.startsAt);
  const end = instant(slot.endsAt);
  if (end != null) return end;
  return start == null ? null : start + 3 * HOUR;
}

export function slotState(slot, now) {
  if (slot.stateOverride) return slot.stateOverride;
  const start = instant(slot.startsAt);
  if (start == null || now < start) return 'scheduled';
  return now < slotEnd(slot) ? 'live' : 'completed';
}

export function allSlots(event) {
  const lists = [];
  if (Array.isArray(event.globalSchedule)) lists.push(event.globalSchedule);
  if (event.schedule && typeof event.schedule === 'object') lists.push(...Object.values(event.schedule).filter(Array.isArray));
  return lists.flat();
}

export function eventWindow(event) {
  const start = localMidnight(event.date, event.datePrecision);
  const ends = allSlots(event).map((s) => slotEnd(s) ?? instant(s.startsAt)).filter((t) => t != null);
  const end = ends.length ? Math.max(start, ...ends) : start + (event.datePrecision === 'month' ? 31 : 3) * DAY;
  return { start, end };
}

export function eventStatus(event, now) {
  const { start, end } = eventWindow(event);
  if (now < start) return 'soon';
  return now <= end ? 'live' : 'done';
}

export function timelineDone(item, now) {
  if (item.datePrecision === 'month') {
    const [y, m] = item.date.split('-').map(Number);
    return now > new Date(y, m, 1).getTime();
  }
  return now > localMidnight(item.date) + 3 * DAY;
}

export function applyPayload(payload, now) {
  return {
    events: payload.events.map((e) => ({ ...e, regions: reorderRegions(e.regions), status: eventStatus(e, now) })),
    timeline: payload.timeline.map((t) => ({ ...t, done: timelineDone(t, now) })),
  };
}

// ---- Default selection ------------------------------------------------------------------------

export function slotsFor(event, region) {
  const list = Array.isArray(event?.globalSchedule) ? event.globalSchedule : event?.schedule?.[region];
  return Array.isArray(list) ? [...list].sort((a, b) => a.order - b.order) : [];
}

export function hasSchedules(event) {
  return Array.isArray(event?.globalSchedule) || (event?.schedule && typeof event.schedule === 'object');
}

function recentlyCompleted(slot, now) {
  return slotState(slot, now) === 'completed' && now - slotEnd(slot) <= 18 * HOUR;
}

export function defaultSlot(slots, now) {
  if (!slots.length) return null;
  const live = slots.find((s) => slotState(s, now) === 'live');
  if (live) return live;
  const byEnd = (list) => list.reduce((best, s) => (best == null || slotEnd(s) > slotEnd(best) ? s : best), null);
  const recent = byEnd(slots.filter((s) => recentlyCompleted(s, now)));
  if (recent) return recent;
  const scheduled = slots.filter((s) => slotState(s, now) === 'scheduled' && instant(s.startsAt) != null)
    .sort((a, b) => instant(a.startsAt) - instant(b.startsAt))[0];
  if (scheduled) return scheduled;
  return byEnd(slots.filter((s) => slotState(s, now) === 'completed')) ?? slots[0];
}

export function regionHasLive(event, region, now) {
  return slotsFor(event, region).some((s) => slotState(s, now) === 'live');
}

export function defaultRegion(event, now) {
  const regions = event?.regions ?? [];
  if (!regions.length) return 'Global';
  if (!hasSchedules(event)) return regions[0];
  const live = regions.find((r) => regionHasLive(event, r, now));
  if (live) return live;
  let recent = null;
  let recentEnd = -Infinity;
  for (const r of regions) {
    for (const s of slotsFor(event, r)) {
      if (recentlyCompleted(s, now) && slotEnd(s) > recentEnd) {
        recent = r;
        recentEnd = slotEnd(s);
      }
    }
  }
  if (recent) return recent;
  let soonest = null;
  let soonestStart = Infinity;
  for (const r of regions) {
    const s = defaultSlot(slotsFor(event, r), now);
    if (s && slotState(s, now) === 'scheduled' && instant(s.startsAt) < soonestStart) {
      soonest = r;
      soonestStart = instant(s.startsAt);
    }
  }
  return soonest ?? regions[0];
}

export function defaultEvent(events, now) {
  if (!events.length) return null;
  const live = events.find((e) => e.status === 'live');
  if (live) return live;
  const upcoming = events.filter((e) => eventWindow(e).start > now).sort((a, b) => eventWindow(a).start - eventWindow(b).start)[0];
  if (upcoming) return upcoming;
  return [...events].sort((a, b) => eventWindow(b).start - eventWindow(a).start)[0] ?? events[0];
}

export function daysToStart(event, now) {
  return Math.max(0, Math.ceil((eventWindow(event).start - now) / DAY));
}

export function dateText(event) {
  if (event.datePrecision === 'month') {
    const [y, m] = event.date.split('-');
    return `${y} 年 ${Number(m)} 月（日期待定）`;
  }
  return event.date;
}

// ---- Requests and standings -------------------------------------------------------------------

export function requestFor(event, region, slot, series) {
  const m = /-s(\d+)$/.exec(event.key);
  const split = `Y6-Split${m ? m[1] : 2}`;
  const league = event.view === 'playoffs' ? 'ALGS Playoffs' : event.view === 'enc' ? 'ENC Qualifiers' : 'Pro League';
  const reg = event.view === 'playoffs' ? 'Global' : region;
  if (!slot) {
    return { key: `${event.key}|${split}|${event.view}|${reg}|Finals|Finals`, split, league, region: reg, stage: 'Finals', day: 'Finals' };
  }
  const groupDay = event.view === 'playoffs' && slot.kind === 'group_stage' && /^Day\d+$/.test(slot.apiDay);
  const stage = groupDay ? slot.apiDay : slot.apiStage;
  const day = groupDay && series ? series : slot.apiDay;
  return { key: [event.key, split, league, reg, stage, day].join('|'), split, league, region: reg, stage, day };
}

export function gamePoints(game) {
  const p = Math.min(20, Math.max(1, Number(game?.p) || 20));
  return PLACEMENT_POINTS[p - 1] + (Number(game?.k) || 0);
}

// Standings after game `upTo` (all finished games when null): points, kills and first places,
// ordered by points, then kills, then name; `change` against the places after the game before.
export function standings(matrix, upTo = null) {
  const n = upTo == null ? matrix.series : Math.max(0, Math.min(upTo, matrix.series));
  const table = (g) => matrix.teams.map((t) => {
    const games = (t.games ?? []).slice(0, g);
    return {
      name: t.name,
      points: games.reduce((s, x) => s + gamePoints(x), 0),
      kills: games.reduce((s, x) => s + (Number(x?.k) || 0), 0),
      wins: games.filter((x) => Number(x?.p) === 1).length,
    };
  }).sort((a, b) => b.points - a.points || b.kills - a.kills || byName(a, b));
  const rows = table(n);
  if (n > 1) {
    const before = new Map(table(n - 1).map((r, i) => [r.name, i]));
    rows.forEach((r, i) => {
      const was = before.get(r.name);
      r.change = was == null || was === i ? 'same' : was > i ? 'up' : 'down';
    });
  }
  return rows;
}

function byName(a, b) {
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

export const CHANGE_MARKS = { up: '▲', down: '▼', same: '＝' };

function splitNumber(event) {
  const m = /-s(\d+)$/.exec(event?.key ?? '');
  return m ? Number(m[1]) : 2;
}

// ---- What an event shows ----------------------------------------------------------------------

export const DETAIL_COLUMNS = ['inGame', 'kills', 'gamePts', 'cumulative', 'spark'];
export const COLUMN_HEADERS = { inGame: '局内', kills: '击杀', gamePts: '单局', cumulative: '累计', spark: '走势' };

// An event's `display`: the detail columns (known names in their fixed order, all by default), the
// detail order and the stage names (a key of 1-16 letters or digits, a trimmed name of 1-24
// characters; other entries are dropped).
export function eventDisplay(display) {
  const d = display && typeof display === 'object' && !Array.isArray(display) ? display : {};
  const asked = Array.isArray(d.columns) ? DETAIL_COLUMNS.filter((c) => d.columns.includes(c)) : [];
  const stageNames = {};
  if (d.stageNames && typeof d.stageNames === 'object' && !Array.isArray(d.stageNames)) {
    for (const [k, v] of Object.entries(d.stageNames)) {
      if (!/^[A-Za-z0-9]{1,16}$/.test(k) || typeof v !== 'string') continue;
      const name = v.trim();
      const length = [...name].length;
      if (length >= 1 && length <= 24) stageNames[k] = name;
    }
  }
  return {
    columns: asked.length ? asked : [...DETAIL_COLUMNS],
    detailSort: d.detailSort === 'in-game' ? 'in-game' : 'cumulative-desc',
    stageNames,
  };
}

const QUALIFICATION = {
  1: { NA: 13, EMEA: 9, APAC_N: 9, APAC_S: 8 },
  2: { NA: 15, EMEA: 7, APAC_N: 10, APAC_S: 8 },
};
const NATIONS_QUALIFICATION = { NA: 6, EMEA: 9, APAC_S: 3 };

// The place a region's table is cut at: playoffs places of a league split, cup places of the
// national-cup qualifier; none elsewhere.
export function qualificationLine(event, region) {
  if (event?.view === 'pl') {
    const n = QUALIFICATION[splitNumber(event)]?.[region];
    return n ? { place: n, label: `季后赛晋级线 · 前 ${n} 名` } : null;
  }
  if (event?.view === 'enc') {
    const n = NATIONS_QUALIFICATION[region];
    return n ? { place: n, label: `国家杯正赛资格线 · 前 ${n} 名` } : null;
  }
  return null;
}

const KIND_STAGE = { regional_final: '地区决赛', survivor: '幸存者轮', finals: '全球总决赛', group_stage: '小组赛' };

// The stage a header names: the event's own name for it, else the kind of day, else its label.
export function stageLabel(event, slot, stage, stageNames = {}) {
  for (const k of [slot?.apiDay, stage, slot?.apiStage]) if (k && stageNames[k]) return stageNames[k];
  if (slot) return KIND_STAGE[slot.kind] ?? slot.label ?? '';
  const day = /^Day(\d+)$/.exec(stage ?? '');
  if (day) return `常规赛 Day ${day[1]}`;
  if (stage === 'Finals') return event?.view === 'pl' ? '地区决赛' : '决赛';
  if (stage === 'Group Stage') return '小组赛';
  return stage ?? '';
}

// ---- Match point, replay and bans ---------------------------------------------------------------

const CLOSING_KINDS = ['finals', 'regional_final', 'survivor'];

export function matchPointMode(event, stage, matrix) {
  return event?.view === 'playoffs' && stage === 'Finals' && !!matrix;
}

export function seriesComplete(matrix, mpMode, slot) {
  return !!matrix && !mpMode && !CLOSING_KINDS.includes(slot?.kind) && matrix.series >= 6;
}

// The first game won by a team that had reached the match point before it.
export function matchPointChampion(matrix) {
  if (!matrix?.teams?.length) return null;
  const totals = new Map(matrix.teams.map((t) => [t.name, 0]));
  for (let e = 0; e < matrix.series; e += 1) {
    const winner = matrix.teams.find((t) => Number(t.games?.[e]?.p) === 1 && totals.get(t.name) >= MATCH_POINT);
    if (winner) return { name: winner.name, game: e + 1 };
    for (const t of matrix.teams) if (t.games?.[e]) totals.set(t.name, totals.get(t.name) + gamePoints(t.games[e]));
  }
  return null;
}

export function gameWinner(matrix, g) {
  return matrix?.teams?.find((t) => Number(t.games?.[g - 1]?.p) === 1)?.name ?? null;
}

// One node per finished game: its title, map, winner, the ban added after it, the champion mark.
export function replayNodes(matrix, champion, mapZh = (m) => m) {
  return Array.from({ length: matrix?.series ?? 0 }, (_, i) => {
    const game = i + 1;
    const decisive = champion?.game === game;
    const map = matrix.maps_by_game?.[i] ?? null;
    return {
      game, title: decisive ? `GAME ${game} · 决胜局` : `G${game}`, map, mapZh: map ? mapZh(map) : null,
      winner: gameWinner(matrix, game), ban: matrix.bans_by_game?.[i] ?? null, champion: decisive,
    };
  });
}

// The bans in effect for the viewed game (those added after the games before it; while live, all so
// far) and the one that takes effect next (added after the viewed game, when that is not the last).
export function bansFor(matrix, viewed, live) {
  const list = matrix?.bans_by_game ?? [];
  const series = matrix?.series ?? 0;
  const upto = live ? series : viewed - 1;
  const active = list.slice(0, Math.max(0, upto)).filter((b) => typeof b === 'string' && b);
  const next = !live && viewed < series ? (list[viewed - 1] || null) : null;
  return { active, next };
}

export const ROLE_COLOURS = { 突击: 'var(--accent)', 游击: '#73b9e8', 侦察: '#f4c86a', 支援: '#63d39a', 控制: '#b79df2' };

// Rows of the shown game: placement, kills, its points, points so far and every game's points.
export function gameDetail(matrix, g, sort = 'cumulative-desc') {
  const rows = (matrix?.teams ?? []).map((t) => {
    const games = (t.games ?? []).slice(0, matrix.series);
    const seq = games.map((x) => (x ? gamePoints(x) : 0));
    const game = games[g - 1];
    return {
      name: t.name, p: Number(game?.p) || null, k: Number(game?.k) || 0, pts: game ? gamePoints(game) : 0,
      cum: seq.slice(0, g).reduce((s, x) => s + x, 0), seq,
    };
  });
  const place = (r) => r.p ?? Infinity;
  if (sort === 'in-game') return rows.sort((a, b) => place(a) - place(b) || b.cum - a.cum || byName(a, b));
  return rows.sort((a, b) => b.cum - a.cum || b.pts - a.pts || place(a) - place(b) || byName(a, b));
}

// Bar heights in px of a team's games against the best single game of any team.
export function sparkHeights(seq, rows) {
  const best = Math.max(0, ...rows.flatMap((r) => r.seq));
  return seq.map((pts) => Math.max(2, best ? Math.round((pts / best) * 15) : 0));
}

// ---- Series of a day ----------------------------------------------------------------------------

const GROUP_PAIR = /^([A-D])v([A-D])$/;

export function seriesMode(slot) {
  const list = Array.isArray(slot?.sessions) ? slot.sessions : [];
  if (!list.length) return 'whole-day';
  const days = list.map((x) => x?.apiDay);
  const distinct = days.every((d) => typeof d === 'string' && d) && new Set(days).size === days.length;
  return distinct && !days.every((d) => d === slot.apiDay) ? 'per-series' : 'whole-day';
}

export function clockText(iso) {
  const t = Date.parse(iso ?? '');
  if (!Number.isFinite(t)) return '';
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export function pairText(apiDay) {
  const m = /^([A-Z])v([A-Z])$/.exec(apiDay ?? '');
  return m ? `${m[1]} vs ${m[2]}` : null;
}

// The series chips of a per-series day (sessions other than the day itself).
export function seriesChips(slot) {
  if (seriesMode(slot) !== 'per-series') return [];
  return slot.sessions.filter((x) => x.apiDay !== slot.apiDay).map((x) => {
    const time = clockText(x.startsAt);
    const games = Number(x.games) || 0;
    const date = Number.isFinite(Date.parse(x.startsAt ?? '')) ? new Date(Date.parse(x.startsAt)).toLocaleDateString('zh-CN') : '';
    return {
      apiDay: x.apiDay, label: x.label, startsAt: x.startsAt, games, time,
      text: `${time} ${pairText(x.apiDay) ?? x.label}`.trim(),
      title: `${x.label} · ${date}${games ? ` · ${games} 局` : ''}`,
    };
  });
}

export function defaultSeries(slot, now) {
  const chips = seriesChips(slot);
  if (!chips.length) return '';
  const at = (c) => Date.parse(c.startsAt ?? '');
  const started = chips.filter((c) => at(c) <= now).sort((a, b) => at(b) - at(a));
  if (started.length) return started[0].apiDay;
  return [...chips].sort((a, b) => at(a) - at(b))[0].apiDay;
}

export function seriesStarted(slot, series, now) {
  const s = (slot?.sessions ?? []).find((x) => x.apiDay === series);
  const t = Date.parse(s?.startsAt ?? '');
  return !Number.isFinite(t) || t <= now;
}

export function defaultBoardMode(slot) {
  const list = Array.isArray(slot?.sessions) ? slot.sessions : [];
  return list.length && !list.some((x) => GROUP_PAIR.test(x?.apiDay ?? '')) ? 'total' : 'match';
}

// Which series the group table names for a group letter and a series.
export const GROUP_SERIES = {
  A: { AvB: 'Day 1', AvC: 'Day 2', AvD: 'Day 3' },
  B: { AvB: 'Day 1', BvD: 'Day 2', BvC: 'Day 3' },
  C: { CvD: 'Day 1', AvC: 'Day 2', BvC: 'Day 3' },
  D: { CvD: 'Day 1', BvD: 'Day 2', AvD: 'Day 3' },
};

export function seriesLabel(slot, series, group) {
  const s = (slot?.sessions ?? []).find((x) => x.apiDay === series);
  if (s) return s.label;
  return GROUP_SERIES[group]?.[series] ?? series ?? '';
}

// ---- Prefetch -----------------------------------------------------------------------------------

export const LEAGUE_CODES = {
  'Pro League': 'Pro-League', 'ALGS Playoffs': 'ALGS-Playoffs', 'ALGS Championship': 'ALGS-Championships',
  'ENC Qualifiers': 'ENC-Qualifiers', LCQ: 'LCQ', PLQ: 'PLQ',
};

// Every region and every day that has begun, one query per series on a per-series day; one
// query per request key. `batchKey` is the key the batch answers with.
export function prefetchPlan(event, now) {
  const plan = new Map();
  for (const r of event?.regions?.length ? event.regions : ['Global']) {
    for (const s of slotsFor(event, r)) {
      const state = slotState(s, now);
      if (['scheduled', 'postponed', 'cancelled'].includes(state)) continue;
      const chips = seriesChips(s);
      for (const series of chips.length ? chips.map((c) => c.apiDay) : ['']) {
        const req = requestFor(event, r, s, series);
        if (plan.has(req.key)) continue;
        plan.set(req.key, {
          key: req.key, batchKey: [req.split, LEAGUE_CODES[req.league] ?? req.league, req.region, req.stage, req.day].join('|'),
          query: { region: req.region, league: req.league, split: req.split, stage: req.stage, day: req.day, immutable: state === 'completed' },
        });
      }
    }
  }
  return [...plan.values()];
}

// The batch's answers against the plan: ok entries under the view's request key, answers no query
// asked for counted apart, failures with the first error text.
export function matchBatch(entries, plan) {
  const byBatchKey = new Map(plan.map((p) => [p.batchKey, p.key]));
  const cached = [];
  const failed = [];
  let unmatched = 0;
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!e?.ok) {
      failed.push(e);
      continue;
    }
    const key = byBatchKey.get(e.key);
    if (key) cached.push([key, e.matrix]);
    else unmatched += 1;
  }
  const message = failed.length ? `预取完成，${failed.length} 项失败：${failed.find((f) => f?.error)?.error || '未知错误'}` : '';
  return { cached, unmatched, message };
}

// ---- Teams and watch links -------------------------------------------------------------------

export { TEAM_PALETTE, teamColour, teamInitials } from './teams.js';

export const STREAM_LINKS = [
  { id: 'bilibili', name: 'B站 · 中文流', handle: 'VaroLegends电竞', access: 'direct', primary: true,
    desc: '官方中文直播间，国内直连', url: 'https://live.bilibili.com/' },
  { id: 'twitch', name: 'Twitch', handle: 'varolegends', access: 'proxy', desc: '官方英文主流', url: 'https://www.twitch.tv/varolegends' },
  { id: 'youtube', name: 'YouTube', handle: '@VaroLegends', access: 'proxy', desc: '官方英文流与回放', url: 'https://www.youtube.com/@VaroLegends' },
  { id: 'multiview', name: 'Multiview', handle: 'multiview', access: 'unknown', desc: '多视角观赛', url: 'https://multiview.varolegends.gg/' },
];
