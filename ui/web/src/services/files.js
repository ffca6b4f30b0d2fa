import { invoke, dialog } from '../shell/index.js';

function asText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function openExternal(url, withApp) {
  return invoke('plugin:opener|open_url', { url, with: withApp });
}

// Asks for a path with the save dialog, then hands it with the payload to the writing command.
async function saveThrough(command, payload, { defaultPath, filterName, extension }) {
  try {
    const path = await dialog.save({ defaultPath, filters: [{ name: filterName, extensions: [extension] }] });
    if (!path) return { saved: false, canceled: true, error: '' };
    await invoke(command, { path, ...payload });
    return { saved: true, canceled: false, error: '' };
  } catch (e) {
    return { saved: false, canceled: false, error: asText(e) };
  }
}

export function saveTextFile(content, options = {}) {
  return saveThrough('save_text_file', { content }, options);
}

// The bytes (a Uint8Array or ArrayBuffer) go to the file the user picks.
export function saveBinaryFile(data, options = {}) {
  return saveThrough('save_binary_file', { data: data instanceof Uint8Array ? data : new Uint8Array(data) }, options);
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
