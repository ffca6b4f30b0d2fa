// The recorder view's own rules: the settings records as the view keeps them, the file-name
// template check and preview, the hotkey check, the texts of disk space, sizes, codecs, the replay
// buffer and the microphone meter, and the order of the source rail.

export const DEFAULT_TEMPLATE = '{产品名}_{日期}_{时间}';
export const HOTKEY_STOP = 'Ctrl+Alt+S';
export const HOTKEY_PAUSE = 'Ctrl+Alt+G';
export const HOTKEY_SAVE = 'Ctrl+Shift+F10';
export const PREVIEW_FPS = 8;
export const LIMITS = { width: [320, 3840], height: [240, 2160], fps: [1, 240], bitrate: [5, 100], seconds: [15, 1800] };
export const REPLAY_PRESETS = [30, 60, 300, 1800];
export const PATH_LIMIT = 240;

// Each token with its hint and its English alias.
export const TOKENS = [
  ['{产品名}', '工具箱缩写 VT，回放时是 VT回放', '{name}'],
  ['{日期}', '20261028', '{date}'],
  ['{时间}', '191530', '{time}'],
  ['{日期时间}', '20261028_191530', '{dateTime}'],
  ['{年}', '2026', '{year}'],
  ['{月}', '10', '{month}'],
  ['{日}', '28', '{day}'],
  ['{时}', '19', '{hour}'],
  ['{分}', '15', '{minute}'],
  ['{秒}', '30', '{second}'],
  ['{编码}', 'H264 / H265 / AV1', '{codec}'],
  ['{分辨率}', '1920x1080', '{resolution}'],
  ['{帧率}', '60', '{fps}'],
].map(([token, hint, alias]) => ({ token, hint, alias }));

export const CODEC_LABELS = { h264: 'H264', hevc: 'H265', av1: 'AV1' };
export const PRODUCT_RECORDING = 'VT';
export const PRODUCT_REPLAY = 'VT回放';

export function recorderDefaults() {
  return {
    source: null, width: 1920, height: 1080, fps: 60, sizeAuto: true, bitrateMbps: 20, rateControl: 'vbr',
    microphoneDevice: null, hotkeyStop: HOTKEY_STOP, hotkeyPause: HOTKEY_PAUSE, saveDir: null, container: 'hybrid',
    encoder: null, codec: 'h264', allowSoftwareCodec: false, fileNameTemplate: DEFAULT_TEMPLATE,
  };
}

export function replayDefaults() {
  return {
    source: null, seconds: 60, width: 1920, height: 1080, sizeAuto: true, fps: 60, bitrateMbps: 20, rateControl: 'vbr',
    hotkeySave: HOTKEY_SAVE, microphoneDevice: null, saveDir: null, encoder: null, codec: 'h264',
    allowSoftwareCodec: false, autoStart: false,
  };
}

// A number as the view reads it: rounded, clamped; `fallback` when it is not a number.
export function clampInt(value, [min, max], fallback) {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, Math.round(n)));
}
export const even = (n) => n - (n % 2);
export function clampSize(width, height, current) {
  return {
    width: even(clampInt(width, LIMITS.width, current.width)),
    height: even(clampInt(height, LIMITS.height, current.height)),
  };
}

export function normalizeSource(s) {
  if (!s || typeof s !== 'object') return null;
  if (s.kind === 'display') return { kind: 'display', index: Number(s.index) || 0, label: String(s.label ?? '') };
  if (s.kind === 'window') return { kind: 'window', hwnd: Number(s.hwnd) || 0, title: String(s.title ?? '') };
  if (s.kind === 'process') return { kind: 'process', executable: String(s.executable ?? ''), label: String(s.label ?? '') };
  return null;
}

export function sourceKey(s) {
  if (!s) return '';
  if (s.kind === 'display') return `display:${s.index}`;
  if (s.kind === 'window') return `window:${s.hwnd}`;
  if (s.kind === 'process') return `process:${String(s.executable).toLowerCase()}`;
  return '';
}

const text = (v, d) => (typeof v === 'string' ? v : d);
const optText = (v) => (typeof v === 'string' ? v : null);

export function normalizeRecorder(stored) {
  const d = recorderDefaults();
  const s = { ...d, ...(stored && typeof stored === 'object' ? stored : {}) };
  const size = clampSize(s.width, s.height, d);
  const template = replaceAliases(text(s.fileNameTemplate, DEFAULT_TEMPLATE));
  return {
    source: normalizeSource(s.source),
    width: size.width,
    height: size.height,
    fps: clampInt(s.fps, LIMITS.fps, 60),
    sizeAuto: s.sizeAuto !== false,
    bitrateMbps: clampInt(s.bitrateMbps, LIMITS.bitrate, 20),
    rateControl: s.rateControl === 'cbr' ? 'cbr' : 'vbr',
    microphoneDevice: optText(s.microphoneDevice),
    hotkeyStop: text(s.hotkeyStop, HOTKEY_STOP),
    hotkeyPause: text(s.hotkeyPause, HOTKEY_PAUSE),
    saveDir: optText(s.saveDir),
    container: s.container === 'split' ? 'split' : 'hybrid',
    encoder: optText(s.encoder),
    codec: ['h264', 'hevc', 'av1'].includes(s.codec) ? s.codec : 'h264',
    allowSoftwareCodec: s.allowSoftwareCodec === true,
    fileNameTemplate: templateProblem(template) ? DEFAULT_TEMPLATE : template,
  };
}

export function normalizeReplay(stored) {
  const d = replayDefaults();
  const s = { ...d, ...(stored && typeof stored === 'object' ? stored : {}) };
  const size = clampSize(s.width, s.height, d);
  return {
    source: normalizeSource(s.source),
    seconds: clampInt(s.seconds, LIMITS.seconds, 60),
    width: size.width,
    height: size.height,
    sizeAuto: s.sizeAuto !== false,
    fps: clampInt(s.fps, LIMITS.fps, 60),
    bitrateMbps: clampInt(s.bitrateMbps, LIMITS.bitrate, 20),
    rateControl: s.rateControl === 'cbr' ? 'cbr' : 'vbr',
    hotkeySave: text(s.hotkeySave, HOTKEY_SAVE),
    microphoneDevice: optText(s.microphoneDevice),
    saveDir: optText(s.saveDir),
    encoder: optText(s.encoder),
    codec: s.codec === 'hevc' ? 'hevc' : 'h264',
    allowSoftwareCodec: s.allowSoftwareCodec === true,
    autoStart: s.autoStart === true,
  };
}

// ---- file-name template ----

export function replaceAliases(template) {
  let t = String(template ?? '');
  for (const { token, alias } of TOKENS) t = t.split(alias).join(token);
  return t;
}

const ILLEGAL = new Set(['<', '>', ':', '"', '|', '?', '*']);

export function templateProblem(template) {
  const raw = String(template ?? '');
  if (!raw.trim()) return '文件名模板不能为空';
  const t = replaceAliases(raw);
  let rest = t;
  for (const { token } of TOKENS) rest = rest.split(token).join('');
  const brace = rest.search(/[{}]/);
  if (brace >= 0)
    return `不认识这个占位符「${Array.from(rest.slice(brace)).slice(0, 14).join('')}」；可用的有 {产品名} {日期} {时间} {编码} {分辨率} {帧率} 等`;
  for (const word of ['VT回放', 'Varo回放'])
    if (t.includes(word)) return `模板里不能再写「${word}」：{产品名} 在回放时会自动变成它，写死会把录制文件混进回放列表`;
  const chars = Array.from(t);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    const code = c.codePointAt(0);
    const at = `第 ${i + 1} 个字符`;
    if (ILLEGAL.has(c)) return `${at}是 Windows 文件名里的非法字符`;
    if (c === '/' || c === '\\') return `${at}不能用在文件名里：模板不支持分子目录`;
    if (code < 32 || code === 127) return `${at}是控制字符`;
  }
  if (/[ .]$/.test(t)) return '模板不能以空格或点结尾（Windows 会吃掉它，结果和你想的不一样）';
  return '';
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// The file name a template gives now: {ok: true, name} or {ok: false, problem}.
export function renderFileName({ template, product, codecLabel, fps, width, height, saveDir, now = new Date() }) {
  const problem = templateProblem(template);
  if (problem) return { ok: false, problem };
  const date = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`;
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
  const values = [
    ['{产品名}', product], ['{日期时间}', `${date}_${time}`], ['{日期}', date], ['{时间}', time],
    ['{年}', pad(now.getFullYear(), 4)], ['{月}', pad(now.getMonth() + 1)], ['{日}', pad(now.getDate())],
    ['{时}', pad(now.getHours())], ['{分}', pad(now.getMinutes())], ['{秒}', pad(now.getSeconds())],
    ['{编码}', codecLabel], ['{分辨率}', `${width}x${height}`], ['{帧率}', String(fps)],
  ];
  let name = replaceAliases(template);
  for (const [token, value] of values) name = name.split(token).join(value);
  if (!name.trim()) return { ok: false, problem: '模板渲染出来是空文件名（占位符都没有值？）' };
  if (/[ .]$/.test(name)) return { ok: false, problem: '渲染后的文件名以空格或点结尾，Windows 会吃掉它' };
  const base = name.split('.')[0].replace(/\s+$/, '').toUpperCase();
  if (/^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/.test(base))
    return { ok: false, problem: `「${name}」是 Windows 保留名（CON / PRN / AUX / NUL / COM1-9 / LPT1-9），换个名字` };
  if (!name.includes('VT') && !name.includes('Varo'))
    return { ok: false, problem: `文件名里要有锚词：写 {产品名}，或直接写 ${PRODUCT_RECORDING}，否则「最近录制」列表找不到它` };
  const dir = saveDir ? String(saveDir).replace(/[\\/]+$/, '') : '';
  const length = dir.length + 1 + name.length + '.mp4'.length + 15;
  if (length > PATH_LIMIT)
    return { ok: false, problem: `文件名太长：整条路径会到 ${length} 个字符（上限 ${PATH_LIMIT}），请缩短模板或换一个更浅的保存目录` };
  return { ok: true, name: `${name}.mp4` };
}

export const renderText = (r) => (r.ok ? `生成：${r.name}` : r.problem);

// ---- hotkeys ----

const MODIFIERS = new Set(['ALT', 'CTRL', 'CONTROL', 'SHIFT', 'WIN', 'SUPER', 'META']);
export function hotkeyValid(textValue) {
  const parts = String(textValue ?? '').split('+').map((p) => p.trim());
  if (parts.length < 2 || parts.some((p) => !p)) return false;
  if (!parts.slice(0, -1).every((p) => MODIFIERS.has(p.toUpperCase()))) return false;
  const last = parts[parts.length - 1].toUpperCase();
  if (/^[A-Z0-9]$/.test(last)) return true;
  const f = /^F([1-9]|1[0-9]|2[0-4])$/.exec(last);
  return !!f;
}
// What leaving a hotkey input does: {value, save, message}.
export function hotkeyEdit(typed, fallback) {
  const t = String(typed ?? '');
  if (!t.trim()) return { value: fallback, save: true, message: '' };
  if (hotkeyValid(t)) return { value: t, save: true, message: '' };
  return { value: fallback, save: false, message: `热键「${t}」无法解析（需修饰键+字母/数字/F1-F24），已恢复原值` };
}

// ---- numbers and sizes ----

export function diskText(freeBytes, bitrateMbps) {
  if (typeof freeBytes !== 'number' || !Number.isFinite(freeBytes)) return '';
  const gb = freeBytes / 1e9;
  const minutes = Math.floor(freeBytes / ((bitrateMbps / 8) * 60 * 1e6));
  if (gb < 2) return `⚠ 剩余 ${gb.toFixed(1)} GB（约可录 ${minutes} 分钟，建议清理）`;
  return `剩余 ${gb.toFixed(0)} GB · 约可录 ${minutes >= 600 ? '600+' : minutes} 分钟`;
}

export function elapsedText(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

export function sizeText(bytes) {
  const b = Number(bytes) || 0;
  if (b <= 0) return '0 MB';
  const mib = b / 2 ** 20;
  if (mib < 1024) return `${mib.toFixed(1)} MB`;
  return `${(b / 2 ** 30).toFixed(2)} GB`;
}

export const baseName = (p) => String(p ?? '').split(/[\\/]/).pop();

// ---- codecs ----

export function codecSelectable(id, availability, allowSoftware) {
  const e = (availability || []).find((a) => a && a.id === id);
  return !e || !!e.hasHardware || (!!e.hasSoftware && !!allowSoftware);
}
export const softwareOffered = (availability) => (availability || []).some((a) => a && a.hasSoftware);

const CODEC_BASE = {
  h264: '兼容性最好，播放器与剪辑软件都支持',
  hevc: '同画质体积更小；部分老设备与平台可能不支持',
  av1: '压缩率最高；部分老设备无法播放，剪辑软件支持有限',
};
export function codecHint(codec, rateControl, allowSoftware, availability, hardware) {
  const hw = (hardware || []).find((h) => h && h.id === codec);
  const noHardware = !!hw && hw.hardwareAvailable === false;
  if (codec === 'av1' && rateControl === 'cbr' && noHardware)
    return '软件编码 SVT-AV1 不支持固定码率（CBR）：把「码率控制」改为「动态码率」即可用软件编码，或改用 H.264 / H.265';
  const base = CODEC_BASE[codec] || CODEC_BASE.h264;
  if (noHardware)
    return allowSoftware ? `${base}；本机没有该格式的硬件编码器，将使用软件编码（CPU，可能影响游戏帧率）`
      : `${base}；本机没有该格式的硬件编码器（仍可选中，实际以启动时的本机能力为准），请开启「允许软件编码」或改用其它格式`;
  const e = (availability || []).find((a) => a && a.id === codec);
  if (e && e.hasSoftware && allowSoftware) return `${base}（无硬件编码器时自动用软件编码，会占用 CPU）`;
  return base;
}

export function rateHint(rateControl, codec) {
  if (rateControl !== 'cbr') return '动态码率：画面简单时自动降码率，画面复杂时升；x264 下设定值即峰值上限（VBV），同画质体积更小';
  if (codec === 'h264') return '码率恒定，体积可预估；静止画面也占满带宽';
  return '码率上限固定，体积可预估；H.265 / AV1 在简单画面下不会填满设定值';
}
export function replayRateHint(rateControl, codec) {
  if (rateControl !== 'cbr') return '动态码率：画面简单时自动降码率，画面复杂时升；x264 下设定值即峰值上限（VBV），环缓占用可预估';
  if (codec === 'h264') return '码率恒定，体积可预估；静止画面也占满带宽';
  return '码率上限固定，体积可预估；H.265 在简单画面下不会填满设定值';
}
export const containerHint = (c) => (c === 'split' ? '兼容旧路径：停止后要把整份文件重写一遍，大文件可能等几十秒'
  : '录制中就是可播文件，停止立即保存；所选编码在此布局下不可用（如 HEVC）时自动回退到双进程录制');

// ---- recorder status ----

const PHASES = { recording: '录制中', paused: '已暂停', finalizing: '正在合并…', failed: '出错' };
export const phaseText = (phase) => PHASES[phase] || '未在录制';
export const recordingActive = (st) => !!st && (st.phase === 'recording' || st.phase === 'paused');

export function audioAlert(st) {
  if (!st || st.phase !== 'recording' || !(st.elapsedSecs >= 5)) return '';
  const silent = [];
  if (!st.gameAudioLive) silent.push('游戏声音');
  if (st.micAudioEnabled && !st.micAudioLive) silent.push('麦克风');
  return silent.length ? `${silent.join('、')}没有采到声音——请检查系统默认播放设备与麦克风是否静音` : '';
}

const TRACKS = '，输出三条音轨：混合（默认，人声自动平衡）+ 游戏 + 麦克风，可分开剪辑';
export function micHint(device, microphones) {
  if (device === '') return '只录游戏声音（单轨）';
  if (device === null || device === undefined) return `游戏声音 + 系统默认麦克风${TRACKS}`;
  const m = (microphones || []).find((x) => x && x.id === device);
  return m ? `游戏声音 + ${m.label}${TRACKS}` : `游戏声音 + 所选麦克风${TRACKS}`;
}
export function replayMicHint(device, microphones, active) {
  if (active) return '回放进行中占用麦克风，需先停止回放才能试音';
  if (device === '') return '麦克风已关闭，只录游戏声音';
  if (device === null || device === undefined) return '使用系统默认麦克风；与录制页各自独立保存';
  const m = (microphones || []).find((x) => x && x.id === device);
  return `使用 ${m ? m.label : device}；与录制页各自独立保存`;
}

// ---- replay buffer ----

const REPLAY_PHASES = { starting: '正在启动…', ready: '已就绪', exporting: '正在导出…', error: '出错' };
export const replayPhaseText = (phase) => REPLAY_PHASES[phase] || '未开启';
export const replayActive = (st) => !!st && (st.phase === 'ready' || st.phase === 'exporting');

export function estimateText(s) {
  const rate = s.rateControl === 'cbr' ? s.bitrateMbps
    : Math.min(56, Math.max(3, ((s.width * s.height * s.fps) / (1920 * 1080 * 60)) * 16));
  const mb = Math.round((rate * s.seconds) / 8);
  return `约占用 ${mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb} MB`}`;
}
export const durationHint = (s) => `${s.seconds} 秒 · ${estimateText(s)}（循环覆盖，不会持续增长）`;
export const presetLabel = (secs) => (secs < 60 ? `${secs} 秒` : `${secs / 60} 分钟`);
export const minutesText = (secs) => String(Number((secs / 60).toFixed(2)));
// A typed number of minutes as stored seconds; null when it is not a number.
export function minutesToSeconds(typed) {
  const t = String(typed ?? '').trim();
  const n = t === '' ? NaN : Number(t);
  if (!Number.isFinite(n)) return null;
  return Math.min(LIMITS.seconds[1], Math.max(LIMITS.seconds[0], Math.round(n * 60)));
}

export function bufferText(st, seconds) {
  if (!st || st.phase === 'off' || st.phase === 'error') return '';
  const buffered = Math.floor(Number(st.bufferedSeconds) || 0);
  const mb = ((Number(st.bufferBytes) || 0) / 2 ** 20).toFixed(0);
  if (buffered <= 0) return '缓冲准备中…';
  if (buffered < seconds - 1) return `正在填充：已有 ${buffered} 秒 / 目标 ${seconds} 秒 · ${mb} MB`;
  return `缓存最近 ${seconds} 秒 · ${mb} MB`;
}
export const idleBufferText = (seconds) => `开启后会在后台缓存最近 ${seconds} 秒，按下热键即保存`;
export function dropWarning(st) {
  if (!st || st.phase === 'off' || st.phase === 'error' || !(Number(st.droppedRatio) >= 5)) return '';
  return `编码跟不上：已丢约 ${Number(st.droppedRatio).toFixed(0)}% 帧，保存出的视频会音画不同步（画面变快）。请降低分辨率或帧率，或改用固定码率`;
}
export const effectiveHotkey = (st, settings) => (st && typeof st.hotkey === 'string' && st.hotkey.trim()) || settings.hotkeySave;
export function hotkeyWarningShown(st, settings, dismissed) {
  return !!st && replayActive(st) && !st.hotkeyReady && (dismissed || '') !== effectiveHotkey(st, settings);
}
export function autoStartTexts(s) {
  const profile = `${s.width}×${s.height}@${s.fps}`;
  const process = s.source && s.source.kind === 'process';
  return {
    label: process ? '目标进程运行时自动开启' : '随应用启动自动开启回放',
    hint: process ? `绑定进程后：进程一出现就自动缓存，退出即停（按 ${profile} 持续缓存，约每分钟写入磁盘）`
      : `开启即后台常驻（按 ${profile} 持续缓存，约每分钟写入磁盘）`,
  };
}
export function replayFolderHint(freeBytes, st, resolved) {
  const parts = [];
  if (typeof freeBytes === 'number' && Number.isFinite(freeBytes)) {
    const gb = freeBytes / 1e9;
    parts.push(`剩余 ${gb < 10 ? gb.toFixed(1) : gb.toFixed(0)} GB`);
  }
  const active = replayActive(st);
  if (active && st.outputDir && st.outputDir !== resolved) parts.push(`当前会话仍写入 ${st.outputDir}，改动下次开启生效`);
  else if (active) parts.push('换目录在下次开启回放后生效');
  else parts.push('与录制目录互相独立');
  return `回放文件保存目录 · ${parts.join(' · ')}`;
}
export const gameFirst = (list, labelOf) => [
  ...list.filter((e) => String(labelOf(e) ?? '').toLowerCase().includes('varo')),
  ...list.filter((e) => !String(labelOf(e) ?? '').toLowerCase().includes('varo')),
];

// ---- source rail ----

export const entryKey = (e) => sourceKey(e && e.source);
const entryLabel = (e) => `${e.label ?? ''} ${e.source && e.source.title ? e.source.title : ''}`;

// A new listing merged into the shown one: shown entries keep their places (with the new data),
// vanished ones go, new ones are appended in the order received.
export function mergeSources(current, fresh) {
  if (!current.length) return fresh.slice();
  const byKey = new Map(fresh.map((e) => [entryKey(e), e]));
  const kept = current.filter((e) => byKey.has(entryKey(e))).map((e) => byKey.get(entryKey(e)));
  const shown = new Set(kept.map(entryKey));
  return [...kept, ...fresh.filter((e) => !shown.has(entryKey(e)))];
}

export function railGroups(list) {
  const displays = list.filter((e) => e.source && e.source.kind === 'display');
  const windows = gameFirst(list.filter((e) => e.source && e.source.kind === 'window'), entryLabel);
  return { displays, windows };
}

export function sourceName(source, entry) {
  if (!source) return '未选择';
  if (entry && entry.label) return entry.label;
  if (source.kind === 'display') return `显示器 ${source.index}`;
  if (source.kind === 'process') return source.label;
  return source.title;
}

export function canvasCaption({ live, tab, shown, recording, replaying }) {
  if (live) return `实时预览 · ${PREVIEW_FPS} fps`;
  if (tab === 'record' && shown && recording) return '录制中 · 预览已暂停';
  if (tab === 'record' && shown && replaying) return '回放进行中 · 预览已暂停';
  if (recording) return '录制目标 · 画布非实时画面';
  return '静态快照 · 非实时画面';
}

// ---- microphone test ----

export function meterPercent(test) {
  if (!test.running || !test.level || !test.level.running) return 0;
  return Math.min(100, Math.max(0, ((Number(test.level.peakDbfs) + 60) / 60) * 100));
}

export function micTestText(test, tab, micOn) {
  if (test.mode !== tab || (!test.running && !test.error)) return micOn ? '开录前先试一下，确认能采到声音' : '麦克风已关闭，只录游戏声音';
  if (test.error) return test.error;
  if (!test.level) return '正在启动麦克风…';
  if (test.level.audible) return `已采到声音 · ${Number(test.level.peakDbfs).toFixed(0)} dBFS`;
  return '没有采到声音——请对着麦克风说话，并检查系统麦克风是否静音或被占用';
}

// A start refused for want of a working encoder while software encoding is off, though the codec
// has a software encoder: the one sentence that says so (the view offers to start with it).
export function softwareStartOffer(error, codec, allowSoftware, availability) {
  if (!error || allowSoftware) return '';
  const e = (availability || []).find((a) => a && a.id === codec);
  if (!e || !e.hasSoftware || !/只有软件编码|没有可用的编码器/.test(String(error))) return '';
  return `本机没有可用的 ${e.label || codec} 硬件编码器，只能用软件编码：会占用 CPU，可能影响游戏帧率。`;
}

// The status's own error line, unless the message already carries it (a save's warnings follow the
// saved path there).
export function replayErrorLine(status, message) {
  const e = status && status.error;
  return e && !(message && String(message).includes(e)) ? e : '';
}
