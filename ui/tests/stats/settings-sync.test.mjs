// The settings sync coordinator with the program's commands and the page's storage replaced by fakes.
import assert from 'node:assert/strict';
import test from 'node:test';

globalThis.window = { localStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} } };
const S = await import('../../web/src/services/settingsSync.js');

function world({ email = 'me@x.cn', remote = null, conflict = false, failPull = null, last = null } = {}) {
  const ls = new Map([['varotoolkit_theme', 'dark'], ['varotoolkit_my_id', 'Ace'], ['unsynced', 'x']]);
  if (last) ls.set(S.LAST_ACCOUNT_KEY, last);
  const keys = new Map([['varotoolkit_api_key', 'K1'], ['varotoolkit_trn_api_key', 'K2'], ['varotoolkit_tavily_api_key', 'K3']]);
  const calls = [];
  const w = { ls, keys, calls, signedIn: email, remote, conflict };
  w.sync = S.createSettingsSync({
    invoke: async (cmd, args) => {
      calls.push([cmd, structuredClone(args || {})]);
      if (cmd === 'account_local_state') return { signedIn: !!w.signedIn, email: w.signedIn };
      if (cmd === 'settings_pull') {
        if (failPull) throw failPull;
        return w.remote ? { revision: 7, hasRemote: true, updatedAt: 1, restoredFiles: args.applyFiles ? ['recorder.json'] : [], local: w.remote }
          : { revision: 0, hasRemote: false, updatedAt: 0, restoredFiles: [], local: {} };
      }
      if (cmd === 'settings_push') {
        if (w.conflict) return { revision: 9, conflict: true, remoteLocal: {}, remoteUpdatedAt: 2 };
        return { revision: args.baseRevision + 1, conflict: false, remoteLocal: {}, remoteUpdatedAt: 0 };
      }
      throw new Error(cmd);
    },
    storage: { read: (k) => (ls.has(k) ? ls.get(k) : null), write: (k, v) => ls.set(k, v), remove: (k) => ls.delete(k) },
    keys: { ready: async () => {}, get: (k) => keys.get(k) || '', set: async (k, v) => { if (v) keys.set(k, v); else keys.delete(k); } },
  });
  w.pushes = () => calls.filter(([c]) => c === 'settings_push');
  return w;
}

test('auto without cloud data uploads the synced entries (keys included) as the first snapshot', async () => {
  const w = world();
  const r = await w.sync.run(' Me@X.cn ', 'auto');
  assert.equal(r.direction, 'uploaded-initial');
  const [[, args]] = w.pushes();
  assert.deepEqual(args.local, { varotoolkit_theme: 'dark', varotoolkit_my_id: 'Ace', varotoolkit_api_key: 'K1', varotoolkit_trn_api_key: 'K2', varotoolkit_tavily_api_key: 'K3' });
  assert.equal(args.baseRevision, 0);
  assert.equal(args.expectedEmail, 'me@x.cn');
  assert.equal(w.sync.status().text, '云端暂无设置，已把本机设置上传为初始快照。');
  assert.equal(w.ls.get(S.LAST_ACCOUNT_KEY), 'me@x.cn');
});

test('another account on this device: keys cleared, cloud values applied, the status says so', async () => {
  const w = world({ last: 'old@x.cn', remote: { varotoolkit_theme: '', varotoolkit_trn_api_key: 'T9', unknown: 'z' } });
  const r = await w.sync.run('me@x.cn', 'auto');
  assert.equal(r.direction, 'downloaded');
  assert.equal(r.credentialsCleared, true);
  assert.equal(w.keys.get('varotoolkit_api_key'), undefined);
  assert.equal(w.keys.get('varotoolkit_trn_api_key'), 'T9');
  assert.equal(w.ls.has('varotoolkit_theme'), false);
  assert.equal(w.ls.has('unknown'), false);
  assert.equal(w.sync.status().text, `${S.CLEARED_PREFIX}已从云端恢复 1 个配置文件、2 项偏好。部分更改需重开应用才可见。`);
  assert.equal(w.pushes().length, 0);
});

test('a conflict blocks plain uploads without a call; overwrite pushes on the cloud revision', async () => {
  const w = world({ remote: { a: 'b' }, conflict: true });
  assert.equal((await w.sync.run('me@x.cn', 'upload')).direction, 'conflict');
  assert.equal(w.sync.status().conflict, true);
  const before = w.calls.length;
  const r = await w.sync.run('me@x.cn', 'upload');
  assert.equal(r.direction, 'conflict');
  assert.equal(w.calls.length, before);
  assert.equal(w.sync.status().text, S.BLOCKED_TEXT);
  w.conflict = false;
  const o = await w.sync.run('me@x.cn', 'overwrite');
  assert.equal(o.direction, 'overwritten');
  assert.equal(w.pushes().at(-1)[1].baseRevision, 7);
  assert.equal(w.sync.status().text, '已用本机设置覆盖云端（原版本 7 → 版本 8）。');
  assert.equal(w.sync.status().conflict, false);
});

test('a failed pull pushes nothing and reports the failure; two quick uploads share one push', async () => {
  const w = world({ failPull: '云端设置格式无法识别：x' });
  await assert.rejects(w.sync.run('me@x.cn', 'auto'));
  assert.equal(w.pushes().length, 0);
  assert.equal(w.sync.status().text, '设置同步未完成：云端设置格式无法识别：x');
  assert.equal(w.sync.status().error, true);
  const a = w.sync.run('me@x.cn', 'upload');
  const b = w.sync.run('me@x.cn', 'upload');
  assert.equal(a, b);
  await a;
  assert.equal(w.pushes().length, 1);
});

test('a sign-out while a run waits cancels it and nothing is written', async () => {
  const w = world({ remote: { varotoolkit_theme: 'light' } });
  w.signedIn = '';
  await assert.rejects(w.sync.run('me@x.cn', 'download'), { name: 'SettingsSyncCancelled', message: S.CANCELLED_TEXT });
  assert.equal(w.ls.get('varotoolkit_theme'), 'dark');
  w.sync.cancel();
  assert.deepEqual(w.sync.status(), { pending: false, error: false, conflict: false, text: S.CANCELLED_TEXT });
  assert.equal((await world().sync.run('me@x.cn', 'download')).direction, 'empty');
});
