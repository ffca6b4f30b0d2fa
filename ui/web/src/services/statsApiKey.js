import { safeLocalStorage } from './safeLocalStorage.js';
import { store } from '../shell/index.js';

export const API_KEY = 'varotoolkit_api_key';
export const TRN_KEY = 'varotoolkit_trn_api_key';
export const TAVILY_KEY = 'varotoolkit_tavily_api_key';
const NAMES = [API_KEY, TRN_KEY, TAVILY_KEY];

// The build's default key for the statistics API (empty unless the build sets one).
export const DEFAULT_STATS_KEY = (import.meta.env?.VITE_VARO_DEFAULT_STATS_KEY || '').trim();

// The user's keys are secrets: they live, under their own names, in the window shell's protected
// store (sealed with the user's data protection on disk). The page holds the clear values in
// memory once loaded; nothing here writes them to local storage.
export const SECRETS_FILE = 'secrets.json';
const clear = new Map();
let secrets = null;

function openSecrets() {
  if (!secrets) secrets = store.load(SECRETS_FILE, { protected: true }).catch((e) => {
    secrets = null;
    throw e;
  });
  return secrets;
}

// Moves a plain value found under one of the names into the protected store (once), then loads
// the clear values. A plain value that cannot be protected stays where it is, so nothing is lost.
async function loadOne(name) {
  let plain = null;
  try { plain = window.localStorage.getItem(name); } catch { plain = null; }
  try {
    const s = await openSecrets();
    if (plain !== null) {
      const v = plain.trim();
      // The stored entry only ever holds a key the user typed.
      if (v && !(name === API_KEY && v === DEFAULT_STATS_KEY)) await s.set(name, v);
      safeLocalStorage.remove(name);
    }
    const value = await s.get(name);
    clear.set(name, typeof value === 'string' ? value.trim() : '');
  } catch (e) {
    console.warn(`[statsApiKey] 受保护存储不可用（${name}）：`, e);
    clear.set(name, (plain || '').trim());
  }
}

let ready = null;
// Run once at start, before anything reads a key.
export function initStatsApiKeys() {
  if (!ready) ready = Promise.all(NAMES.map(loadOne)).then(() => undefined);
  return ready;
}

function readKey(name) {
  try {
    return clear.get(name) || '';
  } catch {
    return '';
  }
}

async function saveKey(name, value) {
  const v = String(value ?? '').trim();
  try {
    const s = await openSecrets();
    if (v) await s.set(name, v);
    else await s.delete(name);
    clear.set(name, v);
    return true;
  } catch (e) {
    console.warn(`[statsApiKey] 保存失败（${name}）：`, e);
    return false;
  }
}

export const statsApiKey = {
  effective() {
    return readKey(API_KEY) || DEFAULT_STATS_KEY;
  },
  ready: () => initStatsApiKeys(),
  user: () => readKey(API_KEY),
  saveUser: (v) => saveKey(API_KEY, v),
  trn: () => readKey(TRN_KEY),
  saveTrn: (v) => saveKey(TRN_KEY, v),
  tavily: () => readKey(TAVILY_KEY),
  saveTavily: (v) => saveKey(TAVILY_KEY, v),
};
