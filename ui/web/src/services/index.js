export { errorText } from './errorText.js';
export { safeLocalStorage } from './safeLocalStorage.js';
export { cachedRequest, peekCachedRequest, invalidateCachedRequest } from './cachedRequest.js';
export { windowEngaged, startWindowEngaged } from './windowEngaged.js';
export { openExternal, saveTextFile, saveBinaryFile, openTextFile, stampedFileName } from './files.js';
export { statsApiKey } from './statsApiKey.js';
export { themeStore } from './themeStore.js';
export { fontScale } from './fontScale.js';
export { navPrefs } from './navPrefs.js';
