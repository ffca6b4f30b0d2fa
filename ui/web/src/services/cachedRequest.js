import { safeLocalStorage } from './safeLocalStorage.js';

export const CACHE_KEY = 'varotoolkit_moz_cache_v1';
const MAX_AGE_MS = 30 * 60 * 1000;
const MAX_ENTRIES = 100;
const MAX_ENTRY_CHARS = 98304;
const MAX_TOTAL_CHARS = 262144;
const SPACING_MS = 250;
export const INVALID_PROFILE = '数据源未返回有效的玩家档案（可能无记录或接口降级），请稍后重试。';

const entries = new Map(); // key -> {value, fetchedAt}
const inflight = new Map(); // key -> promise
const generations = new Map(); // key -> number

let lastRelease = -Infinity;
let queue = Promise.resolve();

function restore() {
  const raw = safeLocalStorage.read(CACHE_KEY);
  if (!raw) return;
  try {
    const obj = JSON.parse(raw);
    if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return;
    for (const [k, e] of Object.entries(obj)) {
      if (e && typeof e === 'object' && typeof e.fetchedAt === 'number' && e.value !== undefined && e.value !== null) {
        entries.set(k, { value: e.value, fetchedAt: e.fetchedAt });
      }
    }
  } catch { /* unreadable: start empty */ }
}
restore();

function prune(now = Date.now()) {
  for (const [k, e] of entries) if (now - e.fetchedAt >= MAX_AGE_MS) entries.delete(k);
  if (entries.size > MAX_ENTRIES) {
    const oldest = [...entries].sort((a, b) => a[1].fetchedAt - b[1].fetchedAt);
    for (const [k] of oldest.slice(0, entries.size - MAX_ENTRIES)) entries.delete(k);
  }
}

function persist() {
  const newest = [...entries].sort((a, b) => b[1].fetchedAt - a[1].fetchedAt);
  const out = {};
  let total = 2;
  for (const [k, e] of newest) {
    const text = JSON.stringify(e);
    if (text.length > MAX_ENTRY_CHARS) continue;
    if (total + k.length + text.length > MAX_TOTAL_CHARS) break;
    total += k.length + text.length;
    out[k] = e;
  }
  try {
    window.localStorage.setItem(CACHE_KEY, JSON.stringify(out));
  } catch { /* storage errors are ignored */ }
}

// One queue for every load: releases are spaced at least SPACING_MS apart.
function waitForTurn() {
  const turn = queue.then(async () => {
    const wait = lastRelease + SPACING_MS - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    lastRelease = Date.now();
  });
  queue = turn;
  return turn;
}

export function cachedRequest(key, loader, options = {}) {
  const { ttlMs = 60000, force = false, validate, onCacheHit, onPhaseChange } = options;
  const hit = entries.get(key);
  if (!force && hit && Date.now() - hit.fetchedAt < ttlMs) {
    if (onCacheHit) onCacheHit({ fetchedAt: hit.fetchedAt });
    return Promise.resolve(hit.value);
  }
  const running = inflight.get(key);
  if (running) return running;

  const gen = generations.get(key) || 0;
  const p = (async () => {
    if (onPhaseChange) onPhaseChange('queued');
    await waitForTurn();
    if (onPhaseChange) onPhaseChange('running');
    const value = await loader();
    if ((generations.get(key) || 0) !== gen) return value;
    if (validate && !validate(value)) throw new Error(INVALID_PROFILE);
    entries.set(key, { value, fetchedAt: Date.now() });
    prune();
    persist();
    return value;
  })();
  const tracked = p.finally(() => {
    if (inflight.get(key) === tracked) inflight.delete(key);
  });
  inflight.set(key, tracked);
  return tracked;
}

export function peekCachedRequest(key, maxAgeMs) {
  const e = entries.get(key);
  if (!e) return undefined;
  if (arguments.length >= 2) {
    const age = maxAgeMs === undefined ? 60000 : maxAgeMs;
    if (Date.now() - e.fetchedAt >= age) return undefined;
  }
  return { value: e.value, fetchedAt: e.fetchedAt };
}

export function invalidateCachedRequest(key) {
  entries.delete(key);
  inflight.delete(key);
  generations.set(key, (generations.get(key) || 0) + 1);
  persist();
}
