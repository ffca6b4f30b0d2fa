// The recorded ring sequences of the practice panel, loaded only when the panel first opens and
// checked against the data manifest before any of them is used.
import { fetchDataFile } from './shared.js';
import { validateSeeds } from './ring.js';

export async function loadRingSeeds() {
  return validateSeeds(await fetchDataFile('ring-practice/seeds.json'));
}
