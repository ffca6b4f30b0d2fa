import { invoke } from '../shell/index.js';
import { cachedRequest } from './cachedRequest.js';
import { safeLocalStorage } from './safeLocalStorage.js';
import { statsApiKey } from './statsApiKey.js';

const PLATFORMS = ['PC', 'PSN', 'Xbox'];
const NUMERIC_ID = /^\d{5,20}$/;

// Where numeric ids of player identities ("{player}@{platform}") are kept. The statistics store
// plugs its id map in here (`known` may answer with a promise); until then nothing is known.
let idMap = { known: () => undefined, record: () => {} };
export function useIdMap(map) {
  idMap = map;
}

function numericId(v) {
  if (typeof v === 'number' && Number.isInteger(v) && v > 0) return String(v);
  if (typeof v === 'string' && NUMERIC_ID.test(v.trim())) return v.trim();
  return undefined;
}

// Keeps the numeric account id of the user's own player name known. Every failure is ignored.
export async function preResolveOwnId() {
  try {
    await statsApiKey.ready();
    const player = (safeLocalStorage.read('varotoolkit_my_id') || '').trim();
    const key = statsApiKey.effective();
    if (!player || !key) return;
    const stored = safeLocalStorage.read('varotoolkit_my_platform');
    const platform = PLATFORMS.includes(stored) ? stored : 'PC';
    const identity = `${player}@${platform}`;
    const known = await idMap.known(identity);
    const args = { key, trnKey: statsApiKey.trn(), tavilyKey: '', player, platform };
    if (known) args.uidHint = known;
    const answer = await cachedRequest(`stats:${platform}:${player}`, () => invoke('player_stats', args), { ttlMs: 300000 });
    if (!answer || answer.source !== 'mozambique') return;
    const global = answer.data && answer.data.global;
    const uid = global && numericId(global.uid);
    if (!uid || NUMERIC_ID.test(player)) return;
    idMap.record(identity, uid, { source: 'mozambique', at: Date.now() });
  } catch {
    /* ignored */
  }
}
