import { safeLocalStorage, readJson } from './safeLocalStorage.js';
import { NAV_ITEMS } from '../nav.js';

export const NAV_PREFS_KEY = 'varotoolkit_nav_prefs_v1';
export const PREVIEW_VIEWS_KEY = 'varotoolkit_preview_views';
export const NAV_PREFS_EVENT = 'varo-nav-prefs-updated';

const ORDERABLE = NAV_ITEMS.filter((n) => n.id !== 'settings').map((n) => n.id);
const KNOWN = new Set(ORDERABLE);

function defaults() {
  return { order: [...ORDERABLE], hidden: [] };
}

export function normalize(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return defaults();
  const hidden = [];
  for (const id of Array.isArray(value.hidden) ? value.hidden : []) {
    if (KNOWN.has(id) && !hidden.includes(id)) hidden.push(id);
  }
  const order = [];
  for (const id of Array.isArray(value.order) ? value.order : []) {
    if (KNOWN.has(id) && !hidden.includes(id) && !order.includes(id)) order.push(id);
  }
  for (const id of ORDERABLE) {
    if (!hidden.includes(id) && !order.includes(id)) order.push(id);
  }
  return { order, hidden };
}

export const navPrefs = {
  read() {
    return normalize(readJson(NAV_PREFS_KEY));
  },
  write(value) {
    const prefs = normalize(value);
    safeLocalStorage.write(NAV_PREFS_KEY, JSON.stringify(prefs));
    return prefs;
  },
  notify() {
    window.dispatchEvent(new CustomEvent(NAV_PREFS_EVENT, { detail: navPrefs.read() }));
  },
  move(list, from, to) {
    if (!Array.isArray(list) || from < 0 || from >= list.length) return list;
    const out = [...list];
    const [item] = out.splice(from, 1);
    let at = to > from ? to - 1 : to;
    at = Math.max(0, Math.min(at, out.length));
    out.splice(at, 0, item);
    return out;
  },
  isShown(id) {
    if (id === 'matches') return safeLocalStorage.read(PREVIEW_VIEWS_KEY) === '1';
    return true;
  },
};
