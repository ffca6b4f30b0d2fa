// Local storage that never throws: a blocked or full storage must not stop the UI.
export const safeLocalStorage = {
  read(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      console.warn(`[safeLocalStorage] 读取 ${key} 失败：本地存储不可用`, e);
      return null;
    }
  },
  write(key, value) {
    try {
      window.localStorage.setItem(key, value);
      return true;
    } catch (e) {
      console.warn(`[safeLocalStorage] 写入 ${key} 失败：本地存储可能已满`, e);
      return false;
    }
  },
  remove(key) {
    try {
      window.localStorage.removeItem(key);
      return true;
    } catch (e) {
      console.warn(`[safeLocalStorage] 删除 ${key} 失败：本地存储不可用`, e);
      return false;
    }
  },
};

// Parses a stored JSON value; anything unreadable is null.
export function readJson(key) {
  const raw = safeLocalStorage.read(key);
  if (raw === null) return null;
  try {
    return JSON.parse(raw);
  } catch {
    return null;
  }
}
