// The checks and bounded waits of the viewer scripts, and the status of the host they watch. Waits run on a clock that a wall clock set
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

// The host's status, asked for on its standard input (VARO_SHARE_IN) and read from its output
// (VARO_SHARE_STATUS). Only whole lines count: the host may be in the middle of writing the last one.
export async function hostStatus() {
  const { readFileSync, appendFileSync } = await import('node:fs');
  const lines = () => readFileSync(process.env.VARO_SHARE_STATUS, 'utf8').split('\n').slice(0, -1).filter((l) => l.startsWith('status '));
  const before = lines().length;
  appendFileSync(process.env.VARO_SHARE_IN, 'status\n');
  return until(() => {
    const all = lines();
    return all.length > before ? JSON.parse(all[all.length - 1].slice(7)) : null;
  }, 5000, 'a status line');
}
