// The seam between the account views and the settings sync of the account: the dialog shows its
// status and starts it, the app runs it after a sign-in. Until the sync exists it finishes at once
// with nothing to report.
import { reactive } from 'vue';

export const syncStatus = reactive({ text: '', error: false, pending: false, conflict: false });

let generation = 0;

export async function runSettingsSync(mode, email) {
  const mine = ++generation;
  syncStatus.pending = true;
  syncStatus.error = false;
  try {
    void mode;
    void email;
    return { ok: true };
  } finally {
    if (mine === generation) syncStatus.pending = false;
  }
}

export function cancelSettingsSync() {
  generation += 1;
  syncStatus.pending = false;
}
