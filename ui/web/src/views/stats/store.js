// The statistics views' access to the statistics store ("stats.json"): one lookup recorder per
// view (its 15-s throttle is the view's own) over the shared store.
import {
  createLookupRecorder, guardTexts, identityKey as storeKey, loadState, readGuard, saveState, snapshotsCsv, withLock,
} from '../../services/statsStore.js';
import { rankLabel } from '../../data/reference.js';

export function createViewStore() {
  const record = createLookupRecorder();
  return {
    load: loadState,
    save: saveState,
    withLock,
    recordLookup: (profile, identity, ts, opts) => record(profile, identity, ts, opts),
    guardOf: (identity) => readGuard(storeKey(identity.player, identity.platform)),
    guardTexts: (guard) => guardTexts(guard),
  };
}

export const csvOf = (snapshots) => snapshotsCsv(snapshots, { rankLabel });
