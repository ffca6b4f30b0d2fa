// Tests of the recorder view's own rules (settings limits, template check and preview, hotkeys,
// texts) and of its live preview controller, under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  audioAlert, bufferText, canvasCaption, codecHint, codecSelectable, diskText, durationHint, elapsedText, estimateText,
  hotkeyEdit, hotkeyWarningShown, meterPercent, mergeSources, micHint, micTestText, minutesText, minutesToSeconds,
  normalizeRecorder, normalizeReplay, railGroups, renderFileName, replayErrorLine, sizeText, softwareStartOffer, sourceKey, templateProblem,
} from '../../web/src/views/recorder/logic.js';
import { createPreviewController } from '../../web/src/views/recorder/preview.js';

test('settings limits: rounded, clamped, even; odd values become defaults', () => {
  const cases = [
    [{ width: 1921 }, 'width', 1920], [{ width: 100 }, 'width', 320], [{ height: 5000 }, 'height', 2160],
    [{ width: 1279.6 }, 'width', 1280], [{ width: 'abc' }, 'width', 1920], [{ fps: 0 }, 'fps', 1], [{ fps: 'x' }, 'fps', 60],
    [{ fps: 300 }, 'fps', 240], [{ bitrateMbps: 1 }, 'bitrateMbps', 5], [{ bitrateMbps: null }, 'bitrateMbps', 20],
    [{ sizeAuto: 0 }, 'sizeAuto', true], [{ sizeAuto: false }, 'sizeAuto', false], [{ rateControl: 'CBR' }, 'rateControl', 'vbr'],
    [{ container: 'mkv' }, 'container', 'hybrid'], [{ container: 'split' }, 'container', 'split'], [{ codec: 'vp9' }, 'codec', 'h264'],
    [{ fileNameTemplate: '{name}_{date}' }, 'fileNameTemplate', '{产品名}_{日期}'],
    [{ fileNameTemplate: '{foo}' }, 'fileNameTemplate', '{产品名}_{日期}_{时间}'],
    [{ microphoneDevice: '' }, 'microphoneDevice', ''], [{ microphoneDevice: 7 }, 'microphoneDevice', null],
    [{ source: { kind: 'window', hwnd: 8388616, title: 'x' } }, 'source', { kind: 'window', hwnd: 8388616, title: 'x' }],
    [{ source: { kind: 'tab' } }, 'source', null],
  ];
  for (const [stored, field, want] of cases) assert.deepEqual(normalizeRecorder(stored)[field], want, JSON.stringify(stored));
  assert.deepEqual(Object.keys(normalizeRecorder(null)), ['source', 'width', 'height', 'fps', 'sizeAuto', 'bitrateMbps',
    'rateControl', 'microphoneDevice', 'hotkeyStop', 'hotkeyPause', 'saveDir', 'container', 'encoder', 'codec',
    'allowSoftwareCodec', 'fileNameTemplate'], 'the record in the back end\'s own order');
  assert.equal(normalizeReplay({ seconds: 5 }).seconds, 15);
  assert.equal(normalizeReplay({ codec: 'av1' }).codec, 'h264', 'no AV1 for the replay buffer');
});

test('template problems, first match wins', () => {
  const cases = [
    ['  ', '文件名模板不能为空'],
    ['{foo}', '不认识这个占位符「{foo}」；可用的有 {产品名} {日期} {时间} {编码} {分辨率} {帧率} 等'],
    ['{产品名}_{abcdefghijklmnopq}', '不认识这个占位符「{abcdefghijklm」；可用的有 {产品名} {日期} {时间} {编码} {分辨率} {帧率} 等'],
    ['{name}_{date}', ''],
    ['VT回放_{日期}', '模板里不能再写「VT回放」：{产品名} 在回放时会自动变成它，写死会把录制文件混进回放列表'],
    ['{产品名}:x', '第 6 个字符是 Windows 文件名里的非法字符'],
    ['a/{产品名}', '第 2 个字符不能用在文件名里：模板不支持分子目录'],
    ['{产品名}\tx', '第 6 个字符是控制字符'],
    ['{产品名}\u0085x', ''],
    ['{产品名}.', '模板不能以空格或点结尾（Windows 会吃掉它，结果和你想的不一样）'],
  ];
  for (const [t, want] of cases) assert.equal(templateProblem(t), want, JSON.stringify(t));
});

test('file-name preview: tokens, reserved names before anchors, path length', () => {
  const at = new Date(2026, 9, 28, 19, 15, 30);
  const r = (template, extra = {}) => renderFileName({ template, product: 'VT', codecLabel: 'H265', fps: 60, width: 1920,
    height: 1080, saveDir: 'C:\\Videos\\', now: at, ...extra });
  assert.deepEqual(r('{name}_{dateTime}_{编码}_{分辨率}_{帧率}_{年}{月}{日}{时}{分}{秒}'),
    { ok: true, name: 'VT_20261028_191530_H265_1920x1080_60_20261028191530.mp4' });
  assert.match(r('NUL').problem, /^「NUL」是 Windows 保留名/);
  assert.match(r('com3.x').problem, /是 Windows 保留名/);
  assert.equal(r('{日期}').problem, '文件名里要有锚词：写 {产品名}，或直接写 VT，否则「最近录制」列表找不到它');
  assert.equal(r('Varo_{日期}').ok, true);
  const long = r('{产品名}_{日期}_{时间}', { saveDir: 'D'.repeat(205) });
  assert.equal(long.problem, '文件名太长：整条路径会到 243 个字符（上限 240），请缩短模板或换一个更浅的保存目录');
  assert.equal(r('{产品名}_{日期}_{时间}', { saveDir: 'D'.repeat(202) + '\\' }).ok, true, '240 exactly, trailing separators not counted');
});

test('hotkeys: modifiers plus one key; a refused text restores the default and is not saved', () => {
  for (const ok of ['Ctrl+Alt+S', 'ctrl+alt+f9', 'Shift + 5', 'Win+F24', 'META+a'])
    assert.deepEqual(hotkeyEdit(ok, 'Ctrl+Alt+S'), { value: ok, save: true, message: '' }, ok);
  for (const bad of ['Ctrl+Shift+F25', 'Ctrl++', 'S', 'Ctrl+Alt+SS', 'Alt+F0', 'Hyper+A'])
    assert.deepEqual(hotkeyEdit(bad, 'Ctrl+Alt+S'), { value: 'Ctrl+Alt+S', save: false,
      message: `热键「${bad}」无法解析（需修饰键+字母/数字/F1-F24），已恢复原值` }, bad);
  assert.deepEqual(hotkeyEdit(' ', 'Ctrl+Alt+G'), { value: 'Ctrl+Alt+G', save: true, message: '' });
});

test('texts: disk space, elapsed time, sizes, audio alert, microphone hint', () => {
  assert.equal(diskText(1.5e9, 20), '⚠ 剩余 1.5 GB（约可录 10 分钟，建议清理）');
  assert.equal(diskText(100e9, 20), '剩余 100 GB · 约可录 600+ 分钟');
  assert.equal(diskText(30e9, 20), '剩余 30 GB · 约可录 200 分钟');
  assert.equal(diskText(undefined, 20), '');
  assert.deepEqual([0, 59.9, 61, 3725].map(elapsedText), ['00:00', '00:59', '01:01', '62:05']);
  assert.deepEqual([0, -1, 1.5 * 2 ** 20, 3 * 2 ** 30].map(sizeText), ['0 MB', '0 MB', '1.5 MB', '3.00 GB']);
  const st = { phase: 'recording', elapsedSecs: 5, gameAudioLive: false, micAudioEnabled: true, micAudioLive: false };
  assert.equal(audioAlert(st), '游戏声音、麦克风没有采到声音——请检查系统默认播放设备与麦克风是否静音');
  assert.equal(audioAlert({ ...st, elapsedSecs: 4 }), '');
  assert.equal(audioAlert({ ...st, gameAudioLive: true, micAudioEnabled: false }), '');
  const mics = [{ id: 'mic', label: 'Sine' }];
  assert.equal(micHint('', mics), '只录游戏声音（单轨）');
  assert.equal(micHint('mic', mics), '游戏声音 + Sine，输出三条音轨：混合（默认，人声自动平衡）+ 游戏 + 麦克风，可分开剪辑');
  assert.match(micHint('gone', mics), /^游戏声音 \+ 所选麦克风，/);
});

test('codecs: selectable, hints', () => {
  const avail = [{ id: 'h264', hasHardware: false, hasSoftware: true }, { id: 'av1', hasHardware: false, hasSoftware: false }];
  assert.equal(codecSelectable('h264', avail, false), false);
  assert.equal(codecSelectable('h264', avail, true), true);
  assert.equal(codecSelectable('hevc', avail, false), true, 'no entry: selectable');
  assert.equal(codecSelectable('av1', avail, true), false);
  const hw = [{ id: 'h264', hardwareAvailable: false }, { id: 'av1', hardwareAvailable: false }];
  assert.match(codecHint('av1', 'cbr', true, avail, hw), /^软件编码 SVT-AV1 不支持固定码率/);
  assert.equal(codecHint('h264', 'vbr', true, avail, hw), '兼容性最好，播放器与剪辑软件都支持；本机没有该格式的硬件编码器，将使用软件编码（CPU，可能影响游戏帧率）');
  assert.equal(codecHint('h264', 'vbr', true, avail, []), '兼容性最好，播放器与剪辑软件都支持（无硬件编码器时自动用软件编码，会占用 CPU）');
});

test('replay buffer: estimate, length field, buffer texts, hotkey warning', () => {
  const s = { ...normalizeReplay(null), width: 1920, height: 1080, fps: 60, rateControl: 'vbr', seconds: 60 };
  assert.equal(estimateText(s), '约占用 120 MB');
  assert.equal(estimateText({ ...s, rateControl: 'cbr', bitrateMbps: 100, seconds: 1800 }), '约占用 22.0 GB');
  assert.equal(durationHint({ ...s, seconds: 30 }), '30 秒 · 约占用 60 MB（循环覆盖，不会持续增长）');
  assert.deepEqual(['0.1', '45', 'abc', '1.5'].map(minutesToSeconds), [15, 1800, null, 90]);
  assert.deepEqual([15, 1800, 90, 100].map(minutesText), ['0.25', '30', '1.5', '1.67']);
  const ready = { phase: 'ready', bufferedSeconds: 59.4, bufferBytes: 50 * 2 ** 20, hotkeyReady: false, hotkey: ' Ctrl+Alt+F10 ' };
  assert.equal(bufferText(ready, 60), '缓存最近 60 秒 · 50 MB');
  assert.equal(bufferText({ ...ready, bufferedSeconds: 58 }, 60), '正在填充：已有 58 秒 / 目标 60 秒 · 50 MB');
  assert.equal(bufferText({ ...ready, bufferedSeconds: 0 }, 60), '缓冲准备中…');
  assert.equal(bufferText({ phase: 'off' }, 60), '');
  assert.equal(hotkeyWarningShown(ready, s, ''), true);
  assert.equal(hotkeyWarningShown(ready, s, 'Ctrl+Alt+F10'), false, 'dismissed for this hotkey');
  assert.equal(hotkeyWarningShown({ ...ready, hotkey: 'Ctrl+Alt+F9' }, s, 'Ctrl+Alt+F10'), true, 'a new hotkey warns again');
  assert.equal(hotkeyWarningShown({ ...ready, phase: 'off' }, s, ''), false);
});

test('rail: merges keep the shown order, windows with "varo" first; canvas captions; meter', () => {
  const d = (i) => ({ source: { kind: 'display', index: i, label: `D${i}` }, label: `D${i}` });
  const w = (h, title) => ({ source: { kind: 'window', hwnd: h, title }, label: title });
  const shown = [d(0), w('1', 'a'), w('2', 'b')];
  const merged = mergeSources(shown, [w('3', 'new'), w('2', 'b2'), d(0), w('1', 'a')]);
  assert.deepEqual(merged.map((e) => e.label), ['D0', 'a', 'b2', 'new']);
  assert.deepEqual(mergeSources(shown, [d(0)]).map((e) => e.label), ['D0']);
  const g = railGroups([w('1', 'Game'), d(0), w('2', 'VARO toolkit'), w('3', 'x')]);
  assert.deepEqual([...g.displays, ...g.windows].map((e) => e.label), ['D0', 'VARO toolkit', 'Game', 'x']);
  assert.equal(sourceKey({ kind: 'process', executable: 'R5Varo.EXE' }), 'process:r5varo.exe');
  const c = (o) => canvasCaption({ live: false, tab: 'record', shown: true, recording: false, replaying: false, ...o });
  assert.deepEqual([c({ live: true }), c({ recording: true }), c({ replaying: true }), c({ recording: true, shown: false }), c({})],
    ['实时预览 · 8 fps', '录制中 · 预览已暂停', '回放进行中 · 预览已暂停', '录制目标 · 画布非实时画面', '静态快照 · 非实时画面']);
  const t = { running: true, mode: 'record', level: { running: true, peakDbfs: -6.02, audible: true }, error: '' };
  assert.ok(Math.abs(meterPercent(t) - 89.97) < 0.01);
  assert.equal(meterPercent({ ...t, level: { running: true, peakDbfs: 10 } }), 100);
  assert.equal(meterPercent({ ...t, running: false }), 0);
  assert.equal(micTestText(t, 'record', true), '已采到声音 · -6 dBFS');
  assert.equal(micTestText(t, 'replay', true), '开录前先试一下，确认能采到声音', 'the other tab shows its idle text');
  assert.equal(micTestText({ ...t, level: null }, 'record', true), '正在启动麦克风…');
});

// A fake back end for the controller: records calls, lets the test decide when a start answers.
function fakeBackEnd() {
  const calls = [];
  const handlers = new Map();
  let starts = [];
  return {
    calls, handlers,
    starts: () => starts,
    async invoke(cmd, args) {
      calls.push(args && args.sourceId !== undefined ? `${cmd}:${args.sourceId}` : cmd);
      if (cmd === 'start_recorder_preview_stream') {
        let release;
        const p = new Promise((r, j) => { release = { ok: r, fail: j }; });
        starts.push(release);
        return p;
      }
      return null;
    },
    async listen(name, cb) {
      const set = handlers.get(name) || new Set();
      set.add(cb);
      handlers.set(name, set);
      return () => set.delete(cb);
    },
    emit(name, payload) { for (const cb of handlers.get(name) || []) cb({ payload }); },
    resetStarts() { starts = []; },
  };
}
const tick = () => new Promise((r) => setTimeout(r, 0));
const target = (id) => ({ key: `window:${id}`, thumb: { kind: 'window', sourceId: id, pid: 1, creationTime: '' } });

test('preview controller: three quick switches start one stream, for the last; late frames of a torn-down stream are ignored', async () => {
  const be = fakeBackEnd();
  const frames = [];
  let cleared = 0;
  let failed = 0;
  const c = createPreviewController({ invoke: be.invoke, listen: be.listen, onFrame: (p) => frames.push(p.image),
    onClear: () => { cleared += 1; }, onFailure: () => { failed += 1; } });
  c.request(target('a'));
  c.request(target('b'));
  const done = c.request(target('c'));
  while (!be.starts().length) await tick();
  be.starts()[0].ok(null);
  await done;
  assert.deepEqual(be.calls.filter((x) => x.startsWith('start')), ['start_recorder_preview_stream:c']);
  assert.equal(c.runningKey, 'window:c');
  be.emit('recorder:preview-frame', { image: 'data:image/jpeg;base64,AA' });
  assert.deepEqual(frames, ['data:image/jpeg;base64,AA']);
  // The same key again does nothing; a switch stops the running one first.
  await c.request(target('c'));
  assert.equal(be.calls.filter((x) => x.startsWith('start')).length, 1);
  const stale = [...be.handlers.get('recorder:preview-frame')][0];
  const next = c.request(target('d'));
  while (be.starts().length < 2) await tick();
  stale({ payload: { image: 'late' } });
  assert.ok(!frames.includes('late'), 'a frame for a replaced subscription is dropped');
  be.starts()[1].ok(null);
  await next;
  assert.deepEqual(be.calls.slice(-2), ['stop_recorder_preview_stream', 'start_recorder_preview_stream:d']);
  // Not wanted: torn down, one stop, the live state cleared.
  const before = cleared;
  await c.request(null);
  assert.equal(be.calls.at(-1), 'stop_recorder_preview_stream');
  assert.equal(c.runningKey, null);
  assert.ok(cleared > before);
  assert.equal(failed, 0);
  assert.equal([...be.handlers.values()].reduce((n, s) => n + s.size, 0), 0, 'no subscription left');
});

test('preview controller: busy from a request until the last one is applied, not when an earlier start returns', async () => {
  const be = fakeBackEnd();
  const seen = [];
  const c = createPreviewController({ invoke: be.invoke, listen: be.listen, onFrame() {}, onClear() {}, onFailure() {},
    onBusy: (b) => seen.push(b) });
  assert.equal(c.busy, false);
  c.request(target('a'));
  assert.equal(c.busy, true);
  while (!be.starts().length) await tick();
  // The switch comes while the first start is under way: that stream runs for a moment, and the
  // preview is still busy with the switch.
  const last = c.request(target('b'));
  be.starts()[0].ok(null);
  while (be.starts().length < 2) await tick();
  assert.equal(c.busy, true, 'busy while the start for the last source is outstanding');
  be.starts()[1].ok(null);
  await last;
  assert.equal(c.busy, false);
  assert.equal(c.runningKey, 'window:b');
  assert.deepEqual(seen, [true, false], 'one busy spell for the two requests');
  await c.request(null);
  assert.equal(c.busy, false);
  assert.deepEqual(seen, [true, false, true, false]);
});

test('preview controller: a failed start stops and reports; a stream that ends is not restarted by itself', async () => {
  const be = fakeBackEnd();
  let failed = 0;
  let cleared = 0;
  const c = createPreviewController({ invoke: be.invoke, listen: be.listen, onFrame() {}, onClear: () => { cleared += 1; },
    onFailure: () => { failed += 1; } });
  const p = c.request(target('x'));
  while (!be.starts().length) await tick();
  be.starts()[0].fail('采集组件不可用');
  await p;
  assert.equal(failed, 1);
  assert.equal(be.calls.at(-1), 'stop_recorder_preview_stream');
  assert.equal(c.runningKey, null);
  be.resetStarts();
  const q = c.request(target('y'));
  while (!be.starts().length) await tick();
  be.starts()[0].ok(null);
  await q;
  be.emit('recorder:preview-ended', null);
  await tick();
  assert.equal(c.runningKey, null);
  assert.equal(be.calls.filter((x) => x.startsWith('start')).length, 2, 'no restart after the end');
  assert.ok(cleared >= 2);
});

test('the offer to start with software encoding: only for a refusal that software encoding would answer', () => {
  const avail = [{ id: 'h264', label: 'H.264', hasHardware: true, hasSoftware: true }, { id: 'hevc', label: 'H.265', hasHardware: false, hasSoftware: false }];
  const tried = '编码格式 H.264 没有可用的编码器（已逐个试过：h264_nvenc：H.264 · NVIDIA NVENC 试编码失败：x）';
  const only = '本机没有 H.264 的硬件编码器，只有软件编码（libx264）。如需使用，请在录制页开启「允许软件编码」——软件编码会占用 CPU，可能影响游戏帧率。';
  const sentence = '本机没有可用的 H.264 硬件编码器，只能用软件编码：会占用 CPU，可能影响游戏帧率。';
  const cases = [
    ['hardware listed, every trial failed', tried, 'h264', false, avail, sentence],
    ['no hardware listed', only, 'h264', false, avail, sentence],
    ['software already allowed', tried, 'h264', true, avail, ''],
    ['no software encoder for the codec', '编码格式 H.265 没有可用的编码器（已逐个试过：x）', 'hevc', false, avail, ''],
    ['another refusal', '还没有选择回放源（窗口或显示器）', 'h264', false, avail, ''],
    ['nothing listed yet', tried, 'h264', false, [], ''],
    ['no refusal', '', 'h264', false, avail, ''],
  ];
  for (const [what, error, codec, allow, list, want] of cases) assert.equal(softwareStartOffer(error, codec, allow, list), want, what);
});

test('a save\'s warnings show once: in the message after the path, not again in the status line', () => {
  const warn = '导出产物没有音频流';
  assert.equal(replayErrorLine({ error: warn }, `已保存：/v/VT回放_1.mp4（注意：${warn}）`), '');
  assert.equal(replayErrorLine({ error: warn }, ''), warn);
  assert.equal(replayErrorLine({ error: '热键注册失败（可在界面点「保存回放」代替）' }, '已保存：/v/a.mp4'), '热键注册失败（可在界面点「保存回放」代替）');
  assert.equal(replayErrorLine({ error: null }, 'x'), '');
  assert.equal(replayErrorLine(null, ''), '');
});
