// The seam between the account views and the settings sync coordinator: the dialog shows its
// status and starts it, the app runs it after a sign-in.
import { reactive } from 'vue';
import { settingsSync } from '../../services/settingsSync.js';

export const syncStatus = reactive({ text: '', error: false, pending: false, conflict: false });
settingsSync.subscribe((s) => Object.assign(syncStatus, s));

export function runSettingsSync(mode, email) {
  return settingsSync.run(email, mode);
}

export function cancelSettingsSync() {
  settingsSync.cancel();
}
