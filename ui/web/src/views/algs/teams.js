// Team pictures of the esports view. Every logo under /teams/ is drawn by the UI build itself
// (ui/gen/algs_pictures.cpp): an emblem made from the slug, nothing taken from a team. The table
// lists the names the statistics site and the content pack use for a team, case variants and
// short tags included; a name outside it is tried once more reduced to letters and digits.

// slug: every name that shows that picture.
const ROWS = `unlimit: UNLIMIT, UNL, Unlimit, Unlimit Gaming, unlimit
alpha-wolves: Alpha Wolves, ALPHA WOLVES, Alpha, ALPHA
bravo-six: Bravo Six, BRAVO SIX, Bravo, BRAVO
charlie-unit: Charlie Unit, CHARLIE UNIT, Charlie
delta-storm: Delta Storm, DELTA STORM, Delta
echo-point: Echo Point, ECHO POINT, Echo
foxtrot-fc: Foxtrot FC, FOXTROT FC, Foxtrot
golf-esports: Golf Esports, GOLF ESPORTS, Golf
hotel-nine: Hotel Nine, HOTEL NINE, Hotel
india-rising: India Rising, INDIA RISING, India
juliet-blades: Juliet Blades, JULIET BLADES, Juliet
kilo-force: Kilo Force, KILO FORCE, Kilo
lima-lynx: Lima Lynx, LIMA LYNX, Lima
blaze-rangers: Blaze Rangers, BLAZE RANGERS, Blaze
cobra-co: Cobra & Co, COBRA & CO, Cobra
comet-crew: Comet Crew, COMET CREW, Comet
dusk-raiders: Dusk Raiders, DUSK RAIDERS, Dusk
northwind: Northwind Gaming, NORTHWIND GAMING, Northwind, NWG
iron-lotus: Iron Lotus, IRON LOTUS, ILT
glass-cannons: Glass Cannons, GLASS CANNONS, GC
paper-tigers: Paper Tigers, PAPER TIGERS, PPT
night-owls: Night Owls, NIGHT OWLS, NOWL
red-kites: Red Kites, RED KITES, RK
blue-herons: Blue Herons, BLUE HERONS, BLH
quiet-storm: Quiet Storm, QUIET STORM, QST
lantern: Lantern Esports, LANTERN ESPORTS, Lantern
copper-foxes: Copper Foxes, COPPER FOXES, CPF
velvet-hammer: Velvet Hammer, VELVET HAMMER, VH
mono-kings: Mono Kings, MONO KINGS, MK
polar-byte: Polar Byte, POLAR BYTE, PBY
solar-flare: Solar Flare Gaming, SOLAR FLARE GAMING, Solar Flare, SFG
moonlit: Moonlit, MOONLIT, Moonlit Esports
static-noise: Static Noise, STATIC NOISE, SN
gridlock: Gridlock, GRIDLOCK, Gridlock Gaming
parallax: Parallax, PARALLAX, PLX
obsidian-row: Obsidian Row, OBSIDIAN ROW, OBR
harbor-lights: Harbor Lights, HARBOR LIGHTS, HBL
ember-vale: Ember Vale, EMBER VALE, EMV
tidebreakers: Tidebreakers, TIDEBREAKERS, TDB
granite-sky: Granite Sky, GRANITE SKY, GSK
pixel-monks: Pixel Monks, PIXEL MONKS, PXM
ninth-wave: Ninth Wave, NINTH WAVE, 9W
orbit-six: Orbit Six, ORBIT SIX, O6
lucky-sevens: Lucky Sevens, LUCKY SEVENS, L7
kestrel: Kestrel Esports, KESTREL ESPORTS, Kestrel
marble-arch: Marble Arch, MARBLE ARCH, MBA
hollow-point: Hollow Point, HOLLOW POINT, HLP
sandstone: Sandstone Gaming, SANDSTONE GAMING, Sandstone
cinder: Cinder, CINDER, Cinder Esports
vertex-north: Vertex North, VERTEX NORTH, VXN
bamboo-shield: Bamboo Shield, BAMBOO SHIELD, 竹盾
jade-dragons: Jade Dragons, JADE DRAGONS, 翡翠龙
sakura-drift: Sakura Drift, SAKURA DRIFT, SKD
tundra-pack: Tundra Pack, TUNDRA PACK, TDP
wildcard-five: Wildcard Five, WILDCARD FIVE, WC5
after-hours: After Hours, AFTER HOURS, AHR
open-road: Open Road, OPEN ROAD, ORD
last-light: Last Light, LAST LIGHT, LLT
first-step: First Step, FIRST STEP, FST`;

export const TEAM_LOGOS = new Map(ROWS.split('\n').flatMap((row) => {
  const [slug, names] = row.split(': ');
  return names.split(', ').map((name) => [name, slug]);
}));

// The emoji of a national team takes the place of a logo.
export const TEAM_FLAGS = new Map([
  ['Team Canada', '🇨🇦'], ['DEUTSCHLAND', '🇩🇪'], ['67 Percent SCOT', '🏴'], ['Team USA', '🇺🇸'], ['Team Japan', '🇯🇵'],
  ['Team Korea', '🇰🇷'], ['Team Brazil', '🇧🇷'], ['Team France', '🇫🇷'], ['Team UK', '🇬🇧'], ['Team Australia', '🇦🇺'],
  ['Team Sweden', '🇸🇪'], ['Team Mexico', '🇲🇽'], ['Team China', '🇨🇳'], ['Team Thailand', '🇹🇭'],
]);

// Short names that read better spelt out where one team is named alone (champion lines).
const DISPLAY_NAMES = new Map([['UNL', 'UNLIMIT']]);

export function reducedName(name) {
  return String(name ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');
}

function byReduced(table) {
  const out = new Map();
  for (const [name, value] of table) {
    const k = reducedName(name);
    if (k && !out.has(k)) out.set(k, value);
  }
  return out;
}
const LOGOS_REDUCED = byReduced(TEAM_LOGOS);
const FLAGS_REDUCED = byReduced(TEAM_FLAGS);

function lookup(table, reduced, name) {
  if (typeof name !== 'string') return null;
  return table.get(name) ?? reduced.get(reducedName(name)) ?? null;
}

export function teamSlug(name) { return lookup(TEAM_LOGOS, LOGOS_REDUCED, name); }
export function teamFlag(name) { return lookup(TEAM_FLAGS, FLAGS_REDUCED, name); }
export function teamLogoUrl(name) {
  const slug = teamSlug(name);
  return slug ? `/teams/${slug}.webp` : null;
}
export function displayName(name) { return DISPLAY_NAMES.get(name) ?? name; }
export function logoSlugs() { return [...new Set(TEAM_LOGOS.values())]; }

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
