// The share settings record of the share view: its defaults, option tables, loading (with the
// older flat profile), validation, saving, and the start request built from it.
import { safeLocalStorage } from '../../services/safeLocalStorage.js';

export const SETTINGS_KEY = 'varo-toolkit:share-settings:v1';
export const MIC_KEY = 'varo-toolkit:share-mic:v1';

export const FPS_MIN = 15;
export const FPS_MAX = 60;
export const BITRATE_MIN = 2000000;
export const BITRATE_MAX = 16000000;
export const RESOLUTIONS = ['480p', '720p', '1080p', '1440p'];

export const QUALITY_PRESETS = [
  { value: 'smooth', label: '流畅', detail: '720p30 · 4 Mbps', profile: { resolution: '720p', fps: 30, bitrate: 4000000 }, hint: '网络一般或手机观看' },
  { value: 'balanced', label: '均衡', detail: '1080p30 · 8 Mbps', profile: { resolution: '1080p', fps: 30, bitrate: 8000000 }, hint: '通用推荐' },
  { value: 'sharp', label: '清晰', detail: '1080p60 · 12 Mbps', profile: { resolution: '1080p', fps: 60, bitrate: 12000000 }, hint: '游戏、画面变化快' },
  { value: 'ultra', label: '极致', detail: '1440p30 · 12 Mbps', profile: { resolution: '1440p', fps: 30, bitrate: 12000000 }, hint: '大屏、以文字为主' },
  { value: 'custom', label: '自定义', detail: '手动指定', profile: null, hint: '自己定分辨率/帧率/码率' },
];

export const PREFERENCE_OPTIONS = [
  { value: 'maintain-resolution', label: '清晰优先', tip: '带宽不够时掉帧，画面不糊' },
  { value: 'balanced', label: '均衡', tip: '两者都让一点' },
  { value: 'maintain-framerate', label: '流畅优先', tip: '带宽不够时降清晰度，画面不卡' },
];
export const CODEC_OPTIONS = [
  { value: 'auto', label: 'AUTO', tip: '由组件自行探测选定' },
  { value: 'vp8', label: 'VP8', tip: '软件编码，兼容性最好' },
  { value: 'h264', label: 'H264', tip: '尝试显卡硬件编码（兼容性有限，建议保持 AUTO）' },
];
export const ENCODER_OPTIONS = [
  { value: '', label: '自动选择', tip: '按硬件能力实测挑（先试编码再定）' },
  { value: 'nvenc', label: 'NVIDIA NVENC', tip: '实测最快' },
  { value: 'qsv', label: 'Intel Quick Sync', tip: 'Intel 核显' },
  { value: 'amf', label: 'AMD AMF', tip: 'AMD 显卡原生硬编' },
  { value: 'mf-hw', label: 'VAAPI 硬件', tip: '厂商无关的硬件路径（VA-API）' },
  { value: 'mf-sw', label: '软件编码', tip: '没有硬件编码器时的兜底' },
];
export const VIDEO_SOURCE_OPTIONS = [
  { value: 'auto', label: '自动', tip: '优先自研；不可用时回退内置组件并说明原因' },
  { value: 'self', label: '强制自研', tip: '必须用自研采集；不可用时直接报错，不换路径' },
  { value: 'sidecar', label: '强制内置组件', tip: '始终用内置组件采集（软件编码、自适应码率）' },
];

const values = (list) => list.map((o) => o.value);

export function defaultSettings() {
  return {
    quality: 'sharp',
    custom: { resolution: '1080p', fps: 30, bitrate: 8000000 },
    selfEncoder: '',
    videoSource: 'auto',
    sidecarCodec: 'auto',
    preference: 'maintain-resolution',
    audio: true,
    microphone: false,
    pauseWhenIdle: true,
    publicLink: true,
    preferredAddress: '',
    downloadSource: 'auto',
  };
}

export function presetOf(quality) {
  return QUALITY_PRESETS.find((p) => p.value === quality && p.profile) || null;
}

export function effectiveProfile(s) {
  const p = presetOf(s.quality);
  return p ? { ...p.profile } : { ...s.custom };
}

// Why the share encodes the size and rate it does: the picture is scaled to the profile's size and
// a source that draws fewer frames than the profile's rate has its last frame repeated.
export function encodeReason(s, status) {
  const st = status || {};
  if (!st.width || !st.height || !st.fps) return '';
  const p = presetOf(s && s.quality);
  const by = p ? `画质档位「${p.label}」（${p.detail}）` : '自定义参数';
  return `按${by}编码：采集画面缩放到 ${st.width}×${st.height}；源画面每秒更新不足 ${st.fps} 帧时重复上一帧，编码帧率仍为 ${st.fps} 帧`;
}

const isInt = (v) => typeof v === 'number' && Number.isInteger(v);

export function validateSettings(s) {
  const errors = [];
  if (!values(QUALITY_PRESETS).includes(s.quality)) errors.push(`画质档位不合法：${s.quality}`);
  else if (s.quality === 'custom') {
    const c = s.custom || {};
    if (!RESOLUTIONS.includes(c.resolution)) errors.push(`分辨率不在支持范围：${c.resolution}`);
    if (!isInt(c.fps) || c.fps < FPS_MIN || c.fps > FPS_MAX) errors.push(`帧率应在 ${FPS_MIN}–${FPS_MAX} 之间：${c.fps}`);
    if (!isInt(c.bitrate) || c.bitrate < BITRATE_MIN || c.bitrate > BITRATE_MAX)
      errors.push(`码率应在 ${BITRATE_MIN / 1e6}–${BITRATE_MAX / 1e6} Mbps 之间：${c.bitrate}`);
  }
  if (!values(ENCODER_OPTIONS).includes(s.selfEncoder)) errors.push(`编码器不合法：${s.selfEncoder}`);
  if (!values(VIDEO_SOURCE_OPTIONS).includes(s.videoSource)) errors.push(`采集方式不合法：${s.videoSource}`);
  if (!values(CODEC_OPTIONS).includes(s.sidecarCodec)) errors.push(`内置组件编码不合法：${s.sidecarCodec}`);
  if (!values(PREFERENCE_OPTIONS).includes(s.preference)) errors.push(`画面偏好不合法：${s.preference}`);
  if (typeof s.downloadSource !== 'string' || !s.downloadSource.trim()) errors.push(`下载源不合法：${s.downloadSource}`);
  return errors;
}

const isProfile = (o) => o && typeof o === 'object' && typeof o.resolution === 'string' &&
  typeof o.fps === 'number' && typeof o.bitrate === 'number';
const DOWNLOAD_SOURCE_RE = /^[a-z0-9][a-z0-9-]*$/i;

// Reads the stored record; anything invalid gives the whole default record, never a partial repair.
export function parseSettings(raw) {
  const defaults = defaultSettings();
  if (raw === null || raw === undefined) return defaults;
  let stored;
  try {
    stored = JSON.parse(raw);
  } catch {
    return defaults;
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return defaults;
  let invalid = false;
  const out = defaultSettings();
  const text = (key, allowed, fallbackKey) => {
    let v = stored[key];
    if (v === undefined && fallbackKey) v = stored[fallbackKey];
    if (v === undefined) return;
    if (typeof v !== 'string' || !allowed.includes(v)) invalid = true;
    else out[key] = v;
  };
  const flag = (key) => {
    if (stored[key] === undefined) return;
    if (typeof stored[key] !== 'boolean') invalid = true;
    else out[key] = stored[key];
  };
  text('quality', values(QUALITY_PRESETS));
  text('selfEncoder', values(ENCODER_OPTIONS), 'encoder');
  text('videoSource', values(VIDEO_SOURCE_OPTIONS));
  text('sidecarCodec', values(CODEC_OPTIONS), 'codec');
  text('preference', values(PREFERENCE_OPTIONS));
  for (const k of ['audio', 'microphone', 'pauseWhenIdle', 'publicLink']) flag(k);
  if (isProfile(stored)) {
    // An older record kept one flat profile.
    const flat = { resolution: stored.resolution, fps: stored.fps, bitrate: stored.bitrate };
    out.custom = flat;
    const match = QUALITY_PRESETS.find((p) => p.profile && p.profile.resolution === flat.resolution &&
      p.profile.fps === flat.fps && p.profile.bitrate === flat.bitrate);
    out.quality = match ? match.value : 'custom';
  } else if (stored.resolution !== undefined) {
    invalid = true;
  } else if (isProfile(stored.custom)) {
    out.custom = { resolution: stored.custom.resolution, fps: stored.custom.fps, bitrate: stored.custom.bitrate };
  }
  out.preferredAddress = typeof stored.preferredAddress === 'string' ? stored.preferredAddress : '';
  const ds = typeof stored.downloadSource === 'string' ? stored.downloadSource.trim() : '';
  out.downloadSource = ds && ds.length <= 32 && DOWNLOAD_SOURCE_RE.test(ds) ? ds : 'auto';
  if (invalid || validateSettings(out).length > 0) return defaultSettings();
  return out;
}

export function loadSettings() {
  return parseSettings(safeLocalStorage.read(SETTINGS_KEY));
}

// Writes the record when it validates; storage failures are ignored.
export function saveSettings(s) {
  if (validateSettings(s).length > 0) return false;
  safeLocalStorage.write(SETTINGS_KEY, JSON.stringify(s));
  return true;
}

export function parseMicDevice(raw) {
  if (raw === null || raw === undefined) return null;
  let v;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof v !== 'string') return null;
  const t = v.trim();
  return t.length > 512 ? null : t;
}
export const loadMicDevice = () => parseMicDevice(safeLocalStorage.read(MIC_KEY));
export const saveMicDevice = (id) => safeLocalStorage.write(MIC_KEY, JSON.stringify(id));

export function decodeWarning(profile) {
  if (profile.resolution === '1440p' && profile.fps >= 60)
    return '观看端很可能解不动：实测 1440p60 在浏览器里只解出约 52 fps，缓冲会一路积压并卡顿。建议改成 30 fps 或降到 1080p。';
  if (profile.resolution === '1080p' && profile.fps >= 60)
    return '60 fps 对观看端解码压力较大，较弱的设备可能掉帧；画面卡顿时先降帧率。';
  return '';
}

export const mbps = (bits) => `${(bits / 1e6).toFixed(1)} Mbps`;

export function profileText(s) {
  const p = presetOf(s.quality);
  if (p) return p.detail;
  return `自定义 · ${s.custom.resolution} · ${s.custom.fps} 帧 · ${mbps(s.custom.bitrate)}`;
}

export function summaryText(s) {
  const pref = PREFERENCE_OPTIONS.find((o) => o.value === s.preference);
  return `${profileText(s)} · ${pref ? pref.label : s.preference}`;
}

// The request of share_start (bindAddress: the chosen LAN address) and share_retarget (always "").
export function buildRequest(s, source, { micDevice = null, bindAddress = '' } = {}) {
  const p = effectiveProfile(s);
  return {
    kind: source.kind,
    sourceId: source.sourceId,
    pid: source.pid,
    creationTime: source.creationTime,
    resolution: p.resolution,
    fps: p.fps,
    bitrate: p.bitrate,
    preference: s.preference,
    codec: s.sidecarCodec,
    adapterIndex: 0,
    mftIndex: 0,
    audio: s.audio,
    microphone: s.microphone,
    microphoneDevice: s.microphone ? micDevice : null,
    pauseWhenIdle: s.pauseWhenIdle,
    publicLink: s.publicLink,
    videoSource: s.videoSource,
    encoder: s.selfEncoder,
    sourceTitle: source.title,
    displayIndex: 0,
    bindAddress,
  };
}
