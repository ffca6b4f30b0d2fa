import { ref, readonly } from 'vue';
import { invoke, listen } from '../shell/index.js';

const engaged = ref(true);
let started = false;

function setEngaged(v) {
  engaged.value = v;
  document.documentElement.setAttribute('data-window-engaged', v ? 'true' : 'false');
}

function fromPayload(p) {
  if (typeof p === 'boolean') return p;
  if (p && typeof p === 'object') {
    if (typeof p.engaged === 'boolean') return p.engaged;
    if (typeof p.payload === 'boolean') return p.payload;
  }
  return undefined;
}

// Read-only: true while the main window is visible and not minimised.
export const windowEngaged = readonly(engaged);

export async function startWindowEngaged() {
  if (started) return;
  started = true;
  setEngaged(engaged.value);
  try {
    const v = await invoke('app_window_engaged');
    if (typeof v === 'boolean') setEngaged(v);
  } catch { /* keep the start value */ }
  try {
    await listen('app-window-visibility', (e) => {
      const v = fromPayload(e && e.payload);
      if (v !== undefined) setEngaged(v);
    });
  } catch { /* no events: stay as we are */ }
}
