// Built-in game reference data shared by the statistics, match history, top-rank and esports
// views. Constant data compiled into the UI; nothing here is fetched.
//
// One name per legend for every view: where the data library once spelled some legends otherwise
// (Lifeline, Rampart, Fuse, Catalyst, Conduit, Sparrow), this table's names — the ones the
// statistics views show — are the names used everywhere.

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

// ---- Ranked tiers ----

// In order: key, Chinese name, minimum RP, RP of the next tier (null: none), entry cost, colour,
// division thresholds (RP at which IV, III, II, I begin; none for the two top tiers).
export const TIERS = [
  ['rookie', '新秀', 0, 1000, 0, '#9aa3ad', [0, 250, 500, 750]],
  ['bronze', '青铜', 1000, 3000, 10, '#b0834e', [1000, 1500, 2000, 2500]],
  ['silver', '白银', 3000, 5500, 20, '#c3cad4', [3000, 3500, 4000, 4750]],
  ['gold', '黄金', 5500, 8500, 38, '#e8b830', [5500, 6250, 7000, 7750]],
  ['platinum', '白金', 8500, 12000, 48, '#7dd3fc', [8500, 9250, 10000, 11000]],
  ['diamond', '钻石', 12000, 16000, 65, '#5b9cff', [12000, 13000, 14000, 15000]],
  ['master', '大师', 16000, null, 90, '#ef4444', null],
  ['varo predator', '猎杀', 16000, null, 90, '#c026d3', null],
].map(([key, zh, minRp, nextRp, cost, color, divisions]) =>
  Object.freeze({ key, zh, minRp, nextRp, hasNext: nextRp !== null, cost, color, divisions }));

const TIER_BY_KEY = new Map(TIERS.map((t) => [t.key, t]));
export const tierByKey = (key) => TIER_BY_KEY.get(key) || null;
const collapse = (t) => String(t).trim().replace(/\s+/g, ' ');

// The tier a rank name belongs to: the first whose key the collapsed, lower-cased name starts with.
export function tierOf(rankName) {
  if (typeof rankName !== 'string') return null;
  const t = collapse(rankName).toLowerCase();
  if (!t) return null;
  return TIERS.find((tier) => t.startsWith(tier.key)) || null;
}

export function rankLabel(rankName, division) {
  if (typeof rankName !== 'string' || !collapse(rankName)) return '数据源未返回段位';
  const name = collapse(rankName);
  const m = /^(.*?)(?:\s+([1-4]|[ivx]+))?$/i.exec(name);
  const base = m[1];
  const trailing = m[2] || '';
  const given = typeof division === 'number' && Number.isFinite(division) && division !== 0 ? division : null;
  const tier = TIER_BY_KEY.get(base.toLowerCase());
  if (tier) {
    const d = given !== null ? String(given) : trailing;
    return d ? `${tier.zh} ${d}` : tier.zh;
  }
  return given !== null ? `${name} ${given}` : name;
}

export function divisionOf(tier, rp) {
  if (!tier || !tier.divisions || typeof rp !== 'number' || !Number.isFinite(rp)) return null;
  const [iv, iii, ii, i] = tier.divisions;
  if (rp >= i) return 1;
  if (rp >= ii) return 2;
  if (rp >= iii) return 3;
  if (rp >= iv) return 4;
  return null;
}

const clampPct = (v) => Math.min(100, Math.max(0, v));
const NUMERALS = { 4: '三', 3: '二', 2: '一' };

// {tier, percent, divisionPercent, toNextTier, toNextDivision, division, divisionLabel, nextTier}
export function rankProgress(rankName, rp) {
  const tier = tierOf(rankName);
  if (!tier || typeof rp !== 'number' || !Number.isFinite(rp)) return null;
  if (!tier.hasNext) {
    return { tier, percent: 100, divisionPercent: 100, toNextTier: null, toNextDivision: null, division: null,
      divisionLabel: null, nextTier: null };
  }
  const idx = TIERS.indexOf(tier);
  const nextTier = TIERS[idx + 1] || null;
  const percent = clampPct(((rp - tier.minRp) / (tier.nextRp - tier.minRp)) * 100);
  const out = { tier, percent, divisionPercent: percent, toNextTier: Math.max(0, tier.nextRp - rp),
    toNextDivision: null, division: null, divisionLabel: null, nextTier };
  const d = divisionOf(tier, rp);
  if (d !== null) {
    const start = tier.divisions[4 - d];
    const end = d === 1 ? tier.nextRp : tier.divisions[5 - d];
    out.division = d;
    out.divisionPercent = end <= start ? 100 : clampPct(((rp - start) / (end - start)) * 100);
    out.toNextDivision = Math.max(0, end - rp);
    out.divisionLabel = d > 1 ? `${tier.zh} ${NUMERALS[d]}` : (nextTier ? nextTier.zh : '下一段位');
  }
  return out;
}

export const rankScoreKnown = (s) => !!s && s.rankScoreKnown !== false && typeof s.rankScore === 'number'
  && Number.isFinite(s.rankScore);

const okDivision = (d) => Number.isInteger(d) && d >= 1 && d <= 4;

// Badge pictures to try, in order, for the statistics view.
export function badgeCandidates(tier, division) {
  if (!tier) return [];
  if (tier.key === 'master') return ['/ranks/master.webp', '/ranks/varo-master.webp'];
  if (tier.key === 'varo predator') return ['/ranks/varo-predator.webp'];
  const out = [];
  if (okDivision(division)) out.push(`/ranks/${tier.key}${division}.webp`);
  out.push(`/ranks/${tier.key}.webp`);
  return out;
}

// Badge pictures to try, in order, for the share card.
export function cardBadgeCandidates(tier, division) {
  if (!tier) return [];
  let out;
  if (tier.key === 'rookie') out = [...(okDivision(division) ? [`/ranks/rookie${division}.webp`] : []), '/ranks/rookie1.webp'];
  else if (tier.key === 'master') out = ['/ranks/master.webp', '/ranks/varo-master.webp'];
  else if (tier.key === 'varo predator') out = ['/ranks/varo-predator.webp'];
  else out = [`/ranks/${tier.key}.webp`, ...(okDivision(division) ? [`/ranks/${tier.key}${division}.webp`] : [])];
  return [...new Set(out)];
}

// ---- Seasons ----

const day = (d) => Date.parse(`${d}T00:00:00Z`);
export const SEASONS = [
  ['s17', '第 17 赛季 · 军火库', '2023-05-09', '2023-08-08'],
  ['s18', '第 18 赛季 · 复活', '2023-08-08', '2023-10-31'],
  ['s19', '第 19 赛季 · 点燃', '2023-10-31', '2024-02-13'],
  ['s20', '第 20 赛季 · 突破', '2024-02-13', '2024-05-07'],
  ['s21', '第 21 赛季 · 掀起波澜', '2024-05-07', '2024-08-06'],
  ['s22', '第 22 赛季 · 震荡波', '2024-08-06', '2024-11-05'],
  ['s23', '第 23 赛季 · 时空裂隙', '2024-11-05', '2025-02-11'],
  ['s24', '第 24 赛季 · 接管', '2025-02-11', '2025-05-06'],
  ['s25', '第 25 赛季', '2025-05-06', '2025-08-05'],
  ['s26', '第 26 赛季', '2025-08-05', '2025-11-04'],
  ['s27', '第 27 赛季', '2025-11-04', '2026-02-03'],
  ['s28', '第 28 赛季', '2026-02-03', '2026-05-05'],
  ['s29', '第 29 赛季', '2026-05-05', '2026-08-04'],
  ['s30', '第 30 赛季 · Marked', '2026-08-04', '2026-11-03'],
  ['s31', '第 31 赛季 · 破译天机', '2026-11-03', '2027-02-02'],
].map(([id, label, start, end]) => Object.freeze({ id, label, startMs: day(start), endMs: day(end) }));

export const UNKNOWN_SEASON = '未知赛季（赛季表待更新）';

export function seasonOf(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  if (ms < SEASONS[0].startMs) return SEASONS[0];
  return SEASONS.find((s) => s.startMs <= ms && ms < s.endMs) || null;
}

export function rankedSeasonLabel(text) {
  if (typeof text !== 'string') return null;
  const m = /^\s*season\s*(\d+)\s*$/i.exec(text);
  return m ? `第 ${Number(m[1])} 赛季` : null;
}

// ---- Ranked rules quick reference ----

export const RULES_SEASON = 'Season 31';
export const RANKED_RULES = Object.freeze({
  entryCosts: TIERS.filter((t) => t.key !== 'varo predator').map((t) => ({ name: t.zh, cost: `${t.cost} RP` })),
  entryHint: '进入对局时先扣；排名进入本局上半区才能赚回。',
  resets: [
    ['Bronze IV–I', 'Bronze IV', 1000, 0], ['Silver IV–I', 'Silver IV', 3250, 250], ['Gold IV–I', 'Gold IV', 5750, 250],
    ['Platinum IV–I', 'Platinum IV', 8750, 250], ['Diamond IV–III', 'Platinum III', 9250, 0],
    ['Diamond II–I', 'Platinum II', 10000, 0], ['Master 及以上', 'Platinum I', 11000, 0],
  ].map(([from, to, rp, protection]) => ({ route: `${from} → ${to}`, rp: `${rp} RP${protection ? `（含 ${protection} 保护）` : ''}` })),
  resetHint: '重置落点含降级保护，比段位下限高，两者不可混用。',
  killBonus: [['高 1 段', '+15%'], ['高 2 段', '+25%'], ['高 3 段', '+35%'], ['高 4 段及以上', '+50%']],
  killBonusHint: '加成叠加在击杀最终价值之上，基础价值仍由排名决定。',
  streak: [['连续第 2 次前五', '+10 RP'], ['连续第 3 次前五', '+20 RP'], ['连续第 4 次前五', '+30 RP'], ['连续第 5 次及以后', '+40 RP']],
  scoring: [
    '击杀与助攻都计 1 次击杀；队友击杀但本人未造成伤害时计「参与」，价值为击杀的一半。',
    '每次击杀/助攻/参与的价值由最终排名决定，排名越高单次价值越高。',
    '单局击杀数超过 8 个后，每个击杀/助攻/参与的价值减半。',
    '治疗与复活不产生 RP，只有击杀与助攻产生。',
    '每局开始时先扣该段位的入场费；排名进入本局上半区才能把入场费赚回。',
    'S31 起入场费按大厅中位段位浮动：比中位段位高两段进 Goliath 对局付更多，低两段进 Challenger 对局付更少，一段以内常规。',
    'S31 起需达到账号 20 级才能参加排位赛。',
  ],
  rewards: [
    '赛季奖励按你在整个赛季达到的最高段位发放，季末掉段不会降低奖励档位。',
    '第三方转述称此规则自 Season 21（Upheaval）起生效，尚未在 EA 一手来源核实。',
  ],
  source: ' 来源：EA 官方帮助中心《How Varo Legends Ranked works》（2026-10-20 核验）。计分规则每赛季可能调整。 ',
});
