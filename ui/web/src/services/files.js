import { invoke, dialog } from '../shell/index.js';

function asText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function openExternal(url, withApp) {
  return invoke('plugin:opener|open_url', { url, with: withApp });
}

export async function saveTextFile(content, { defaultPath, filterName, extension } = {}) {
  try {
    const path = await dialog.save({ defaultPath, filters: [{ name: filterName, extensions: [extension] }] });
    if (!path) return { saved: false, canceled: true, error: '' };
    await invoke('save_text_file', { path, content });
    return { saved: true, canceled: false, error: '' };
  } catch (e) {
    return { saved: false, canceled: false, error: asText(e) };
  }
}

export async function saveBinaryFile(defaultName, base64, filters) {
  try {
    const path = await dialog.save({ defaultPath: defaultName, filters });
    if (!path) return { saved: false, canceled: true, error: '' };
    await invoke('save_binary_file', { path, data: { __bytes_b64__: base64 } });
    return { saved: true, canceled: false, error: '' };
  } catch (e) {
    return { saved: false, canceled: false, error: asText(e) };
  }
}

export async function openTextFile({ filterName, extension } = {}) {
  try {
    const picked = await dialog.open({ multiple: false, directory: false,
      filters: [{ name: filterName, extensions: [extension] }] });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return { content: '', canceled: true, error: '' };
    const content = await invoke('read_text_file', { path });
    return { content, canceled: false, error: '' };
  } catch (e) {
    return { content: '', canceled: false, error: asText(e) };
  }
}

export function stampedFileName(prefix, extension, now = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  const stamp = [now.getUTCFullYear(), p(now.getUTCMonth() + 1), p(now.getUTCDate()),
    p(now.getUTCHours()), p(now.getUTCMinutes()), p(now.getUTCSeconds())].join('-');
  return `${prefix}-${stamp}.${extension}`;
}
