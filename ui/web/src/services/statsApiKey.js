import { safeLocalStorage } from './safeLocalStorage.js';

export const API_KEY = 'varotoolkit_api_key';
export const TRN_KEY = 'varotoolkit_trn_api_key';
export const TAVILY_KEY = 'varotoolkit_tavily_api_key';

// The build's default key for the statistics API (empty unless the build sets one).
export const DEFAULT_STATS_KEY = (import.meta.env.VITE_VARO_DEFAULT_STATS_KEY || '').trim();

function readKey(name) {
  try {
    return (safeLocalStorage.read(name) || '').trim();
  } catch {
    return '';
  }
}

function saveKey(name, value) {
  const v = String(value ?? '').trim();
  return v ? safeLocalStorage.write(name, v) : safeLocalStorage.remove(name);
}

export const statsApiKey = {
  effective() {
    return readKey(API_KEY) || DEFAULT_STATS_KEY;
  },
  user: () => readKey(API_KEY),
  saveUser: (v) => saveKey(API_KEY, v),
  trn: () => readKey(TRN_KEY),
  saveTrn: (v) => saveKey(TRN_KEY, v),
  tavily: () => readKey(TAVILY_KEY),
  saveTavily: (v) => saveKey(TAVILY_KEY, v),
};
