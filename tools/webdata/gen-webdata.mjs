// Writes the web UI's reference data files (legends, perks, maps, pick rates, professional-match
// statistics, ring-practice seeds) and the manifest the UI checks them against. Every value is
// synthetic, drawn from a fixed pseudo-random sequence, so builds are reproducible and nothing is
// taken from the game or its publisher. Run after the placeholder pictures exist (the picture
// manifests record their sizes).
//   node gen-webdata.mjs <public dir>
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { LEGENDS } from '../../ui/web/src/data/reference.js';
import { MAP_NAMES } from '../../ui/web/src/views/data/mapNames.js';

const out = process.argv[2];
if (!out) {
  console.error('usage: node gen-webdata.mjs <public dir>');
  process.exit(2);
}
const SNAPSHOT = '2026-10-07';
const meta = (what, extra = {}) => ({
  source: `合成数据：Varo Vodorez 构建时生成的${what}`,
  notes: ['数值由固定种子的伪随机序列生成，仅用于界面展示与测试，不代表游戏真实数据。'],
  fetchedAt: SNAPSHOT,
  ...extra,
});

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = rng(0x5eed54);
const between = (lo, hi) => lo + (hi - lo) * rand();
const pick = (list) => list[Math.floor(rand() * list.length)];
const round = (v, d = 2) => Math.round(v * 10 ** d) / 10 ** d;
const key = (s) => s.toLowerCase().replace(/[^a-z0-9]/g, '');

const written = new Map();
function write(rel, value, { indent = 0, manifest = true } = {}) {
  const text = typeof value === 'string' ? value : JSON.stringify(value, null, indent || undefined);
  const file = path.join(out, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  if (manifest) written.set(rel, Buffer.from(text));
}

// ---- legends: perks, intro, ability icon index ----
const legends = LEGENDS.map((l) => ({ en: l.key, zh: l.zh, role: l.role, slug: key(l.key) }));
const SLOTS = ['passive', 'tactical', 'ultimate'];
const perkNames = [['Steady Pace', '稳步前进'], ['Quick Hands', '快手'], ['Long Reach', '远距延伸'], ['Second Wind', '二次呼吸'],
  ['Keen Eye', '敏锐视野'], ['Heavy Load', '重载'], ['Cold Start', '冷启动'], ['Bright Trail', '亮迹']];
function perk(i, j, withLink) {
  const [en, zh] = perkNames[(i * 3 + j) % perkNames.length];
  const desc = withLink ? `Improves the [[Tactical Ability|tactical]] cooldown by ${5 + j}%.` : `Improves one ability by ${5 + j}%.`;
  return { en: `${en} ${j + 1}`, zh: j === 1 && i % 5 === 0 ? '' : `${zh} ${j + 1}`, zhPending: i % 7 === 0,
    desc, descZh: i % 4 === 0 ? '' : `合成示例效果：技能效率提升 ${5 + j}%。` };
}
write('data/perks.json', {
  _meta: meta('护甲升级快照'),
  legends: legends.map((l, i) => ({
    slug: l.slug, en: l.en, epithet: i % 9 === 4 ? 'TODO' : `${l.zh}·代号 ${String.fromCharCode(65 + (i % 26))}`,
    l2: [perk(i, 0, i % 3 === 0), perk(i, 1, false)],
    // One legend keeps three level-3 options, as an incomplete snapshot would.
    l3: l.slug === 'wraith' ? [perk(i, 2, false), perk(i, 3, false), perk(i, 4, false)] : [perk(i, 2, false), perk(i, 3, false)],
  })),
}, { indent: 2 });

const introLegends = legends.filter((l) => l.role);
const ability = (l, what) => ({ name: `${l.zh}·${what}`, desc: `合成示例说明：${l.zh}的${what}。` });
write('data/legends-intro.json', {
  _meta: meta('技能说明快照'),
  categories: ['突击', '控制', '侦察', '游击', '支援'],
  legends: introLegends.map((l, i) => ({
    name: l.zh, en: l.en, category: l.role, release: `第 ${(i % 24) + 1} 赛季`,
    passive: ability(l, '被动'), tactical: ability(l, '战术'), ultimate: ability(l, '绝招'),
    secondaryPassive: i % 6 === 2 ? ability(l, '第二被动') : null,
  })),
}, { indent: 2 });

// The icon pictures themselves are drawn by the placeholder generator; one legend is left out of
// the index so the atlas's line glyphs have a user.
const iconIndex = {};
const iconManifest = {};
for (const l of legends) {
  if (l.slug === 'conduit') continue;
  iconIndex[l.slug] = Object.fromEntries(SLOTS.map((s) => [s, `img/abilities/${l.slug}-${s}.svg`]));
  iconManifest[l.slug] = Object.fromEntries(SLOTS.map((s) => [s, { ability: `${l.en} ${s}`, file: `img/abilities/${l.slug}-${s}.svg`, source: 'varo-ui-placeholders' }]));
}
write('img/abilities/index.json', iconIndex, { indent: 2 });
write('img/abilities/ABILITY-ICON-MANIFEST.json', { _meta: meta('技能图标清单'), legends: iconManifest }, { indent: 2, manifest: false });

// ---- maps ----
const MAPS = [
  ['worldsedge', "World's Edge"], ['olympus', 'Olympus'], ['stormpoint', 'Storm Point'],
  ['brokenmoon', 'Broken Moon'], ['edistrict', 'E-District'], ['kingscanyon', 'Kings Canyon'],
];
const placeNames = [...MAP_NAMES.keys()].filter((n) => !MAPS.some(([, en]) => en === n));
const CATS = ['basic-tier', 'mid-tier', 'high-tier', 'sub', 'supplyship', 'respawn-beacon', 'jump-tower', 'survey-beacon',
  'ring-console', 'vault', 'trident', 'replicator', 'nessy'];
write('data/maps.json', {
  _meta: meta('地图快照'),
  maps: MAPS.map(([slug, en], i) => {
    const xy = [];
    for (let j = 0; j < 14; j += 1) {
      const name = placeNames[(i * 14 + j) % placeNames.length];
      xy.push({ name, zh: j === 13 ? '' : MAP_NAMES.get(name), zhPending: false, cat: CATS[(i + j) % CATS.length],
        x: round(between(8, 92), 1), y: round(between(8, 92), 1) });
    }
    return { slug, en, zh: MAP_NAMES.get(en), zhPending: false, release: `第 ${i * 4 + 1} 赛季`, location: '合成示例',
      gameModes: ['大逃杀', '排位赛'], subtitle: '', internalName: `mp_rr_${slug}`, image: `img/maps/${slug}.webp`,
      imageFile: `${slug}.webp`, pois: xy.slice(0, 6).map((p) => ({ name: p.name, bold: false, tier: p.cat, color: '', zh: p.zh, zhPending: false })),
      xy, xyNote: '位置为合成示例坐标（百分比）。' };
  }),
}, { indent: 2 });

// ---- all-player pick rates per day ----
const DAYS = 2052;
const start = Date.UTC(2021, 1, 24);
const dates = Array.from({ length: DAYS }, (_, i) => new Date(start + i * 86400000).toISOString().slice(0, 10));
const series = [{ name: 'Date', data: dates }];
legends.forEach((l, i) => {
  const begin = Math.floor((i / legends.length) * 1400);
  let v = between(2, 9);
  const data = dates.map((_, d) => {
    if (d < begin) return null;
    v = Math.min(25, Math.max(0.3, v + between(-0.25, 0.25)));
    return round(v, 2);
  });
  // A gap of a few days in one series (the chart splits its line there), a series that only
  // started six days ago (no value a week back) and one whose value a week back is missing but
  // present nine days back.
  if (l.slug === 'octane') for (let d = DAYS - 60; d < DAYS - 54; d += 1) data[d] = null;
  if (l.slug === 'axle') for (let d = 0; d < DAYS - 6; d += 1) data[d] = null;
  if (l.slug === 'sparrow') { data[DAYS - 8] = null; data[DAYS - 9] = null; }
  series.push({ name: l.en, data, color: `#${Math.floor(rand() * 0xffffff).toString(16).padStart(6, '0')}` });
});
write('data/legendtrend.json', series);

// ---- professional-match statistics per build ----
const WEAPONS = ['30-30', 'Alternator', 'Bocek', 'C.A.R.', 'Charge Rifle', 'Devotion', 'EVA-8', 'Flatline', 'G7 Scout', 'Havoc',
  'Hemlok', 'Kraber', 'L-STAR', 'Longbow', 'Mastiff', 'Melee', 'Mozambique', 'Nemesis', 'P2020', 'Peacekeeper', 'Prowler',
  'R-301', 'R-99', 'RE-45', 'Rampage', 'Sentinel', 'Spitfire', 'Triple Take', 'Volt', 'Wingman'];
const seasonCodes = [];
for (let s = 14; s <= 30; s += 1) {
  seasonCodes.push(s * 10);
  if (s >= 23 && s <= 29) seasonCodes.push(s * 10 + 1);
}
const codes = seasonCodes.slice(-25);
const builds = [];
for (let b = 0; b < 42; b += 1) {
  const code = codes[Math.min(codes.length - 1, Math.floor((b * codes.length) / 42))];
  const season = code % 10 ? code / 10 : code / 10;
  const day = new Date(Date.UTC(2022, 8, 1) + b * 21 * 86400000);
  builds.push({ code, season, build: `b${(0x1000 + b * 37).toString(16)}`,
    date: `${day.getUTCFullYear()}_${day.getUTCMonth() + 1}_${day.getUTCDate()}`, games: Math.floor(between(6, 60)) });
}
const parsed = (b) => ({ season: b.season, season_code: b.code, build: b.build, build_date: b.date });
write('data/algs-legends.json', { success: true, data: { timestamp: '2026-10-07T08:00:00Z', builds: builds.map((b) => ({
  game_count: b.games, total_player_games: b.games * 60, parsed: parsed(b),
  legends: legends.filter(() => rand() < 0.7).map((l) => ({
    legend_name: l.en, pick_count: Math.floor(between(1, b.games * 8)), pick_rate: round(between(0.5, 40)), avg_placement: round(between(6, 14)),
    win_rate: round(between(0, 12)), top5_rate: round(between(10, 40)), top7_conversion_rate: round(between(5, 30)), fwr: round(between(0, 8)),
    total_kills: Math.floor(between(0, b.games * 10)), total_assists: Math.floor(between(0, b.games * 8)), total_knockdowns: Math.floor(between(0, b.games * 12)),
    total_damage: Math.floor(between(0, b.games * 9000)), total_damage_taken: Math.floor(between(0, b.games * 9000)),
    total_deaths: Math.floor(between(0, b.games * 5)), total_times_knocked: Math.floor(between(0, b.games * 6)), avg_survival_time: round(between(300, 1200), 1),
  })),
  bans: [], legends_by_region: {},
})) } });
write('data/algs-weapons.json', { success: true, data: { timestamp: '2026-10-07T08:00:00Z', builds: builds.map((b) => ({
  game_count: b.games, parsed: parsed(b),
  weapons: WEAPONS.filter((w) => w === 'Melee' || rand() < 0.85).map((w) => ({
    weapon: w, total_damage: Math.floor(between(0, b.games * 20000)), total_playtime_seconds: Math.floor(between(100, 90000)),
    total_playtime_formatted: '', total_knockdowns: Math.floor(between(0, b.games * 20)), total_kills: Math.floor(between(0, b.games * 15)),
    total_times_knocked: Math.floor(between(0, b.games * 20)), total_shots: 0, total_hits: 0, accuracy: null,
    encounter_win_rate: round(between(30, 70)), down_share: w === 'Melee' ? null : round(between(0, 20)),
    usage_count: Math.floor(between(1, b.games * 40)), damage_per_second: round(between(50, 200)),
    encounter_win_rate_above_avg: false, down_share_above_avg: false,
  })),
  summary: { total_weapons: WEAPONS.length, total_damage_all_weapons: 0, total_playtime_all_weapons: 0, total_knockdowns_all_weapons: 0,
    total_kills_all_weapons: 0, total_times_knocked_all_weapons: 0, total_playtime_formatted: '', avg_encounter_win_rate: 50, avg_down_share: 5 },
})) } });

// ---- ring-practice seeds ----
const RING_MAPS = [['worlds_edge', 0.9104, 4618], ['storm_point', 0.8025, 3192], ['olympus', 0.9089, 655],
  ['e_district', 0.95, 158], ['broken_moon', 0.95, 31]];
const RADII = [[900, 1200], [520, 700], [300, 420], [160, 230], [80, 120]];
const lengths = [];
for (let i = 0; i < 8654; i += 1) lengths.push(i < 5833 ? 6 : i < 5833 + 2444 ? 5 : 4);
for (let i = lengths.length - 1; i > 0; i -= 1) {
  const j = Math.floor(rand() * (i + 1));
  [lengths[i], lengths[j]] = [lengths[j], lengths[i]];
}
const seeds = [];
let n = 0;
for (const [mapId, ppm, count] of RING_MAPS) {
  const size = 2048 / ppm;
  const prefix = mapId.split('_').map((p) => p[0]).join('');
  for (let i = 0; i < count; i += 1, n += 1) {
    const rings = [];
    let r = between(...RADII[0]);
    let cx = between(r * 0.6, size - r * 0.6), cy = between(r * 0.6, size - r * 0.6);
    rings.push({ round: 1, cx: round(cx, 1), cy: round(cy, 1), r: round(r, 1) });
    for (let k = 2; k <= lengths[n]; k += 1) {
      const nr = k === 6 ? between(0.1, 0.16) : between(...RADII[k - 1]);
      const room = r - nr, a = between(0, Math.PI * 2), d = between(0, room * 0.95);
      cx += Math.cos(a) * d;
      cy += Math.sin(a) * d;
      r = nr;
      rings.push({ round: k, cx: round(cx, 1), cy: round(cy, 1), r: round(r, 2) });
    }
    seeds.push({ id: `syn-${prefix}-${Math.floor(rand() * 0xffffffff).toString(16).padStart(8, '0')}`, mapId,
      event: '合成圈序样本（聚合集）', source: 'synthetic ring sequence, varo webdata generator', verifiedAt: '2026-10-16', rounds: rings });
  }
}
write('ring-practice/seeds.json', seeds);

// ---- picture manifests and attribution notes ----
const size = (rel) => {
  try { return fs.statSync(path.join(out, rel)).size; } catch { return 0; }
};
const files = (prefix) => Object.fromEntries(legends.map((l) => {
  const file = `img/legends/${prefix}-${l.slug}.webp`;
  return [l.slug, { file, source: 'varo-ui-placeholders', bytes: size(file) }];
}));
write('img/legends/CARD-MANIFEST.json', { _meta: meta('传奇卡面图清单'), files: files('card'), failed: [] }, { indent: 2, manifest: false });
write('img/legends/BUST-MANIFEST.json', { _meta: meta('传奇半身图清单'), files: files('bust'), failed: [] }, { indent: 2, manifest: false });
const cut = files('cardcut');
for (const l of legends) cut[l.slug].base = `img/legends/card-${l.slug}.webp`;
write('img/legends/CARDCUT-MANIFEST.json', { _meta: meta('传奇抠图清单'), files: cut }, { indent: 2, manifest: false });
const CLASSES = [['assault', '突击', '#ff5c4a'], ['skirmisher', '游击', '#d9a441'], ['recon', '侦察', '#a86fdc'],
  ['support', '支援', '#6fa8dc'], ['controller', '控制', '#4caf7d']];
write('img/classes/CLASS-ICON-MANIFEST.json', { _meta: meta('职业图标清单'), files: Object.fromEntries(CLASSES.map(([slug, zh, color]) =>
  [slug, { file: `img/classes/${slug}.svg`, zh, color, source: 'varo-ui-placeholders', upstream: '' }])) }, { indent: 2, manifest: false });
const attribution = (what) => `# 图片说明\n\n本目录的图片用于${what}。它们由 Varo Vodorez 构建时的占位图生成器（varo-ui-placeholders）以几何图形合成，` +
  '不取自游戏或其发行商的任何素材；应用只从本地加载，从不外链来源。\n\n游戏的名称、角色、美术与商标归游戏发行商、开发商及其权利人所有，' +
  '本项目与他们没有关联。发布或商业使用前，请复核许可与展示要求。\n';
write('legends/ATTRIBUTION.md', attribution('各传奇列表的头像'), { manifest: false });
write('img/legends/ATTRIBUTION.md', attribution('传奇图鉴的卡面、半身图与战绩分享卡的抠图'), { manifest: false });
write('ranks/ATTRIBUTION.md', attribution('战绩与分享卡的段位徽章'), { manifest: false });
write('varo-assets/ATTRIBUTION.md', attribution('战绩分享卡的背景'), { manifest: false });

// The manifest the UI checks each data file and the seed set against before using them.
write('data/MANIFEST.json', {
  _meta: meta('数据文件清单'),
  files: Object.fromEntries([...written].map(([rel, bytes]) => [rel, { sha256: createHash('sha256').update(bytes).digest('hex'), bytes: bytes.length }])),
}, { indent: 2, manifest: false });
