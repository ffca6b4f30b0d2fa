// The crosshair glyph module: what the crosshair page and the overlay page share, so both draw the
// same pixels — the drawing limits, number and colour rules, the SVG markup, the image sizing rule,
// the hotkey-capture translator, the process-name helpers and one wrapper per crosshair command.
import { invoke, listen, transportKind } from '../../shell/index.js';

export const LIMITS = Object.freeze({
  armLength: 200,
  armWidth: 40,
  gap: 100,
  dotSize: 40,
  outlineWidth: 6,
  offset: 200,
  opacity: 100,
  imageScaleMin: 0.2,
  imageScaleMax: 5,
  imageFallbackWidth: 64,
  imageMaxWidth: 8192,
  ignoreEntries: 64,
  exeBytes: 128,
});

export function clamp(v, lo, hi) {
  const n = typeof v === 'number' ? v : Number.NaN;
  if (!Number.isFinite(n)) return lo;
  return Math.min(hi, Math.max(lo, n));
}

const COLOUR = /^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$/;
export function isColour(text) { return typeof text === 'string' && COLOUR.test(text); }
export function normColour(text, fallback) { return isColour(text) ? text.toLowerCase() : fallback; }

const coord = (v) => clamp(v, -10000, 10000).toFixed(2);
const size = (v) => clamp(v, 0, 10000).toFixed(2);
const alpha = (v) => (clamp(v, 0, 100) / 100).toFixed(3);

export function activePreset(config) {
  const list = config && Array.isArray(config.presets) ? config.presets : [];
  return list.find((p) => p && p.id === config.activePresetId) || list[0] || null;
}
export function isUserPreset(p) { return !!p && typeof p.id === 'string' && p.id.startsWith('user-'); }
export function isImagePreset(p) { return !!p && p.kind === 'image'; }

// The four arm rectangles [x, y, w, h] around the box centre (100, 100), top first.
function armRects(a) {
  const w = Number(a.width) || 0, g = Number(a.gap) || 0, l = Number(a.length) || 0;
  return [
    [100 - w / 2, 100 - g - l, w, l],
    [100 - w / 2, 100 + g, w, l],
    [100 - g - l, 100 - w / 2, l, w],
    [100 + g, 100 - w / 2, l, w],
  ];
}

function rect([x, y, w, h], colour, opacity) {
  return `<rect x="${coord(x)}" y="${coord(y)}" width="${size(w)}" height="${size(h)}" fill="${colour}" fill-opacity="${alpha(opacity)}"/>`;
}
function circle(r, colour, opacity) {
  return `<circle cx="100.00" cy="100.00" r="${size(r)}" fill="${colour}" fill-opacity="${alpha(opacity)}"/>`;
}

// The SVG body of a drawn preset; empty for no preset and for an image preset.
export function shapeMarkup(preset) {
  if (!preset || preset.kind === 'image') return '';
  const shape = preset.shape || {};
  const arms = shape.arms || null, dot = shape.dot || null, outline = shape.outline || null;
  let rects = arms ? armRects(arms) : [];
  if (shape.tShapeTop) rects = rects.slice(1);
  const dotShown = !!dot && Number(dot.size) > 0;
  const dotR = dotShown ? clamp(dot.size, 0, LIMITS.dotSize) / 2 : 0;
  const out = [];
  if (outline && Number(outline.width) > 0) {
    const o = clamp(outline.width, 0, LIMITS.outlineWidth);
    const c = normColour(outline.color, '#000000');
    for (const [x, y, w, h] of rects) out.push(rect([x - o, y - o, w + 2 * o, h + 2 * o], c, outline.opacity));
    if (dotShown) out.push(circle(dotR + o, c, outline.opacity));
  }
  if (arms) {
    const c = normColour(arms.color, '#ffffff');
    for (const r of rects) out.push(rect(r, c, arms.opacity));
  }
  if (dotShown) out.push(circle(dotR, normColour(dot.color, '#ffffff'), dot.opacity));
  return out.join('');
}

// The drawn width of an image preset, in CSS pixels.
export function imageWidth(naturalWidth, imageScale, stage, fit) {
  const base = typeof naturalWidth === 'number' && Number.isFinite(naturalWidth) && naturalWidth > 0
    ? naturalWidth : LIMITS.imageFallbackWidth;
  const s = imageScale === undefined || imageScale === null ? 1 : clamp(imageScale, LIMITS.imageScaleMin, LIMITS.imageScaleMax);
  let w = Math.round(base * s);
  if (fit) w = Math.min(w, Math.max(0, stage));
  return Math.min(w, LIMITS.imageMaxWidth);
}

// The address a web view loads a stored picture from: the window shell's asset scheme, or the
// test server's stand-in for it.
export function assetUrl(path) {
  const encoded = encodeURIComponent(String(path || ''));
  return transportKind() === 'http' ? `/asset/${encoded}` : `asset://localhost/${encoded}`;
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);
// A key press as a hotkey text ("Ctrl+Shift+F10"); null when it makes none.
export function hotkeyFromEvent(e) {
  if (!e || MODIFIER_KEYS.has(e.key)) return null;
  const mods = [];
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Win');
  if (!mods.length) return null;
  const key = String(e.key || '').toUpperCase();
  const ok = /^[A-Z0-9]$/.test(key) || /^F([1-9]|1[0-9]|2[0-4])$/.test(key);
  return ok ? [...mods, key].join('+') : null;
}

// The stored text keeps the key's name "Win", which every copy of the settings reads; the page
// names the key as this desktop does.
export function hotkeyLabel(text) {
  return String(text ?? '').split('+').map((k) => (k === 'Win' ? 'Super' : k)).join('+');
}

export function normExe(text) {
  const t = String(text || '').trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (!t) return '';
  return t.endsWith('.exe') ? t : `${t}.exe`;
}
export function exeTooLong(name) { return new TextEncoder().encode(String(name || '')).length > LIMITS.exeBytes; }
export function foldGame(name) { return name === 'r5varo_dx12.exe' ? 'r5varo.exe' : name; }

export const crosshairApi = {
  getConfig: () => invoke('crosshair_get_config'),
  saveConfig: (config) => invoke('crosshair_save_config', { config }),
  status: () => invoke('crosshair_status'),
  importImage: (path) => invoke('crosshair_import_image', { path }),
  foregroundApp: () => invoke('crosshair_foreground_app'),
  perGameSave: (exe) => invoke('crosshair_per_game_save', { exe }),
  perGameRemove: (exe) => invoke('crosshair_per_game_remove', { exe }),
  listProcesses: () => invoke('crosshair_list_processes'),
  resetPreset: (id) => invoke('crosshair_reset_preset', { id }),
  exportCode: (id) => invoke('crosshair_export_code', { id }),
  importCode: (code) => invoke('crosshair_import_code', { code }),
  overlayReady: () => invoke('crosshair_overlay_ready'),
  onConfig: (cb) => listen('crosshair-config', (e) => cb(e.payload)),
  onForeground: (cb) => listen('crosshair-foreground', (e) => cb(e.payload)),
};
