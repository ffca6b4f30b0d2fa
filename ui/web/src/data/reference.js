// Built-in game reference data shared by the statistics, match history, top-rank and esports
// views. Constant data compiled into the UI; nothing here is fetched.

// Legends keyed by the game's English name, in the table's order: Chinese name, role, icon slug.
export const LEGENDS = [
  ['Bloodhound', '寻血猎犬', '侦察', 'bloodhound'],
  ['Gibraltar', '直布罗陀', '支援', 'gibraltar'],
  ['Lifeline', '生命线', '支援', 'lifeline'],
  ['Pathfinder', '探路者', '侦察', 'pathfinder'],
  ['Wraith', '恶灵', '游击', 'wraith'],
  ['Bangalore', '班加罗尔', '突击', 'bangalore'],
  ['Caustic', '侵蚀', '控制', 'caustic'],
  ['Mirage', '幻象', '游击', 'mirage'],
  ['Octane', '动力小子', '游击', 'octane'],
  ['Wattson', '沃特森', '控制', 'wattson'],
  ['Crypto', '密客', '侦察', 'crypto'],
  ['Revenant', '亡灵', '突击', 'revenant'],
  ['Loba', '罗芭', '支援', 'loba'],
  ['Rampart', '兰帕特', '控制', 'rampart'],
  ['Horizon', '地平线', '游击', 'horizon'],
  ['Fuse', '熔炉', '突击', 'fuse'],
  ['Valkyrie', '瓦尔基里', '侦察', 'valkyrie'],
  ['Seer', '希尔', '侦察', 'seer'],
  ['Ash', '艾许', '游击', 'ash'],
  ['Newcastle', '纽卡斯尔', '支援', 'newcastle'],
  ['Vantage', '万蒂奇', '侦察', 'vantage'],
  ['Catalyst', '催化姬', '控制', 'catalyst'],
  ['Ballistic', '弹道', '突击', 'ballistic'],
  ['Conduit', '导管', '支援', 'conduit'],
  ['Alter', '变幻', '游击', 'alter'],
  ['Mad Maggie', '疯玛吉', '突击', 'mad-maggie'],
  ['Sparrow', '麻雀', '侦察', 'sparrow'],
  ['Axle', '艾克赛尔', '', 'axle'],
].map(([key, zh, role, slug]) => Object.freeze({ key, zh, role, icon: `/legends/${slug}.webp` }));

const BY_KEY = new Map(LEGENDS.map((l) => [l.key, l]));

// {zh, role, icon}; a name outside the table reads as itself, without role or icon.
export function legendInfo(name) {
  const l = BY_KEY.get(name);
  if (l) return { zh: l.zh, role: l.role, icon: l.icon };
  return { zh: name, role: '', icon: null };
}
