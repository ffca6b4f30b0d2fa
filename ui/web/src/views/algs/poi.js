// The landing-spot panel's rules: which map a draft names, the spot names it uses against the
// located places of the UI's maps file, the draft's own checks and the fold summary.

export const KNOWN_MAPS = [
  { key: 'worldsedge', zh: '世界尽头', slug: 'worldsedge', aliases: ['世界边缘'] },
  { key: 'stormpoint', zh: '风暴点', slug: 'stormpoint', aliases: [] },
  { key: 'edistrict', zh: '电力区域', slug: 'edistrict', aliases: ['电力区', '电子区', '电流区'] },
  { key: 'brokenmoon', zh: '残月', slug: 'brokenmoon', aliases: [] },
  { key: 'olympus', zh: '奥林匹斯', slug: 'olympus', aliases: [] },
  { key: 'kingscanyon', zh: '诸王峡谷', slug: 'kingscanyon', aliases: [] },
];

// Draft spot names (in capitals) that the maps file knows by another name.
export const SPOT_ALIASES = {
  'THE PYLON': "Wattson's Pylon", 'BIG MAUDE': "Rampart's Big Maude", FRAGMENT: 'Fragment East', CLINIC: "Lifeline's Clinic",
  ESTATES: 'Autumn Estates', 'FIGHT NIGHT': "Pathfinder's Fight Night", GARDENS: 'Golden Gardens', ICARUS: 'The Icarus',
  RIFT: 'Rift Aftermath', TURBINE: 'Central Turbine',
};

function plain(name) {
  return String(name ?? '').normalize('NFKD').replace(/\p{M}/gu, '');
}

export function compactMapName(name) {
  return plain(name).toLowerCase().replace(/[^a-z0-9]/g, '');
}

export function spotKey(name) {
  return plain(name).toUpperCase().trim().replace(/\s*\(\d+\)$/, '').replace(/^THE /, '').replace(/[^A-Z0-9]/g, '');
}

export function resolveMap(name) {
  if (typeof name !== 'string' || !name.trim()) return null;
  const compact = compactMapName(name);
  const text = name.trim();
  return KNOWN_MAPS.find((m) => m.key === compact || m.zh === text || m.aliases.includes(text)) ?? null;
}

export function mapZhName(name) {
  return resolveMap(name)?.zh ?? name;
}

// A draft map's picture, from its English name or else its Chinese one.
export function draftMapInfo(m) {
  return resolveMap(m?.map) ?? resolveMap(m?.mapZh);
}

// The maps file: per map's Chinese name, its located places by spot key.
export function positionsFromMaps(doc) {
  const out = new Map();
  for (const m of Array.isArray(doc?.maps) ? doc.maps : []) {
    if (typeof m?.zh !== 'string') continue;
    const table = new Map();
    for (const p of Array.isArray(m.xy) ? m.xy : []) {
      if (typeof p?.name !== 'string' || !Number.isFinite(p.x) || !Number.isFinite(p.y)) continue;
      const key = spotKey(p.name);
      if (key && !table.has(key)) table.set(key, { name: p.name, zh: p.zh ?? '', x: p.x, y: p.y });
    }
    out.set(m.zh, table);
  }
  return out;
}

// The draft's own checks, in order; null when it holds.
export function draftError(p) {
  if (!p || typeof p !== 'object' || Array.isArray(p)) return '载荷不是对象';
  if (typeof p.schemaVersion !== 'number') return '缺少 schemaVersion';
  if (p.schemaVersion !== 1) return `不支持的 schemaVersion：${p.schemaVersion}`;
  if (!p.regions || typeof p.regions !== 'object' || Array.isArray(p.regions)) return '缺少 regions';
  for (const [region, r] of Object.entries(p.regions)) {
    if (!Array.isArray(r?.matchups)) return `${region} 缺少 matchups`;
    for (const m of r.matchups) {
      if (typeof m?.label !== 'string' || typeof m?.round !== 'number') return `${region} 对阵组字段不完整`;
      if (!Array.isArray(m.maps)) return `${region} 缺少 maps`;
    }
  }
  return null;
}

// The drops of one map: placed at an exact or alias-matched located place, else unplaced. Drops
// without a team are left out.
export function placeDrops(map, positions) {
  const info = draftMapInfo(map);
  const table = positions?.get(info?.zh ?? map?.mapZh ?? '') ?? null;
  const placed = [];
  const unplaced = [];
  for (const d of Array.isArray(map?.drops) ? map.drops : []) {
    const team = typeof d?.team === 'string' ? d.team.trim() : '';
    if (!team) continue;
    const seed = Number.isFinite(d.teamSeed) ? d.teamSeed : null;
    const spot = typeof d.poi === 'string' ? d.poi : '';
    let at = table?.get(spotKey(spot));
    let how = 'exact';
    if (!at) {
      const alias = SPOT_ALIASES[spot.trim().toUpperCase()];
      at = alias ? table?.get(spotKey(alias)) : null;
      how = 'alias';
    }
    if (at) placed.push({ team, seed, poi: spot, name: at.name, zh: at.zh, x: at.x, y: at.y, how });
    else unplaced.push({ team, seed, poi: spot });
  }
  return { placed, unplaced };
}

export function teamsDropped(map) {
  return (Array.isArray(map?.drops) ? map.drops : []).filter((d) => typeof d?.team === 'string' && d.team.trim()).length;
}

export function mapTitle(map) {
  return map?.mapZh ?? draftMapInfo(map)?.zh ?? map?.map ?? '';
}

// "{matchup label} · {maps}", and the teams that dropped on the selected map.
export function poiSummary(matchup, selected = null) {
  if (!matchup) return null;
  const maps = (matchup.maps ?? []).map(mapTitle);
  const text = maps.length > 2 ? `${maps[0]} 等 ${maps.length} 张图` : maps.join(' / ');
  const n = teamsDropped(selected);
  return `${matchup.label} · ${text}${n ? ` · ${n} 队已落` : ''}`;
}

// The map shown first: the one of the game being viewed when the draft has it, else the first.
export function focusedMapIndex(matchup, focusKey) {
  if (!focusKey) return 0;
  const i = (matchup?.maps ?? []).findIndex((m) => compactMapName(m.map) === focusKey);
  return i < 0 ? 0 : i;
}
