// The checks and bounded waits of the viewer scripts. Waits run on a clock that a wall clock set
// forward or back does not move.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const now = () => performance.now();
export function check(ok, what) {
  if (!ok) throw new Error('FAILED: ' + what);
  console.log('ok - ' + what);
}
export async function until(fn, limitMs, what) {
  const end = now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (now() > end) throw new Error('FAILED: timed out waiting for ' + what);
    await sleep(250);
  }
}
