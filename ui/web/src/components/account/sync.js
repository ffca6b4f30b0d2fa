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

// The statistics store's cloud sync and backup, as the settings view calls them. Until that store
// exists the cloud sync stays off and a backup holds no records.
const cloud = reactive({ enabled: false, lastSyncAt: null, lastSyncOk: null });

export function cloudSyncState() {
  return { ...cloud };
}

export async function setCloudSyncEnabled(enabled) {
  cloud.enabled = !!enabled;
  return cloudSyncState();
}

export function exportBackup() {
  return JSON.stringify({ version: 1, snapshots: [], follows: [] }, null, 2);
}

export async function importBackup(text) {
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error('备份文件不是有效的 JSON。');
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('备份文件不是有效的 JSON。');
  return { snapshots: 0, follows: 0 };
}
