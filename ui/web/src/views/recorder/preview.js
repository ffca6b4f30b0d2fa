// The live preview controller: one back-end preview stream at most, for the source the view wants
// now. Requests are numbered and applied one after another; a request that is no longer the latest
// by the time its turn comes does nothing, so quick changes of source or tab start one stream only.
// While a request waits for its turn the preview is busy (onBusy): the stream running then may
// still be one a later request replaces.
export const PREVIEW_SIZE = { width: 960, height: 540, fps: 8 };

export function createPreviewController({ invoke, listen, onFrame, onClear, onFailure, onBusy = () => {} }) {
  let seq = 0;
  let busy = false;
  const setBusy = (b) => { if (b !== busy) { busy = b; onBusy(b); } };
  let chain = Promise.resolve();
  let runningKey = null;
  let pending = false;
  let ended = false;
  let subs = null;  // the current subscription set: {unlisten: [...]}

  const stopStream = async () => { try { await invoke('stop_recorder_preview_stream'); } catch { /* already gone */ } };

  function unsubscribe() {
    const s = subs;
    subs = null;
    if (s) for (const un of s.unlisten) { try { un(); } catch { /* gone with the page */ } }
    return !!s;
  }

  async function teardown() {
    const had = runningKey !== null || pending;
    const subscribed = unsubscribe();
    runningKey = null;
    pending = false;
    if (had) await stopStream();
    if (had || subscribed) onClear();
  }

  async function subscribe() {
    const set = { unlisten: [] };
    subs = set;
    const current = () => subs === set;
    try {
      set.unlisten.push(await listen('recorder:preview-frame', (e) => { if (current()) onFrame(e && e.payload); }));
      set.unlisten.push(await listen('recorder:preview-ended', () => {
        if (!current()) return;
        runningKey = null;
        ended = true;
        stopStream();
        onClear();
      }));
    } catch { /* without events the canvas keeps its snapshot */ }
    // A subscription that resolved after its set was replaced is dropped at once.
    if (!current()) for (const un of set.unlisten) un();
  }

  async function apply(my, target) {
    if (my !== seq) return;
    if (!target) { await teardown(); return; }
    if (runningKey === target.key) return;
    await teardown();
    await subscribe();
    if (my !== seq) { unsubscribe(); await stopStream(); return; }
    pending = true;
    ended = false;
    const t = target.thumb;
    try {
      await invoke('start_recorder_preview_stream', {
        kind: t.kind, sourceId: t.sourceId, pid: t.pid, creationTime: t.creationTime, ...PREVIEW_SIZE,
      });
    } catch (e) {
      pending = false;
      unsubscribe();
      runningKey = null;
      await stopStream();
      if (my === seq) { onClear(); onFailure(e); }
      return;
    }
    pending = false;
    if (my !== seq || ended) { runningKey = target.key; await teardown(); return; }
    runningKey = target.key;
  }

  return {
    // target: {key, thumb} when a preview is wanted, else null.
    request(target) {
      const my = ++seq;
      setBusy(true);
      chain = chain.then(() => apply(my, target)).catch(() => {}).then(() => { if (my === seq) setBusy(false); });
      return chain;
    },
    get runningKey() { return runningKey; },
    get busy() { return busy; },
  };
}
