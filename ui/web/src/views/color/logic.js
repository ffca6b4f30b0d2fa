// The colour filter page's own rules: value sets, stored settings, labels, and the live apply of
// the sliders. Free of Vue, so Node's test runner checks them directly.
export const STORAGE_KEY = 'varo.color-filter.settings.v1';
export const FIELDS = ['vibrance', 'brightness', 'gamma', 'shadows', 'warmth'];
export const MAX_BINDINGS = 64;
export const MAX_CUSTOM = 10;
export const NAME_LIMIT = 20;
export const LIVE_DELAY_MS = 250;

export const BUILTIN_SCHEMES = [
  { id: 'default', name: '默认', params: p(0, 0, 0, 0, 0) },
  { id: 'competitive-shadows', name: '竞技·暗部增强', params: p(35, 0, -10, 45, 0) },
  { id: 'varo-daily', name: 'Varo 常驻', params: p(30, 0, -5, 15, 0) },
  { id: 'competitive-contrast', name: '竞技·高对比', params: p(70, -5, 10, -50, 0) },
  { id: 'brighten', name: '提亮整屏', params: p(0, 35, -30, 0, 0) },
  { id: 'vivid', name: '增艳', params: p(60, 0, 5, 0, 10) },
  { id: 'night', name: '夜间暖色', params: p(0, 0, 0, 0, 55) },
];

function p(vibrance, brightness, gamma, shadows, warmth) {
  return { vibrance, brightness, gamma, shadows, warmth };
}

export function neutral() {
  return p(0, 0, 0, 0, 0);
}

export function isNeutral(params) {
  return FIELDS.every((f) => params[f] === 0);
}

export function sameParams(a, b) {
  return FIELDS.every((f) => a[f] === b[f]);
}

// A valid set: an object whose five fields are each absent or a finite number in -100..100.
export function isValidSet(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
  return FIELDS.every((f) => v[f] === undefined || (typeof v[f] === 'number' && Number.isFinite(v[f]) && v[f] >= -100 && v[f] <= 100));
}

export function sanitize(v) {
  if (!isValidSet(v)) return neutral();
  const out = neutral();
  for (const f of FIELDS) out[f] = v[f] === undefined ? 0 : Math.max(-100, Math.min(100, Math.round(v[f])));
  return out;
}

export function normalizeExe(raw) {
  if (typeof raw !== 'string') return null;
  const name = raw.trim().toLowerCase();
  if (!name || name.length > 128) return null;
  return name.endsWith('.exe') ? name : `${name}.exe`;
}

export function defaults() {
  return {
    enabled: false,
    current: { ...BUILTIN_SCHEMES[1].params },
    desktop: neutral(),
    autoEnabled: false,
    gameBindings: [],
    custom: [],
  };
}

export function parseSettings(raw) {
  let s;
  try {
    s = raw === null || raw === undefined ? null : JSON.parse(raw);
  } catch {
    s = null;
  }
  if (!s || typeof s !== 'object' || Array.isArray(s)) return defaults();
  const out = defaults();
  const legacy = s.game === undefined ? null : sanitize(s.game);
  if (s.gameBindings === undefined) {
    if (legacy && !isNeutral(legacy)) out.gameBindings = [{ exe: 'r5varo.exe', schemeId: '', params: legacy }];
  } else if (Array.isArray(s.gameBindings)) {
    const seen = new Set();
    for (const e of s.gameBindings) {
      if (out.gameBindings.length >= MAX_BINDINGS) break;
      if (!e || typeof e !== 'object') continue;
      const exe = normalizeExe(e.exe);
      if (!exe || seen.has(exe) || !isValidSet(e.params)) continue;
      seen.add(exe);
      out.gameBindings.push({ exe, schemeId: typeof e.schemeId === 'string' ? e.schemeId : '', params: sanitize(e.params) });
    }
  }
  out.enabled = s.enabled === true || (s.enabled === undefined && s.autoEnabled === true);
  if (s.current !== undefined) out.current = sanitize(s.current);
  else if (legacy) out.current = legacy;
  out.desktop = sanitize(s.desktop);
  out.autoEnabled = s.autoEnabled === true;
  if (Array.isArray(s.custom)) {
    for (const c of s.custom) {
      if (out.custom.length >= MAX_CUSTOM) break;
      if (!c || typeof c !== 'object' || typeof c.id !== 'string' || !c.id) continue;
      if (typeof c.name !== 'string' || !c.name.trim() || !isValidSet(c.params)) continue;
      out.custom.push({ id: c.id, name: Array.from(c.name).slice(0, NAME_LIMIT).join(''), params: sanitize(c.params) });
    }
  }
  return out;
}

export function settingsText(s) {
  const { enabled, current, desktop, autoEnabled, gameBindings, custom } = s;
  return JSON.stringify({ enabled, current, desktop, autoEnabled, gameBindings, custom });
}

export function customSchemeId(now = Date.now(), random = Math.random()) {
  const tail = Math.floor(random * 36 ** 6).toString(36).padStart(6, '0').slice(-6);
  return `u-${now.toString(36)}-${tail}`;
}

export function showNumber(v) {
  if (v === 0) return '0（默认）';
  return v > 0 ? `+${v}` : String(v);
}

const SHORT = { vibrance: '饱和', brightness: '亮度', gamma: '伽马', shadows: '暗部', warmth: '色温' };
const LONG = { vibrance: '饱和度', brightness: '亮度', gamma: '伽马', shadows: '暗部', warmth: '色温' };

export function badges(params) {
  const out = FIELDS.filter((f) => params[f] !== 0).map((f) => `${SHORT[f]}${params[f] > 0 ? '+' : ''}${params[f]}`);
  return out.length ? out : ['全默认'];
}

export function summary(params) {
  const parts = FIELDS.filter((f) => params[f] !== 0).map((f) => `${LONG[f]} ${showNumber(params[f])}`);
  return parts.length ? parts.join(' · ') : '全部默认（系统原状）';
}

export function activeSchemeId(schemes, current) {
  const hit = schemes.find((s) => sameParams(s.params, current));
  return hit ? hit.id : null;
}

export function schemeName(id, custom) {
  const hit = BUILTIN_SCHEMES.find((s) => s.id === id) || custom.find((s) => s.id === id);
  return hit ? hit.name : '自定义参数';
}

export function perGameMap(bindings) {
  const map = {};
  for (const b of bindings) {
    const exe = normalizeExe(b.exe);
    if (exe) map[exe] = { ...b.params };
  }
  return map;
}

export function autoswitchConfig(settings, enabled) {
  return { config: { enabled, desktop: { ...settings.desktop }, per_game: perGameMap(settings.gameBindings) } };
}

// The sliders' live apply: every change restarts a timer; when it fires, `run` is called. At most
// one run at a time; changes during a run make exactly one more run after it.
export function liveApplier(run, delay = LIVE_DELAY_MS, timers = { set: (f, d) => setTimeout(f, d), clear: (t) => clearTimeout(t) }) {
  let timer = null;
  let running = false;
  let again = false;
  async function fire() {
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await run();
      } while (again);
    } finally {
      running = false;
    }
  }
  return {
    changed() {
      if (timer !== null) timers.clear(timer);
      timer = timers.set(fire, delay);
    },
    cancel() {
      if (timer !== null) timers.clear(timer);
      timer = null;
    },
    get pending() {
      return timer !== null;
    },
  };
}
