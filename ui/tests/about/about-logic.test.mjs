// Tests of the update module and the About view's own rules under Node's test runner, with a
// stand-in command bridge that records every call.
import assert from 'node:assert/strict';
import test from 'node:test';

const calls = [];
let answers = {};
class FakeChannel {
  constructor(onmessage) { this.onmessage = onmessage; this.id = 7; }
}
globalThis.window = {
  __VARO__: {
    Channel: FakeChannel,
    async invoke(cmd, args) {
      calls.push(cmd);
      const a = answers[cmd];
      if (typeof a === 'function') return a(args);
      if (a instanceof Error) throw a.message;
      return a;
    },
  },
};

const U = await import('../../web/src/services/updater.js');
const A = await import('../../web/src/views/about/logic.js');

test('progress labels and megabytes', () => {
  assert.equal(U.formatMegabytes(NaN), '0 MB');
  assert.equal(U.formatMegabytes(150 * 1048576), '150 MB');
  assert.deepEqual(U.downloadProgressLabel(52428800, 104857600), { label: '已下载 50% (50.0 MB / 100 MB)', percent: 50 });
  assert.deepEqual(U.downloadProgressLabel(0, 104857600), { label: '已下载 0% (0 MB / 100 MB)', percent: 0 });
  assert.deepEqual(U.downloadProgressLabel(0, null), { label: '已下载 0 MB', percent: 0 });
  assert.deepEqual(U.downloadProgressLabel(3145728, null), { label: '已下载 3.0 MB', percent: null });
  assert.equal(U.downloadProgressLabel(200, 100).percent, 100);
});

test('channel messages: "R T", "R " and nonsense', () => {
  assert.deepEqual(U.parseProgressMessage('1048576 83886080'), { received: 1048576, total: 83886080 });
  assert.deepEqual(U.parseProgressMessage('5 '), { received: 5, total: null });
  assert.deepEqual(U.parseProgressMessage('5 x'), { received: 5, total: null });
  assert.equal(U.parseProgressMessage('x 5'), null);
  assert.equal(U.parseProgressMessage('   '), null);
});

test('hourly decision', () => {
  for (const [args, want] of [
    [[false, true, false], 'skip-busy'], [[true, false, false], 'notify-pending'], [[true, false, true], 'skip-busy'],
    [[false, false, true], 'background-download'], [[true, true, false], 'skip-busy'],
  ]) assert.equal(U.hourlyUpdateDecision(...args), want, JSON.stringify(args));
});

test('queries count failures as nothing; install starts the watchdog first and passes its error on', async () => {
  answers = { is_updater_build: new Error('x'), updater_pending_status: new Error('x'), updater_download_busy: new Error('x') };
  assert.equal(await U.isUpdaterBuild(), false);
  assert.equal(await U.pendingUpdate(), null);
  assert.equal(await U.isDownloadBusy(), false);
  calls.length = 0;
  answers = { spawn_update_watchdog: new Error('no watchdog'), updater_install_pending: new Error('本地没有待安装的更新包') };
  await assert.rejects(U.installPendingUpdate(), (e) => e === '本地没有待安装的更新包');
  assert.deepEqual(calls, ['spawn_update_watchdog', 'updater_install_pending']);
});

test('background download reports parsed progress and its version', async () => {
  const seen = [];
  answers = {
    updater_background_download: (args) => {
      args.onProgress.onmessage('100 400');
      args.onProgress.onmessage('garbage');
      args.onProgress.onmessage('400 ');
      return '0.3.44';
    },
  };
  assert.equal(await U.startBackgroundDownload((r, t) => seen.push([r, t])), '0.3.44');
  assert.deepEqual(seen, [[100, 400], [400, null]]);
});

test('manual check: portable refused, nothing newer, deferred install, and one at a time', async () => {
  answers = { is_updater_build: false };
  await assert.rejects(U.checkAndInstallUpdate(), /便携版不支持在线更新/);
  let release;
  answers = {
    is_updater_build: true,
    updater_pending_status: null,
    updater_background_download: () => new Promise((r) => { release = r; }),
    'plugin:dialog|message': false,
  };
  const first = U.checkAndInstallUpdate();
  await new Promise((r) => setTimeout(r, 10));
  await assert.rejects(U.checkAndInstallUpdate(), /正在检查更新，请稍候/);
  release(null);
  assert.equal(await first, 'up-to-date');
  answers.updater_background_download = '0.3.44';
  calls.length = 0;
  assert.deepEqual(await U.checkAndInstallUpdate(), { deferred: '0.3.44' });
  assert.ok(!calls.includes('updater_install_pending'));
});

test('log size texts', () => {
  assert.equal(A.formatLogSize(0), '暂无');
  assert.equal(A.formatLogSize(1572864), '1.5 MB');
  assert.equal(A.formatLogSize(10240), '10 KB');
});

test('release notes: the roll-up folds its range, five rows, highlight lines', () => {
  const shown = A.shownNotes();
  assert.deepEqual(shown.rows.map((e) => e.ver), ['0.3.43', '0.3.42', '0.3.41', '0.3.40', '0.3.39']);
  assert.equal(A.notesCountText(shown), '5 条记录');
  assert.equal(A.notesCountText(A.shownNotes([{ ver: '1.0.0', date: '2026-01-01', summary: 's' }])), '最近 1 个版本');
  const withRollup = A.shownNotes([
    { ver: '0.3.33', date: 'x', summary: '' }, { ver: '0.3.38', since: '0.3.32', date: 'x', summary: '' },
    { ver: '0.3.31', date: 'x', summary: '' },
  ]);
  assert.deepEqual(withRollup.rows.map((e) => e.ver), ['0.3.38', '0.3.31']);
  assert.equal(A.versionValue('0.3.43'), 3043);
  assert.equal(A.highlightText('Bug 修复 | 滤镜还原 — 退出时还原'), '滤镜还原：退出时还原');
  assert.equal(A.highlightText('其他 | 不变 — 原样'), '其他 | 不变 — 原样');
  assert.equal(A.shortDate('2026-11-04'), '11-04');
});
