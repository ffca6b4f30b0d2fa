// The share view's derived texts: status wording, invite links and the chosen address, pasted
// share links, the invite QR code, download progress with its speed meter, and number formats.
import qrcode from 'qrcode-generator';

// The public tunnel service's quick-tunnel domain (the share player commands use the same one).
export const QUICK_TUNNEL_DOMAIN = 'trycloudflare.com';
export const CANCEL_MARKER = '__varo_download_cancelled__';

export const sourceKey = (s) => `${s.kind}:${s.sourceId}:${s.pid}:${s.creationTime}`;

export function idleStatus() {
  const publisher = {};
  for (const k of ['viewers', 'connectedViewers', 'framesSent', 'bytesSent', 'sendFailures', 'audioChunksSent',
    'audioDcSent', 'audioSendFailures', 'pacerEnqueued', 'pacerQueueDropped', 'pacerNoViewerDropped',
    'pacerWriterDropped', 'videoFramesSkipped', 'videoPacketsSent', 'audioWriterFull', 'audioWriterClosed',
    'audioPacketsWritten', 'audioWriteFailures', 'audioWriteSkipped']) publisher[k] = 0;
  return {
    phase: 'idle', running: false, room: '', inviteUrl: '', lanInviteUrl: '', invitePath: '', publicState: 'off',
    publicOrigin: null, publicError: null, port: 0, viewers: 0, connectedViewers: 0, framesSent: 0, bytesSent: 0,
    publisher, uptimeSecs: 0, codec: '', encoder: '', width: 0, height: 0, fps: 0, sentWidth: 0, sentHeight: 0, sentFps: 0,
    bitrate: 0, hardwareOnly: false,
    videoSource: 'sidecar', selfEncoder: '', selfEncoderLabel: '', selfEncoderReason: '', selfCaptureNote: '',
    encoderReady: false, selfFramesCaptured: 0, selfFramesPushed: 0, selfFramesDropped: 0, selfKeyframes: 0,
    selfRebuilds: 0, audioEnabled: false, audioChunks: 0, audioBytes: 0, audioViewers: 0, audioSendFailures: 0,
    microphoneEnabled: false, microphoneLabel: null, microphoneError: null, writerDropped: 0, paused: false,
    pauseError: null, message: null, viewerRefusals: [],
  };
}

export function statusLine(st) {
  switch (st.phase) {
    case 'starting': return { text: '启动中', tone: 'pending' };
    case 'sharing':
      if (st.paused) return { text: '共享中 · 无人观看，已暂停采集', tone: 'pending' };
      if (viewerCounts(st).watching > 0) return { text: `共享中 · ${viewerCounts(st).watching} 人在看`, tone: 'ok' };
      return { text: '共享中 · 暂无观众', tone: 'pending' };
    case 'failed': return { text: '采集中断', tone: 'error' };
    case 'stopped': return { text: '已停止', tone: 'neutral' };
    default: return { text: '未开始', tone: 'neutral' };
  }
}

// One count of people throughout the view: who is watching now. The peer table also holds pages
// still connecting or gone quiet, and an audio channel can outlive its page for a moment, so
// neither of those is shown as a number of people.
export function viewerCounts(st) {
  const watching = Math.max(0, Number(st.connectedViewers) || 0);
  return { watching, listening: Math.min(watching, Math.max(0, Number(st.audioViewers) || 0)) };
}

// Friends the share turned away, one line per reason, with what the host can do about it.
export function refusalLines(st) {
  const list = Array.isArray(st.viewerRefusals) ? st.viewerRefusals : [];
  return list.filter((r) => r && Number(r.count) > 0 && r.text).map((r) => `${Number(r.count)} 位观众被拒绝：${r.text}`);
}

// The picture that goes out: once the capture has sent a second of pictures, their size and rate
// (an encoder the machine cannot keep up with steps down), beside what the share was set up for.
export function sentVideoFacts(st) {
  const w = st.sentWidth || st.width, h = st.sentHeight || st.height, fps = st.sentFps || st.fps;
  const out = [w && h ? `${w}×${h}` : '', fps ? `${fps} 帧` : ''].filter(Boolean);
  // A rate a frame or two short is the source's own unevenness, not a step down.
  const stepped = st.sentFps > 0 && (w !== st.width || h !== st.height || st.sentFps < st.fps * 0.9);
  if (stepped && st.width && st.height && st.fps) out.push(`机器跟不上，已从设定的 ${st.width}×${st.height} · ${st.fps} 帧降档`);
  return out;
}

export function chosenAddress(addresses, preferred) {
  if (preferred && addresses.some((a) => a.address === preferred)) return preferred;
  const rec = addresses.find((a) => a.recommended);
  if (rec) return rec.address;
  return addresses.length ? addresses[0].address : '';
}

export function lanLink(st, address) {
  if (st.invitePath && address && st.port) return `http://${address}:${st.port}${st.invitePath}`;
  return st.lanInviteUrl || st.inviteUrl || '';
}

export const publicReady = (st) => st.publicState === 'ready' && !!st.publicOrigin;
export const mainLink = (st, address) => (publicReady(st) ? st.inviteUrl : lanLink(st, address));

// A pasted share link (or the own one) as the player opens it; null when it is not one.
export function parseShareLink(input) {
  let t = String(input ?? '').trim();
  if (!t) return null;
  t = t.replace(/^["'【[]+/, '').replace(/["'】\]]+$/, '');
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) t = t.startsWith('//') ? `http:${t}` : `http://${t}`;
  const afterScheme = t.indexOf('://') + 3;
  const slash = t.indexOf('/', afterScheme);
  const host = (slash < 0 ? t.slice(afterScheme) : t.slice(afterScheme, slash)).toLowerCase();
  if (!host) return null;
  const hostName = host.split(':')[0];
  const suffix = `.${QUICK_TUNNEL_DOMAIN}`;
  const isPublic = hostName.endsWith(suffix) && hostName.length > suffix.length;
  if (isPublic) t = `https://${t.slice(afterScheme)}`;
  if (/^https?:\/\//i.test(t)) t = t.replace(/(\/r\/[^/?#]+)\/(\?|$)/, '$1$2');
  const m = /\/r\/([^/?#]+)(\?k=[^&]*)?$/.exec(t);
  if (!m) return null;
  return { kind: isPublic ? 'public' : 'lan', url: t, room: decodeURIComponent(m[1]), hasToken: t.includes('?k=') };
}

// The QR code of a link as an SVG path over a square of `size` modules (quiet zone included);
// null for a blank text or one too long for any version.
export function qrPath(textValue) {
  if (!textValue || !String(textValue).trim()) return null;
  let qr;
  try {
    qr = qrcode(0, 'M');
    qr.addData(String(textValue), 'Byte');
    qr.make();
  } catch {
    return null;
  }
  const n = qr.getModuleCount();
  const quiet = 4;
  let d = '';
  for (let r = 0; r < n; r += 1)
    for (let c = 0; c < n; c += 1) if (qr.isDark(r, c)) d += `M${c + quiet} ${r + quiet}h1v1h-1z`;
  return { size: n + 2 * quiet, d };
}

export function formatBytes(b) {
  if (!Number.isFinite(b) || b <= 0) return '0 B';
  const MiB = 1024 * 1024;
  if (b >= 1024 * MiB) return `${(b / (1024 * MiB)).toFixed(1)} GB`;
  if (b >= MiB) return `${(b / MiB).toFixed(1)} MB`;
  return `${Math.round(b / 1024)} KB`;
}

// ---- download progress --------------------------------------------------------------------------

export function addSample(samples, received, now) {
  const last = samples[samples.length - 1];
  if (last && received < last.received) return [{ received, at: now }];
  const kept = [...samples, { received, at: now }].filter((s) => now - s.at <= 3000);
  return kept.slice(-64);
}

const mb1 = (b) => (b / 1e6).toFixed(1);

export function progressText(progress, samples, now) {
  if (!progress) return '';
  const { received, total } = progress;
  const size = total && total > 0
    ? `${mb1(received)} / ${mb1(total)} MB · ${Math.floor((received / total) * 100)}%`
    : `${mb1(received)} MB`;
  const last = samples[samples.length - 1];
  if (last && now - last.at >= 2000) return `${size} · 0.0 MB/s（${Math.floor((now - last.at) / 1000)} 秒没有新数据）`;
  if (samples.length >= 2) {
    const first = samples[0];
    const span = last.at - first.at;
    if (span >= 400) {
      const rate = ((last.received - first.received) / span) * 1000;
      if (rate >= 0) {
        const m = rate / 1e6;
        return `${size} · ${m < 0.1 ? m.toFixed(2) : m.toFixed(1)} MB/s`;
      }
    }
  }
  return `${size} · ${received <= 0 ? '连接中…' : '测速中…'}`;
}

export const sizeText = (bytes) => `${Math.round(bytes / 1e6)} MB`;
