// Local copies of map pictures, for as long as the page lives: remote URL → asset URL ('' = known
// to have none) and remote URL → time of the last failure, each bounded, with at most one
// download batch in flight; URLs asked for meanwhile join it.
import { invoke } from '../../shell/index.js';

const MAX_ENTRIES = 512;
const RETRY_AFTER_MS = 300000;
const local = new Map();
const failedAt = new Map();
let batch = null;  // { pending: Set, sent: Set, done: Promise }

function remember(map, key, value) {
  map.delete(key);
  map.set(key, value);
  while (map.size > MAX_ENTRIES) map.delete(map.keys().next().value);
}

export function assetUrl(path) {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

async function runBatch(b) {
  while (b.pending.size) {
    const urls = [...b.pending];
    b.pending.clear();
    for (const u of urls) b.sent.add(u);
    try {
      const paths = await invoke('cache_map_assets', { urls });
      urls.forEach((u, i) => {
        const p = Array.isArray(paths) ? paths[i] : null;
        if (typeof p === 'string' && p) {
          remember(local, u, assetUrl(p));
          failedAt.delete(u);
        } else {
          remember(failedAt, u, Date.now());
        }
      });
    } catch (e) {
      console.warn('[map-asset-cache] 地图图片缓存失败', e);
      for (const u of urls) remember(failedAt, u, Date.now());
    }
  }
}

export async function resolveMapPictures(list) {
  const out = new Map();
  const ask = [];
  for (const u of new Set(list.filter((x) => typeof x === 'string' && x))) {
    if (local.has(u)) out.set(u, local.get(u) || null);
    else if (failedAt.has(u) && Date.now() - failedAt.get(u) < RETRY_AFTER_MS) out.set(u, null);
    else ask.push(u);
  }
  if (ask.length) {
    let b = batch;
    if (!b) {
      b = { pending: new Set(ask), sent: new Set() };
      const started = b;
      b.done = runBatch(b).finally(() => { if (batch === started) batch = null; });
      batch = b;
    } else {
      for (const u of ask) if (!b.sent.has(u)) b.pending.add(u);
    }
    await b.done;
    for (const u of ask) out.set(u, local.get(u) || null);
  }
  return out;
}
