// The page's settings in local storage, and the start-up re-apply the application shell calls.
import { invoke } from '../../shell/index.js';
import { safeLocalStorage } from '../../services/safeLocalStorage.js';
import { STORAGE_KEY, autoswitchConfig, parseSettings, settingsText } from './logic.js';

export function loadSettings() {
  return parseSettings(safeLocalStorage.read(STORAGE_KEY));
}

// A storage failure is ignored: the settings stay in the page and are written at the next change.
export function saveSettings(s) {
  safeLocalStorage.write(STORAGE_KEY, settingsText(s));
}

// Once when the main window mounts: the stored filter goes back on. Its failure is silent; the page
// shows the filter's state when it is opened.
export async function reapplyColorFilterOnStart(call = invoke) {
  const s = loadSettings();
  if (!s.enabled) return;
  try {
    if (s.autoEnabled) await call('filter_autoswitch', autoswitchConfig(s, true));
    else await call('filter_apply', { params: { ...s.current } });
  } catch {
    // silent by design
  }
}
