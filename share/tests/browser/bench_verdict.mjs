// Whether a bench run of browser viewers measured what it claims: every viewer decoded the stream
// at close to the source's rate and lost nothing, and there were enough samples. A run whose
// viewers fell behind did less work than its configuration says, so its CPU and latency figures
// would read better than the truth: it prints no figure.

// A viewer decoding within this share of the source's rate counts as keeping up.
export const kDecodeShare = 0.9;
export const kMinSamples = 50;

// fps: the source's rate; seconds: the measured window; decoded: frames each viewer decoded in it;
// lost: packets each viewer lost; latSamples / glassSamples: matched frames; glassWanted: whether
// the run reads the frame counter; soundOk: undefined for a run without sound.
export function benchVerdict({ fps, seconds, decoded, lost, latSamples, glassSamples = 0, glassWanted = false, soundOk }) {
  const why = [];
  const rates = decoded.map((d) => (seconds > 0 ? d / seconds : 0));
  const slowest = rates.length ? Math.min(...rates) : 0;
  if (!(fps > 0) || !(seconds > 0)) why.push('no source rate or measured window');
  else if (!rates.length) why.push('no viewer');
  else if (slowest < fps * kDecodeShare)
    why.push(`a viewer decoded ${slowest.toFixed(1)} frames a second of ${fps}`);
  if (lost.some((l) => l !== 0)) why.push(`packets lost (${lost.join(', ')})`);
  if (latSamples < kMinSamples) why.push(`${latSamples} frames matched to their send`);
  if (glassWanted && glassSamples < kMinSamples) why.push(`${glassSamples} frames matched to the screen`);
  if (soundOk === false) why.push('the sound did not play in every viewer');
  return { ok: why.length === 0, why, decodeFps: rates.length ? slowest : null };
}
