// The pro tab's built-in roster: the event in its header, its teams with their players' rooms, and
// the teams still fighting for the last places. The rows are this program's own data and are
// replaced with each season; the handles and rooms here belong to the house league the program
// ships with, so no row has an outside source to cite. Numeric room ids are long numbers from 99…,
// far above the ids the platforms hand out today, and channel names carry "vl_", so that a stale
// row is unlikely to lead to a stranger's stream.
//
// Team: { name, cn, group ('A'/'B') or stage, region, players }.
// Player: { id, name, realName?, role?, region?, rooms }.
// Room: { platform, roomId } (checked like a saved room) or { url, label, note } (an outside link,
// not checked).

export const PRO_EVENT = { label: '星环杯 S2 季后赛', startDate: '2027-01-23', venue: '线上（上海服务器）' };

// Where the event itself is broadcast.
export const PRO_BROADCAST = { label: '官方赛事直播间', url: 'https://live.bilibili.com/990000700000' };

const b = (roomId) => ({ platform: 'bilibili', roomId });
const h = (roomId) => ({ platform: 'huya', roomId });
const d = (roomId) => ({ platform: 'douyu', roomId });
const y = (roomId) => ({ platform: 'douyin', roomId });
const t = (roomId) => ({ platform: 'twitch', roomId });

export const PRO_TEAMS = [
  { name: 'Ember Foxes', cn: '余烬狐', group: 'A', region: '中国大陆', players: [
    { id: 'quillon', name: 'Quillon', realName: '顾临川', role: '指挥', rooms: [b('990000710101')] },
    { id: 'sablewick', name: 'Sablewick', realName: '沈墨', role: '突破手', rooms: [b('990000710102'), t('vl_sablewick')] },
    { id: 'temperin', name: 'Temperin', role: '支援', rooms: [h('vl_temperin')] },
  ] },
  { name: 'Nightjar', cn: '夜鹰', group: 'A', region: '中国大陆', players: [
    { id: 'ashgrove', name: 'Ashgrove', realName: '林野', rooms: [d('990000710201')] },
    { id: 'nimbrel', name: 'Nimbrel', role: '狙击', rooms: [y('99000071020201')] },
    { id: 'orrik', name: 'Orrik', region: '中国台湾', rooms: [
      { url: 'https://www.youtube.com/@vl_orrik', label: 'YouTube', note: '赛季中在个人频道直播' }] },
  ] },
  { name: 'ZENITH7', cn: 'ZENITH7', group: 'B', region: '东亚', players: [
    { id: 'palewyn', name: 'Palewyn', realName: '朴在允', region: '韩国', role: '指挥', rooms: [t('vl_palewyn')] },
    { id: 'harrowfen', name: 'Harrowfen', rooms: [b('990000710301')] },
  ] },
  { name: 'Paper Crane', cn: '纸鹤', group: 'B', region: '东南亚', players: [
    { id: 'lintel', name: 'Lintel', region: '新加坡', rooms: [t('vl_lintel')] },
    { id: 'corvane', name: 'Corvane', realName: '陈可凡', role: '突破手', rooms: [h('vl_corvane')] },
  ] },
];

export const PRO_CONTENDERS = [
  { name: 'Slate Owls', cn: '石鸮', stage: 'LCQ 第一轮', region: '中国大陆', players: [
    { id: 'brannock', name: 'Brannock', realName: '白浪', rooms: [b('990000719101')] },
    { id: 'vesk', name: 'Vesk', role: '支援', rooms: [h('vl_vesk')] },
  ] },
  { name: 'Mossback', cn: '苔背', stage: 'LCQ 第二轮', region: '中国大陆', players: [
    { id: 'tessaly', name: 'Tessaly', realName: '唐思雨', rooms: [y('99000071920101')] },
  ] },
];
