// The legend atlas's own data and the building of its entries from the data files.
import { legendZh, normalizeKey } from './shared.js';

// Class of a legend the intro file does not list yet, keyed by English name.
export const CLASS_FALLBACK = { Axle: '游击' };

export const CLASSES = [
  { zh: '突击', slug: 'assault', color: '#ff5c4a' },
  { zh: '游击', slug: 'skirmisher', color: '#d9a441' },
  { zh: '侦察', slug: 'recon', color: '#a86fdc' },
  { zh: '支援', slug: 'support', color: '#6fa8dc' },
  { zh: '控制', slug: 'controller', color: '#4caf7d' },
];
export const CLASS_ROWS = [['突击', '游击'], ['侦察', '支援', '控制']];
export const ABILITY_SLOTS = [
  { key: 'passive', label: '被动', tone: 'green' },
  { key: 'secondaryPassive', label: '第二被动', tone: 'green' },
  { key: 'tactical', label: '战术', tone: 'blue' },
  { key: 'ultimate', label: '绝招', tone: 'red' },
];

export function stripWikiLinks(text) {
  return String(text ?? '').replace(/\[\[([^\]|]*)\|([^\]]*)\]\]/g, '$2').replace(/\[\[([^\]|]*)\]\]/g, '$1');
}

function option(o) {
  const name = typeof o?.zh === 'string' && o.zh.trim() ? o.zh.trim() : String(o?.en ?? '');
  let desc = stripWikiLinks(o?.descZh || o?.desc || '');
  if (desc.includes('[[')) desc = '效果描述收录不完整，请以游戏内为准。';
  return { name, desc };
}

export function choiceText(options) {
  return options.length === 2 ? '2 选 1' : `快照仅收录 ${options.length} 项 · 待核验`;
}

export function buildAtlas(perks, intro, icons) {
  const intros = Array.isArray(intro?.legends) ? intro.legends : [];
  const list = Array.isArray(perks?.legends) ? perks.legends : [];
  return list.map((p) => {
    const slug = String(p.slug ?? normalizeKey(p.en));
    const found = intros.find((i) => normalizeKey(i.en) === slug) ?? null;
    const epithet = typeof p.epithet === 'string' && p.epithet.trim() && p.epithet !== 'TODO' ? p.epithet : null;
    const iconEntry = icons && typeof icons === 'object' ? icons[slug] : null;
    const abilityIcons = {};
    for (const { key } of ABILITY_SLOTS) {
      const path = iconEntry?.[key];
      if (typeof path === 'string' && path) abilityIcons[key] = path.startsWith('/') ? path : `/${path}`;
    }
    return {
      slug, en: String(p.en ?? slug), zh: legendZh(p.en), epithet,
      category: found?.category || CLASS_FALLBACK[p.en] || '待核验',
      release: found?.release || null, intro: found, abilityIcons,
      l2: (Array.isArray(p.l2) ? p.l2 : []).map(option), l3: (Array.isArray(p.l3) ? p.l3 : []).map(option),
    };
  });
}
