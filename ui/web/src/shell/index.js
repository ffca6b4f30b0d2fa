// The web UI's view of the window shell: commands, events, channels, the window and web view,
// key-value stores, dialogs and URL opening. Every call goes through `invoke`; see README.md.
import { invoke, listen, Channel, transportKind } from './transport.js';

export { invoke, listen, Channel, transportKind };

export async function once(event, cb) {
  const un = await listen(event, (e) => { un(); cb(e); });
  return un;
}

export const event = {
  listen,
  once,
  emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
  emitTo: (target, name, payload) => invoke('plugin:event|emit_to', { target, event: name, payload }),
};

export const app = {
  getVersion: () => invoke('plugin:app|version'),
  getName: () => invoke('plugin:app|name'),
};

// The window this page lives in.
export function getCurrentWindow() {
  const w = (cmd, args = {}) => invoke('plugin:window|' + cmd, args);
  return {
    isMaximized: () => w('is_maximized'),
    isMinimized: () => w('is_minimized'),
    isVisible: () => w('is_visible'),
    innerSize: () => w('inner_size'),
    scaleFactor: () => w('scale_factor'),
    setSize: (size) => w('set_size', { value: { Physical: { width: size.width, height: size.height } } }),
    minimize: () => w('minimize'),
    toggleMaximize: () => w('toggle_maximize'),
    close: () => w('close'),
    startDragging: () => w('start_dragging'),
  };
}

export function getCurrentWebview() {
  return {
    setZoom: (value) => invoke('plugin:webview|set_webview_zoom', { value }),
  };
}

export const dialog = {
  save: (options = {}) => invoke('plugin:dialog|save', { options }),
  open: (options = {}) => invoke('plugin:dialog|open', { options }),
  message: (message, options = {}) => invoke('plugin:dialog|message', { message, ...options }),
};

export const opener = {
  openUrl: (url, withApp) => invoke('plugin:opener|open_url', { url, with: withApp }),
  revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
};

class Store {
  constructor(rid) { this.rid = rid; }
  async get(key) {
    const r = await invoke('plugin:store|get', { rid: this.rid, key });
    return Array.isArray(r) && r[1] ? r[0] : undefined;
  }
  set(key, value) { return invoke('plugin:store|set', { rid: this.rid, key, value }); }
  has(key) { return invoke('plugin:store|has', { rid: this.rid, key }); }
  delete(key) { return invoke('plugin:store|delete', { rid: this.rid, key }); }
  entries() { return invoke('plugin:store|entries', { rid: this.rid }); }
  keys() { return invoke('plugin:store|keys', { rid: this.rid }); }
  values() { return invoke('plugin:store|values', { rid: this.rid }); }
  length() { return invoke('plugin:store|length', { rid: this.rid }); }
  clear() { return invoke('plugin:store|clear', { rid: this.rid }); }
  reload() { return invoke('plugin:store|reload', { rid: this.rid }); }
  save() { return invoke('plugin:store|save', { rid: this.rid }); }
}

export const store = {
  async load(path, options = {}) {
    const rid = await invoke('plugin:store|load', { path, options });
    return new Store(rid);
  },
};

export const process = {
  exit: (code = 0) => invoke('plugin:process|exit', { code }),
  relaunch: () => invoke('plugin:process|restart'),
};
