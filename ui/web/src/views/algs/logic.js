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

// Standings after `upTo` games (all when null): total points, kills and first places.
export function standings(matrix, upTo = null) {
  const n = upTo == null ? matrix.series : Math.min(upTo, matrix.series);
  return matrix.teams.map((t) => {
    const games = (t.games ?? []).slice(0, n);
    return {
      name: t.name,
      points: games.reduce((s, g) => s + gamePoints(g), 0),
      kills: games.reduce((s, g) => s + (Number(g.k) || 0), 0),
      wins: games.filter((g) => g.p === 1).length,
    };
  }).sort((a, b) => b.points - a.points || b.wins - a.wins || a.name.localeCompare(b.name));
}

export function poiSummary(matchup) {
  if (!matchup) return null;
  const maps = matchup.maps.map((m) => m.mapZh ?? m.map);
  const text = maps.length > 2 ? `${maps[0]} 等 ${maps.length} 张图` : maps.join(' / ');
  return `${matchup.label} · ${text}`;
}

// ---- Teams and watch links -------------------------------------------------------------------

export const TEAM_PALETTE = ['#f0524d', '#ff8a58', '#f4c86a', '#63d39a', '#73b9e8', '#b79df2', '#ff7ab0', '#7ee7d4', '#e3b98c', '#8fb7ff'];

// h = h × 31 + code, kept as an unsigned 32-bit value; the square's colour is h mod 10.
export function teamColour(name) {
  let h = 0;
  for (const ch of String(name)) h = (Math.imul(h, 31) + ch.codePointAt(0)) >>> 0;
  return TEAM_PALETTE[h % 10];
}

export function teamInitials(name) {
  return [...String(name).replace(/\s+/g, '')].slice(0, 2).join('').toUpperCase();
}

export const STREAM_LINKS = [
  { id: 'bilibili', name: 'B站 · 中文流', handle: 'VaroLegends电竞', access: 'direct', primary: true,
    desc: '官方中文直播间，国内直连', url: 'https://live.bilibili.com/' },
  { id: 'twitch', name: 'Twitch', handle: 'varolegends', access: 'proxy', desc: '官方英文主流', url: 'https://www.twitch.tv/varolegends' },
  { id: 'youtube', name: 'YouTube', handle: '@VaroLegends', access: 'proxy', desc: '官方英文流与回放', url: 'https://www.youtube.com/@VaroLegends' },
  { id: 'multiview', name: 'Multiview', handle: 'multiview', access: 'unknown', desc: '多视角观赛', url: 'https://multiview.varolegends.gg/' },
];
