// Rules of the account views that do not need a page: input checks, the gate's state, the short
// e-mail of the title bar and the avatar crop.

export const PASSWORD_MIN = 8;
export const PASSWORD_MAX = 128;
export const AVATAR_MAX_FILE_BYTES = 12 * 1024 * 1024;
export const AVATAR_MAX_URL_CHARS = 65536;
export const AVATAR_SIDE = 256;
export const AVATAR_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif', 'image/bmp'];
export const RELOGIN_TEXT = '登录状态已失效，请重新登录。';
// The saved sign-in was unreadable and set aside at start-up (the text goes on with where it went).
export const UNREADABLE_SESSION_TEXT = '已保存的登录信息无法读取，请重新登录。';
// Texts of a stored sign-in that asks for a new one: not a network fault.
export function asksForNewSignIn(text) {
  return text === RELOGIN_TEXT || String(text || '').startsWith(UNREADABLE_SESSION_TEXT);
}

export const SIGNED_OUT = Object.freeze({
  signedIn: false, userId: 0, email: '', membershipLevel: 'free', membershipExpiresAt: 0, avatar: '',
  sessionVerified: false,
});

const LABEL = /^[A-Za-z0-9-]+$/;

export function isValidEmail(raw) {
  const email = String(raw ?? '').trim();
  if (!email || email.length > 254 || /\s/.test(email)) return false;
  const at = email.indexOf('@');
  if (at <= 0 || email.indexOf('@', at + 1) !== -1) return false;
  const labels = email.slice(at + 1).split('.');
  if (labels.length < 2) return false;
  for (const l of labels) {
    if (!l || l.length > 63 || !LABEL.test(l) || l.startsWith('-') || l.endsWith('-')) return false;
  }
  return /^[A-Za-z]{2,}$/.test(labels[labels.length - 1]);
}

export function isValidPassword(p) {
  const n = [...String(p ?? '')].length;
  return n >= PASSWORD_MIN && n <= PASSWORD_MAX;
}

export function isValidCode(c) {
  return /^\d{6}$/.test(String(c ?? '').trim());
}

// Registration and reset send the address trimmed and lower-cased; sign-in sends it as typed.
export function normalizedEmail(raw) {
  return String(raw ?? '').trim().toLowerCase();
}

export function canSubmit(mode, { email, code, password }) {
  if (!isValidEmail(email)) return false;
  if (mode === 'login') return String(password ?? '').length > 0;
  return isValidCode(code) && isValidPassword(password);
}

// How long a code holds, as the account service keeps it, when its answer does not say.
export const CODE_MINUTES = 15;

// The period an answer of a code request names (`validMinutes`), else CODE_MINUTES.
export function codeMinutes(answer) {
  const m = answer && typeof answer === 'object' ? answer.validMinutes : undefined;
  return Number.isInteger(m) && m > 0 ? m : CODE_MINUTES;
}

// The sentence after a code request the service accepted. A service without mail (the local one
// `scripts/run` starts) prints the code where it was started: a word about the mail would send
// the player looking in vain.
export function codeSentText(purpose, answer) {
  const minutes = codeMinutes(answer);
  const reset = purpose === 'reset';
  if (answer && answer.delivery === 'console') {
    return `本地账号服务不发邮件：${reset ? '重置验证码' : '验证码'}已印在启动该服务的终端里（运行 scripts/run 的那个窗口），${minutes} 分钟内有效。`;
  }
  return reset
    ? `如果该邮箱已注册，重置验证码已发出（含垃圾箱），${minutes} 分钟内有效。邮件可能延迟几分钟，之前收到的验证码同样可用。`
    : `验证码已发送，请查收邮件（含垃圾箱），${minutes} 分钟内有效。邮件可能延迟几分钟，之前收到的验证码同样可用，不必反复发送。`;
}

// The hint for a code request whose answer came after the address or the mode changed.
export function lateCodeHint(purpose, email, answer) {
  if (answer && answer.delivery === 'console') {
    return `若本地账号服务已在终端里印出 ${email} 的验证码，可直接填写，无需重新发送。`;
  }
  return purpose === 'reset'
    ? `如果 ${email} 已注册，可先查收重置邮件，无需重复发送。`
    : `若已收到 ${email} 的验证码，可直接填写，无需重新发送。`;
}

// The form's note under the fields.
export function codeNoteText(mode, minutes = CODE_MINUTES) {
  if (mode === 'register') return `密码须为 ${PASSWORD_MIN}–${PASSWORD_MAX} 位；验证码 ${minutes} 分钟内有效。`;
  if (mode === 'reset') return `验证码 ${minutes} 分钟内有效；新密码须为 ${PASSWORD_MIN}–${PASSWORD_MAX} 位，重置后需重新登录。`;
  return '';
}

// The gate's view and reason from the answers known so far.
export function deriveGate({ server = null, local = null, networkFailed = false } = {}) {
  if (server) return server.signedIn ? { view: 'in', reason: 'verified' } : { view: 'out', reason: 'signed-out' };
  if (local) {
    if (local.signedIn) return { view: 'in-offline', reason: 'offline-grace' };
    return { view: 'out', reason: networkFailed ? 'offline-locked' : 'signed-out' };
  }
  return { view: 'checking', reason: 'pending' };
}

export function shortEmail(raw, limit = 28) {
  const email = String(raw ?? '').trim();
  if (!email) return '未登录';
  const chars = [...email];
  if (chars.length <= limit) return email;
  const at = email.indexOf('@');
  const domain = at < 0 ? '' : email.slice(at);
  const domainLen = [...domain].length;
  if (at < 0 || domainLen < 6) return chars.slice(0, limit - 1).join('') + '…';
  const keep = Math.max(3, Math.ceil((limit - domainLen) / 2));
  return [...email.slice(0, at)].slice(0, keep).join('') + '…' + domain;
}

export function initial(email) {
  const t = String(email ?? '').trim();
  return t ? [...t][0].toUpperCase() : '';
}

// The centred square of a picture.
export function cropRect(width, height) {
  const side = Math.min(width, height);
  return { sx: Math.floor((width - side) / 2), sy: Math.floor((height - side) / 2), side };
}

// Checks made before a picture is decoded at all.
export function avatarFileError(file) {
  if (!file || !AVATAR_TYPES.includes(file.type)) return '请选择 PNG、JPG、WebP 或 GIF 图片。';
  if (file.size > AVATAR_MAX_FILE_BYTES) return '图片太大（超过 12 MB），请换一张。';
  if (file.size === 0) return '这个图片文件是空的（0 字节），请换一张。';
  return '';
}

// A picture file as the 256 × 256 data URL the account keeps.
export async function avatarDataUrl(file, doc = globalThis.document) {
  const early = avatarFileError(file);
  if (early) throw new Error(early);
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error('图片无法解码，请换一张试试。');
  }
  try {
    if (!bitmap.width || !bitmap.height) throw new Error('图片尺寸无效。');
    const canvas = doc.createElement('canvas');
    canvas.width = AVATAR_SIDE;
    canvas.height = AVATAR_SIDE;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('无法处理图片，请重启应用后重试。');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    const { sx, sy, side } = cropRect(bitmap.width, bitmap.height);
    ctx.drawImage(bitmap, sx, sy, side, side, 0, 0, AVATAR_SIDE, AVATAR_SIDE);
    let url = canvas.toDataURL('image/webp', 0.85);
    if (!url.startsWith('data:image/webp')) url = canvas.toDataURL('image/png');
    if (url.length > AVATAR_MAX_URL_CHARS) throw new Error('这张图片压缩后仍然过大，请换一张更简单的图片。');
    return url;
  } finally {
    if (bitmap.close) bitmap.close();
  }
}
