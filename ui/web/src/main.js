import { createApp } from 'vue';
import App from './App.vue';
import { themeStore } from './services/themeStore.js';
import { fontScale } from './services/fontScale.js';
import { initStatsApiKeys } from './services/statsApiKey.js';
import { invoke, transportKind } from './shell/index.js';
import { errorText } from './services/errorText.js';
import { cachedRequest, invalidateCachedRequest, peekCachedRequest } from './services/cachedRequest.js';
import { navPrefs } from './services/navPrefs.js';
import { openExternal, saveTextFile, openTextFile, stampedFileName } from './services/files.js';
import { loadMotion } from './services/motion.js';
import './styles/main.css';

function uiError(message) {
  window.dispatchEvent(new CustomEvent('varo-ui-error', { detail: { message } }));
}

function asText(v) {
  if (v instanceof Error) return v.message || String(v);
  if (typeof v === 'string') return v;
  try { return JSON.stringify(v); } catch { return String(v); }
}

try {
  themeStore.apply(themeStore.current());
} catch (e) {
  console.error('[boot] 主题初始化失败，按默认外观继续：', e);
}

try {
  fontScale.apply(fontScale.current()).catch((e) => console.error('[boot] 界面缩放恢复失败，按 100% 继续：', e));
} catch (e) {
  console.error('[boot] 界面缩放恢复失败，按 100% 继续：', e);
}

// The user's API keys move out of local storage into the protected store before anyone reads them.
initStatsApiKeys();

try {
  if (window.localStorage.getItem('varotoolkit_my_platform') === null) {
    window.localStorage.setItem('varotoolkit_my_platform', 'PC');
  }
} catch (e) {
  console.error('[boot] 本地默认配置恢复失败（不影响启动）：', e);
}

const app = createApp(App);
app.config.errorHandler = (err, _instance, info) => {
  console.error('[varo-ui] 未处理的组件错误：', err, `（${info}）`);
  uiError(asText(err));
};
window.addEventListener('unhandledrejection', (e) => {
  console.error('[varo-ui] 未捕获的 Promise 拒绝：', e.reason);
  uiError(asText(e.reason));
});
app.mount('#app');

// The first painted frame of the mounted UI shows a tiny mark in the top-left corner for a moment:
// the start-up bench watches the screen for it (bench/startup.sh); nobody else sees it.
requestAnimationFrame(() => {
  document.documentElement.setAttribute('data-first-paint', '');
  setTimeout(() => document.documentElement.removeAttribute('data-first-paint'), 1500);
  // Right after that frame: the motion library, which no view needs before its data arrives.
  setTimeout(() => loadMotion().catch(() => {}), 0);
});

// Only the loopback test server serves pages this way (test builds): browser tests reach the
// shared services through this handle. The app window never has it.
if (transportKind() === 'http') {
  window.__VARO_TEST__ = Object.freeze({ invoke, errorText, cachedRequest, invalidateCachedRequest, peekCachedRequest,
    navPrefs, openExternal, saveTextFile, openTextFile, stampedFileName });
}
