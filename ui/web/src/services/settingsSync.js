// The web UI's side of settings sync: which local-storage entries travel with the account, the
// four sync modes, one queue of runs per account, and the status the account views show. The
// program moves the snapshot and restores the settings files; this module collects and applies the
// preference entries (the three API keys through their protected store, never in local storage).
import { invoke as shellInvoke } from '../shell/index.js';
import { errorText } from './errorText.js';
import { safeLocalStorage } from './safeLocalStorage.js';
import { API_KEY, TAVILY_KEY, TRN_KEY, statsApiKey } from './statsApiKey.js';

export const SYNCED_KEYS = [
  'varotoolkit_theme', 'varotoolkit_font_scale', 'varo.color-filter.settings.v1', 'varo-toolkit:share-settings:v1',
  'varotoolkit_my_id', 'varotoolkit_my_platform', 'varo-map-marks-v2', 'varo-map-width', 'varo-map-poi-labels',
  'varo-rotation-pool-v1', 'varotoolkit_rp_goal_v1', 'varotoolkit_predator_history_v1', 'varotoolkit_news_fontsize',
  'varotoolkit_news_zh', 'varotoolkit_news_subtab', 'streams-preview-enabled', 'streams.tab', API_KEY, TRN_KEY, TAVILY_KEY,
  'varotoolkit_cloud_sync',
];
export const CREDENTIAL_KEYS = [API_KEY, TRN_KEY, TAVILY_KEY];
export const LAST_ACCOUNT_KEY = 'varotoolkit_last_account';
export const CANCELLED_TEXT = '账号已切换，本次设置同步已取消。';
export const INITIAL_TEXT = '登录或启动时会自动同步云端设置。';
export const BLOCKED_TEXT = '云端冲突尚未处理：普通上传已阻止，避免覆盖另一台设备的修改。请显式选择「以本机设置覆盖云端」或「用云端版本覆盖本机」。';
export const CONFLICT_TEXT = '云端版本与本机记录不一致，已暂停上传，避免覆盖另一台设备的修改。请显式点击“以本机设置覆盖云端”，或“用云端版本覆盖本机”。';
export const CLEARED_PREFIX = '检测到换了账号，已清空本机保存的 API Key（避免串用上一个账号的额度），请重新填写。';

export class SettingsSyncCancelled extends Error {
  constructor() {
    super(CANCELLED_TEXT);
    this.name = 'SettingsSyncCancelled';
  }
}

export function statusText(result) {
  const prefix = result.credentialsCleared ? CLEARED_PREFIX : '';
  switch (result.direction) {
    case 'conflict': return CONFLICT_TEXT;
    case 'empty': return '云端暂无设置，本机配置未被修改。';
    case 'uploaded-initial': return prefix || '云端暂无设置，已把本机设置上传为初始快照。';
    case 'uploaded': return prefix || `已上传本机设置到云端（版本 ${result.revision}）。`;
    case 'overwritten': {
      const before = result.previous && result.previous.revision ? `原版本 ${result.previous.revision}` : '原云端版本';
      return prefix || `已用本机设置覆盖云端（${before} → 版本 ${result.revision}）。`;
    }
    case 'downloaded': {
      const parts = [];
      if (result.restoredFiles.length) parts.push(`${result.restoredFiles.length} 个配置文件`);
      if (result.localWritten.length) parts.push(`${result.localWritten.length} 项偏好`);
      return prefix + (parts.length ? `已从云端恢复 ${parts.join('、')}。部分更改需重开应用才可见。` : '云端设置已是最新，本机无需改动。');
    }
    default: return prefix || '云端设置与本机已对齐。';
  }
}

// `storage` is the page's local storage; `keys` reads and writes the three credentials.
export function createSettingsSync({ invoke, storage, keys }) {
  const listeners = new Set();
  let status = { pending: false, error: false, conflict: false, text: INITIAL_TEXT };
  let remembered = { email: '', revision: 0 };
  let account = '';
  let generation = 0;
  let pendingCount = 0;
  let lastResult = null; // {account, text, error, conflict}
  let conflictFor = '';
  let inflight = new Map(); // mode -> promise
  let chain = Promise.resolve();

  function publish(next) {
    status = { ...next };
    for (const l of listeners) l({ ...status });
  }
  function subscribe(listener) {
    listeners.add(listener);
    listener({ ...status });
    return () => listeners.delete(listener);
  }

  async function sessionIs(email) {
    try {
      const st = await invoke('account_local_state');
      return !!(st && st.signedIn && typeof st.email === 'string' && st.email.trim().toLowerCase() === email);
    } catch {
      return false;
    }
  }
  async function checkSession(email) {
    if (!(await sessionIs(email))) throw new SettingsSyncCancelled();
  }

  async function collect() {
    await keys.ready();
    const local = {};
    for (const key of SYNCED_KEYS) {
      const v = CREDENTIAL_KEYS.includes(key) ? keys.get(key) : storage.read(key);
      if (typeof v === 'string' && v !== '') local[key] = v;
    }
    return local;
  }

  async function applyLocal(map) {
    const written = [];
    for (const [key, value] of Object.entries(map || {})) {
      if (!SYNCED_KEYS.includes(key)) continue;
      const v = typeof value === 'string' ? value : '';
      if (CREDENTIAL_KEYS.includes(key)) await keys.set(key, v);
      else if (v === '') storage.remove(key);
      else storage.write(key, v);
      written.push(key);
    }
    return written;
  }

  async function accountChanged(email) {
    let last;
    try {
      last = storage.read(LAST_ACCOUNT_KEY);
    } catch {
      return false;
    }
    const changed = typeof last === 'string' && last !== '' && last !== email;
    if (changed) for (const key of CREDENTIAL_KEYS) await keys.set(key, '');
    storage.write(LAST_ACCOUNT_KEY, email);
    return changed;
  }

  const baseFor = (email) => (remembered.email === email ? remembered.revision : 0);

  async function pull(apply, email, isCurrent) {
    const answer = await invoke('settings_pull', { applyFiles: apply, expectedEmail: email });
    let written = [];
    if (apply && answer.hasRemote) {
      await checkSession(email);
      if (!isCurrent()) throw new SettingsSyncCancelled();
      written = await applyLocal(answer.local);
    }
    remembered = { email, revision: answer.revision };
    return { ...answer, written };
  }

  async function push(base, email, isCurrent) {
    await checkSession(email);
    if (!isCurrent()) throw new SettingsSyncCancelled();
    const local = await collect();
    const answer = await invoke('settings_push', { local, baseRevision: base, expectedEmail: email });
    if (!answer.conflict) remembered = { email, revision: answer.revision };
    return answer;
  }

  const result = (direction, revision, extra = {}) => ({
    direction, revision, restoredFiles: [], localWritten: [], credentialsCleared: false, ...extra,
  });

  const modes = {
    async auto(email, isCurrent) {
      await checkSession(email);
      const cleared = await accountChanged(email);
      const p = await pull(true, email, isCurrent);
      if (!p.hasRemote) {
        // An open conflict is never pushed over automatically.
        if (conflictFor === email) return result('conflict', 0, { credentialsCleared: cleared });
        const up = await push(0, email, isCurrent);
        return result(up.conflict ? 'conflict' : 'uploaded-initial', up.revision, { credentialsCleared: cleared });
      }
      const changed = p.restoredFiles.length > 0 || p.written.length > 0;
      return result(changed ? 'downloaded' : 'unchanged', p.revision,
        { restoredFiles: p.restoredFiles, localWritten: p.written, credentialsCleared: cleared });
    },
    async upload(email, isCurrent) {
      await checkSession(email);
      const base = baseFor(email);
      const up = await push(base, email, isCurrent);
      return result(up.conflict ? 'conflict' : base === 0 ? 'uploaded-initial' : 'uploaded', up.revision);
    },
    async overwrite(email, isCurrent) {
      const p = await pull(false, email, isCurrent);
      const up = await push(p.revision, email, isCurrent);
      if (up.conflict) return result('conflict', up.revision);
      if (!p.hasRemote) return result('uploaded-initial', up.revision);
      return result('overwritten', up.revision, { previous: { revision: p.revision, updatedAt: p.updatedAt } });
    },
    async download(email, isCurrent) {
      const p = await pull(true, email, isCurrent);
      if (!p.hasRemote) return result('empty', p.revision);
      const changed = p.restoredFiles.length > 0 || p.written.length > 0;
      return result(changed ? 'downloaded' : 'unchanged', p.revision, { restoredFiles: p.restoredFiles, localWritten: p.written });
    },
  };

  function settle() {
    if (lastResult && lastResult.account === account) {
      publish({ pending: pendingCount > 0, error: lastResult.error, conflict: lastResult.conflict, text: lastResult.text });
    } else if (pendingCount === 0) {
      publish({ ...status, pending: false });
    }
  }

  function run(emailIn, mode) {
    const email = String(emailIn || '').trim().toLowerCase();
    if (!email) return Promise.reject(new SettingsSyncCancelled());
    if (mode === 'upload' && conflictFor === email) {
      lastResult = { account: email, text: BLOCKED_TEXT, error: true, conflict: true };
      if (account === email) publish({ pending: pendingCount > 0, error: true, conflict: true, text: BLOCKED_TEXT });
      return Promise.resolve(result('conflict', 0));
    }
    if (email !== account) {
      account = email;
      generation += 1;
      pendingCount = 0;
      lastResult = null;
      conflictFor = '';
      inflight = new Map();
    }
    const joined = inflight.get(mode);
    if (joined) return joined;
    const gen = generation;
    const isCurrent = () => gen === generation && account === email;
    pendingCount += 1;
    publish({ pending: true, error: false, conflict: false, text: '正在同步云端设置…' });
    const turn = chain.then(async () => {
      try {
        if (!isCurrent()) throw new SettingsSyncCancelled();
        await checkSession(email);
        if (!isCurrent()) throw new SettingsSyncCancelled();
        const r = await modes[mode](email, isCurrent);
        if (isCurrent()) {
          conflictFor = r.direction === 'conflict' ? email : '';
          const c = r.direction === 'conflict';
          lastResult = { account: email, text: statusText(r), error: c, conflict: c };
        }
        return r;
      } catch (e) {
        if (!(e instanceof SettingsSyncCancelled) && isCurrent()) {
          lastResult = { account: email, text: `设置同步未完成：${errorText(e)}`, error: true, conflict: false };
        }
        throw e;
      } finally {
        if (gen === generation) {
          pendingCount = Math.max(0, pendingCount - 1);
          if (inflight.get(mode) === tracked) inflight.delete(mode);
          settle();
        }
      }
    });
    const tracked = turn;
    chain = turn.catch(() => {});
    inflight.set(mode, tracked);
    return tracked;
  }

  function cancel() {
    account = '';
    generation += 1;
    pendingCount = 0;
    lastResult = null;
    conflictFor = '';
    inflight = new Map();
    publish({ pending: false, error: false, conflict: false, text: CANCELLED_TEXT });
  }

  return { run, cancel, subscribe, status: () => ({ ...status }) };
}

const credentialStore = {
  ready: () => statsApiKey.ready(),
  get: (key) => (key === API_KEY ? statsApiKey.user() : key === TRN_KEY ? statsApiKey.trn() : statsApiKey.tavily()),
  set: (key, v) => (key === API_KEY ? statsApiKey.saveUser(v) : key === TRN_KEY ? statsApiKey.saveTrn(v) : statsApiKey.saveTavily(v)),
};

export const settingsSync = createSettingsSync({ invoke: shellInvoke, storage: safeLocalStorage, keys: credentialStore });
