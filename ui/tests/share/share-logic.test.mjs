// Tests of the share view's own logic (settings record, request, links, QR code, progress texts),
// run with Node's test runner against the view's modules.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  buildRequest, decodeWarning, defaultSettings, effectiveProfile, encodeReason, parseMicDevice, parseSettings,
  profileText, summaryText, validateSettings,
} from '../../web/src/views/share/settings.js';
import {
  addSample, chosenAddress, formatBytes, idleStatus, lanLink, mainLink, parseShareLink, progressText, qrPath,
  sentVideoFacts, sourceKey, statusLine, viewerCounts, refusalLines,
} from '../../web/src/views/share/logic.js';

const display = { kind: 'display', sourceId: '0', pid: 0, creationTime: '', title: '屏幕 1', audioSupported: true };

test('stored records: invalid ones give the whole default record; older flat profiles map to presets', () => {
  const d = defaultSettings();
  assert.deepEqual(parseSettings(null), d);
  assert.deepEqual(parseSettings('{not json'), d);
  assert.deepEqual(parseSettings(JSON.stringify({ ...d, quality: 'huge', audio: false })), d);
  assert.deepEqual(parseSettings(JSON.stringify({ ...d, quality: 'custom', custom: { resolution: '1080p', fps: 61, bitrate: 8e6 }, audio: false })), d);
  assert.deepEqual(parseSettings(JSON.stringify({ audio: 'yes', publicLink: false })), d);
  assert.equal(parseSettings(JSON.stringify({ resolution: '1080p', fps: 60, bitrate: 12000000 })).quality, 'sharp');
  const odd = parseSettings(JSON.stringify({ resolution: '1080p', fps: 45, bitrate: 9000000 }));
  assert.equal(odd.quality, 'custom');
  assert.deepEqual(odd.custom, { resolution: '1080p', fps: 45, bitrate: 9000000 });
  assert.deepEqual(parseSettings(JSON.stringify({ resolution: '1080p' })), d);
  assert.equal(parseSettings(JSON.stringify({ encoder: 'qsv', codec: 'vp8' })).selfEncoder, 'qsv');
  assert.equal(parseSettings(JSON.stringify({ encoder: 'qsv', codec: 'vp8' })).sidecarCodec, 'vp8');
  for (const ds of ['a b', 'x'.repeat(33), '-lead', 7]) {
    const s = parseSettings(JSON.stringify({ downloadSource: ds, publicLink: false }));
    assert.equal(s.downloadSource, 'auto');
    assert.equal(s.publicLink, false, 'the other fields stay');
  }
  assert.equal(parseSettings(JSON.stringify({ downloadSource: ' gh-mirror ' })).downloadSource, 'gh-mirror');
  assert.equal(parseSettings(JSON.stringify({ preferredAddress: 5 })).preferredAddress, '');
});

test('the encode line says why: the profile scales the picture and repeats frames a slow source does not draw', () => {
  const status = { width: 1920, height: 1080, fps: 60 };
  assert.equal(encodeReason({ quality: 'sharp' }, status),
    '按画质档位「清晰」（1080p60 · 12 Mbps）编码：采集画面缩放到 1920×1080；源画面每秒更新不足 60 帧时重复上一帧，编码帧率仍为 60 帧');
  assert.ok(encodeReason({ quality: 'custom' }, status).startsWith('按自定义参数编码：'));
  assert.equal(encodeReason({ quality: 'sharp' }, { width: 0, height: 0, fps: 0 }), '');
  assert.equal(encodeReason({ quality: 'sharp' }, null), '');
});

test('validation texts, profile texts and the decode warning', () => {
  const s = { ...defaultSettings(), quality: 'custom', custom: { resolution: '4k', fps: 14.5, bitrate: 1 }, preference: 'x' };
  assert.deepEqual(validateSettings(s), ['分辨率不在支持范围：4k', '帧率应在 15–60 之间：14.5', '码率应在 2–16 Mbps 之间：1', '画面偏好不合法：x']);
  assert.deepEqual(validateSettings({ ...defaultSettings(), downloadSource: ' ' }), ['下载源不合法： ']);
  const custom = { ...defaultSettings(), quality: 'custom', custom: { resolution: '720p', fps: 45, bitrate: 9500000 } };
  assert.equal(profileText(custom), '自定义 · 720p · 45 帧 · 9.5 Mbps');
  assert.equal(summaryText(defaultSettings()), '1080p60 · 12 Mbps · 清晰优先');
  assert.match(decodeWarning({ resolution: '1440p', fps: 60 }), /1440p60/);
  assert.match(decodeWarning({ resolution: '1080p', fps: 60 }), /^60 fps/);
  assert.equal(decodeWarning({ resolution: '1080p', fps: 30 }), '');
});

test('the start request holds every key; presets win over custom; microphone and bind address', () => {
  const s = { ...defaultSettings(), quality: 'ultra', custom: { resolution: '480p', fps: 15, bitrate: 2e6 } };
  const r = buildRequest(s, display, { micDevice: 'mic-1', bindAddress: '192.168.1.20' });
  assert.deepEqual(Object.keys(r), ['kind', 'sourceId', 'pid', 'creationTime', 'resolution', 'fps', 'bitrate', 'preference',
    'codec', 'adapterIndex', 'mftIndex', 'audio', 'microphone', 'microphoneDevice', 'pauseWhenIdle', 'publicLink',
    'videoSource', 'encoder', 'sourceTitle', 'displayIndex', 'bindAddress']);
  assert.deepEqual([r.resolution, r.fps, r.bitrate], ['1440p', 30, 12000000]);
  assert.equal(r.microphoneDevice, null, 'microphone off sends null');
  assert.equal(buildRequest({ ...s, microphone: true }, display, { micDevice: 'mic-1' }).microphoneDevice, 'mic-1');
  assert.equal(buildRequest(s, display).bindAddress, '');
  assert.deepEqual(effectiveProfile({ ...s, quality: 'custom' }), s.custom);
  assert.equal(parseMicDevice(JSON.stringify(' dev ')), 'dev');
  assert.equal(parseMicDevice(JSON.stringify('x'.repeat(513))), null);
  assert.equal(parseMicDevice('5'), null);
});

test('status words, chosen address and the links', () => {
  const st = { ...idleStatus(), phase: 'sharing', running: true, connectedViewers: 2, invitePath: '/r/1234?k=ab', port: 5000,
    lanInviteUrl: 'http://10.0.0.9:5000/r/1234?k=ab', inviteUrl: 'http://10.0.0.9:5000/r/1234?k=ab' };
  assert.deepEqual(statusLine(st), { text: '共享中 · 2 人在看', tone: 'ok' });
  assert.deepEqual(statusLine({ ...st, paused: true }), { text: '共享中 · 无人观看，已暂停采集', tone: 'pending' });
  assert.deepEqual(statusLine({ ...st, phase: 'stopped' }), { text: '已停止', tone: 'neutral' });
  assert.deepEqual(statusLine(idleStatus()), { text: '未开始', tone: 'neutral' });
  const addrs = [{ address: '192.168.1.20', recommended: true }, { address: '172.17.0.1', recommended: false }];
  assert.equal(chosenAddress(addrs, '10.9.9.9'), '192.168.1.20', 'a vanished preference falls back');
  assert.equal(chosenAddress(addrs, '172.17.0.1'), '172.17.0.1');
  assert.equal(chosenAddress([], 'x'), '');
  assert.equal(lanLink(st, '192.168.1.20'), 'http://192.168.1.20:5000/r/1234?k=ab');
  assert.equal(lanLink(st, ''), st.lanInviteUrl);
  const ready = { ...st, publicState: 'ready', publicOrigin: null, inviteUrl: 'https://a.trycloudflare.com/r/1234?k=ab' };
  assert.equal(mainLink(ready, '192.168.1.20'), 'http://192.168.1.20:5000/r/1234?k=ab', 'no origin: the LAN link');
  assert.equal(mainLink({ ...ready, publicOrigin: 'https://a.trycloudflare.com' }, ''), ready.inviteUrl);
  assert.equal(sourceKey(display), 'display:0:0:');
});

test('one count of people: peers still connecting and audio channels of pages gone are not people', () => {
  for (const [viewers, connectedViewers, audioViewers, want, line] of [
    [2, 1, 2, { watching: 1, listening: 1 }, '共享中 · 1 人在看'],
    [3, 0, 1, { watching: 0, listening: 0 }, '共享中 · 暂无观众'],
    [2, 2, 0, { watching: 2, listening: 0 }, '共享中 · 2 人在看'],
    [1, 1, 1, { watching: 1, listening: 1 }, '共享中 · 1 人在看'],
  ]) {
    const st = { ...idleStatus(), phase: 'sharing', running: true, viewers, connectedViewers, audioViewers };
    assert.deepEqual(viewerCounts(st), want, JSON.stringify(st));
    assert.equal(statusLine(st).text, line);
  }
});

test('pasted links: brackets, missing schemes, tunnel hosts, trailing slash, foreign queries', () => {
  assert.deepEqual(parseShareLink('【http://192.168.1.5:39740/r/5314/】'),
    { kind: 'lan', url: 'http://192.168.1.5:39740/r/5314', room: '5314', hasToken: false });
  assert.deepEqual(parseShareLink('192.168.1.5:39740/r/5314?k=abc'),
    { kind: 'lan', url: 'http://192.168.1.5:39740/r/5314?k=abc', room: '5314', hasToken: true });
  assert.equal(parseShareLink('http://x-y.trycloudflare.com/r/9/?k=t').url, 'https://x-y.trycloudflare.com/r/9?k=t');
  assert.equal(parseShareLink('//10.0.0.1:80/r/7').url, 'http://10.0.0.1:80/r/7');
  assert.equal(parseShareLink('http://10.0.0.1/r/7?x=1'), null);
  assert.equal(parseShareLink('http://10.0.0.1/s/7'), null);
  assert.equal(parseShareLink('   '), null);
});

test('QR code: a quiet zone of four modules; blank or over-long texts give none', () => {
  const q = qrPath('http://192.168.1.20:5000/r/1234?k=abcdefgh');
  assert.ok(q && q.size >= 29 && (q.size - 8 - 17) % 4 === 0, `size ${q && q.size}`);
  assert.match(q.d, /^M4 4h1v1h-1z/, 'the finder pattern starts at the quiet zone corner');
  assert.equal(qrPath(''), null);
  assert.equal(qrPath('x'.repeat(3000)), null);
});

test('progress: restart on a smaller value, stall text, speed, percent only with a total', () => {
  let s = addSample([], 1000000, 0);
  s = addSample(s, 3000000, 1000);
  assert.equal(progressText({ received: 3000000, total: 10000000 }, s, 1000), '3.0 / 10.0 MB · 30% · 2.0 MB/s');
  assert.equal(progressText({ received: 3000000, total: null }, s, 6000), '3.0 MB · 0.0 MB/s（5 秒没有新数据）');
  assert.deepEqual(addSample(s, 10, 1100), [{ received: 10, at: 1100 }]);
  assert.equal(progressText({ received: 0, total: null }, [{ received: 0, at: 0 }], 100), '0.0 MB · 连接中…');
  assert.equal(progressText(null, [], 0), '');
  assert.equal(addSample([{ received: 0, at: 0 }], 5, 3001).length, 1, 'samples older than 3 s are dropped');
  assert.deepEqual([formatBytes(0), formatBytes(2048), formatBytes(3 * 1024 * 1024), formatBytes(2 * 1024 ** 3)],
    ['0 B', '2 KB', '3.0 MB', '2.0 GB']);
});

test('encoder trials fold away behind one sentence; other failures stay whole', async () => {
  const { splitErrorDetails } = await import('../../web/src/services/errorDetails.js');
  const nvenc = 'H.264 · NVIDIA NVENC 试编码失败：[h264_nvenc @ 0x55d0] Cannot load libcuda.so.1 | [h264_nvenc @ 0x55d0] No capable devices found';
  const hang = 'H.264 · VAAPI 试编码超时（8 秒无结果，疑似驱动挂起），判定为不可用';
  const cases = [
    ['recording refused', `编码格式 H.264 没有可用的编码器（已逐个试过：h264_nvenc：${nvenc}；h264_vaapi：${hang}）`,
      '编码格式 H.264 没有可用的编码器',
      ['h264_nvenc：H.264 · NVIDIA NVENC 试编码失败：[h264_nvenc @ 0x55d0] Cannot load libcuda.so.1',
        '[h264_nvenc @ 0x55d0] No capable devices found', `h264_vaapi：${hang}`]],
    ['share falls back to software', `没有可用硬件编码器（${nvenc}），改用软件编码`, '没有可用硬件编码器，改用软件编码',
      ['H.264 · NVIDIA NVENC 试编码失败：[h264_nvenc @ 0x55d0] Cannot load libcuda.so.1', '[h264_nvenc @ 0x55d0] No capable devices found']],
    ['share chose hardware after skipping', `自动选择硬件编码：H.264 · VAAPI（已实测出包）；已跳过不可用候选：${nvenc}`,
      '自动选择硬件编码：H.264 · VAAPI（已实测出包）',
      ['H.264 · NVIDIA NVENC 试编码失败：[h264_nvenc @ 0x55d0] Cannot load libcuda.so.1', '[h264_nvenc @ 0x55d0] No capable devices found']],
    ['no hardware encoder at all', `本机没有可用的 H.264 编码器（候选逐一试编码均失败：${hang}）`, '本机没有可用的 H.264 编码器', [hang]],
    ['a single trial', nvenc, 'H.264 · NVIDIA NVENC 试编码失败',
      ['[h264_nvenc @ 0x55d0] Cannot load libcuda.so.1', '[h264_nvenc @ 0x55d0] No capable devices found']],
    ['a plain failure', '该显示器正在被屏幕共享占用（同一块屏的整屏采集每进程只能一路），请先停止共享', null, []],
    ['the one-sentence software text', '本机没有 H.264 的硬件编码器，只有软件编码（libx264）。如需使用，请在录制页开启「允许软件编码」', null, []],
    ['nothing', '', null, []],
    ['a library behind the sentence', '请求失败：连接失败（https://feed.example/x）：找不到服务器的地址\n详情：Could not resolve host: feed.example\n（重试仍失败）',
      '请求失败：连接失败（https://feed.example/x）：找不到服务器的地址（重试仍失败）', ['Could not resolve host: feed.example']],
    ['a specified text whose detail is all library', '逐局记录文件损坏，未覆盖原文件：\n详情：EOF while parsing a value at line 1 column 0\n',
      '逐局记录文件损坏，未覆盖原文件', ['EOF while parsing a value at line 1 column 0']],
    ['a detail at the very end without its line break', '备份失败：磁盘空间不足\n详情：No space left on device', '备份失败：磁盘空间不足', ['No space left on device']],
    ['two details and trials before them', `没有可用硬件编码器（${nvenc}）\n详情：a\n，改用软件编码\n详情：b\n`, '没有可用硬件编码器，改用软件编码',
      ['H.264 · NVIDIA NVENC 试编码失败：[h264_nvenc @ 0x55d0] Cannot load libcuda.so.1', '[h264_nvenc @ 0x55d0] No capable devices found', 'a', 'b']],
    ['the shell\'s wrapper of a reader message', 'invalid args `settings` for command `recorder_save_settings`: invalid type: string "60", expected u32 at line 1 column 8',
      '程序未能读取界面发来的参数「settings」，这次操作没有执行：请重新打开本页后再试，仍出现请在问题修复页上传日志',
      ['invalid args `settings` for command `recorder_save_settings`: invalid type: string "60", expected u32 at line 1 column 8']],
    ['the bridge\'s own argument error: Chinese first, the reader\'s words as its detail',
      '程序未能读取界面发来的参数「patches」，这次操作没有执行：请重新打开本页后再试，仍出现请在问题修复页上传日志\n详情：invalid args `patches` for command `write_profile_cfg`: invalid type: integer `1`, expected a string\n',
      '程序未能读取界面发来的参数「patches」，这次操作没有执行：请重新打开本页后再试，仍出现请在问题修复页上传日志',
      ['invalid args `patches` for command `write_profile_cfg`: invalid type: integer `1`, expected a string']],
    ['a reader message alone', 'invalid length 5, expected struct RecorderSettings with 16 elements', '内容的格式不对（缺少某项或某项的类型不符）',
      ['invalid length 5, expected struct RecorderSettings with 16 elements']],
    ['a reader message after a sentence', '赛程数据无效：missing field `events` at line 1 column 2', '赛程数据无效：内容的格式不对（缺少某项或某项的类型不符）',
      ['missing field `events` at line 1 column 2']],
    ['a word that only looks like one', '账号名 invalid type 已被占用', null, []],
  ];
  for (const [what, text, summary, details] of cases) {
    assert.deepEqual(splitErrorDetails(text), { summary: summary ?? text, details }, what);
  }
});

test('who was turned away, one line a reason', () => {
  const st = { ...idleStatus(), phase: 'sharing', running: true,
    viewerRefusals: [{ count: 1, text: '浏览器不支持 H.264（Firefox 未装 OpenH264）。' }, { count: 0, text: 'x' }, { count: 3, text: '' }] };
  assert.deepEqual(refusalLines(st), ['1 位观众被拒绝：浏览器不支持 H.264（Firefox 未装 OpenH264）。']);
  assert.deepEqual(refusalLines(idleStatus()), []);
  assert.deepEqual(refusalLines({ ...idleStatus(), viewerRefusals: null }), []);
});

test('the picture that goes out, and a step down from what was set up', () => {
  const st = { ...idleStatus(), phase: 'sharing', running: true, width: 1920, height: 1080, fps: 60 };
  const cases = [
    ['nothing sent yet: what was set up', {}, ['1920×1080', '60 帧']],
    ['sent as set up', { sentWidth: 1920, sentHeight: 1080, sentFps: 59 }, ['1920×1080', '59 帧']],
    ['a smaller size', { sentWidth: 1280, sentHeight: 720, sentFps: 60 },
      ['1280×720', '60 帧', '机器跟不上，已从设定的 1920×1080 · 60 帧降档']],
    ['a lower rate', { sentWidth: 1920, sentHeight: 1080, sentFps: 30 },
      ['1920×1080', '30 帧', '机器跟不上，已从设定的 1920×1080 · 60 帧降档']],
  ];
  for (const [what, sent, facts] of cases) assert.deepEqual(sentVideoFacts({ ...st, ...sent }), facts, what);
  assert.deepEqual(sentVideoFacts(idleStatus()), []);
});
