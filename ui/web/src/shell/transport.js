// How calls reach the program. Inside the app window the shell injects `window.__VARO__` (the
// WebKit message bridge); the loopback test server instead serves the page with a per-run token and
// answers calls over HTTP. Nothing else is ever contacted.

const TOKEN_PARAM = 'varo_token';
const TOKEN_SESSION_KEY = 'varo.test-token';

let httpToken = null;
let channelHandlers = new Map();
let nextChannelId = 1;
const eventListeners = new Map(); // event -> Map(id, cb)
let nextListenerId = 1;
let pollReady = null;

function readTestToken() {
  try {
    const url = new URL(window.location.href);
    const fromUrl = url.searchParams.get(TOKEN_PARAM);
    if (fromUrl) {
      try { window.sessionStorage.setItem(TOKEN_SESSION_KEY, fromUrl); } catch { /* storage off */ }
      return fromUrl;
    }
    return window.sessionStorage.getItem(TOKEN_SESSION_KEY);
  } catch {
    return null;
  }
}

export function bridge() {
  return typeof window !== 'undefined' ? window.__VARO__ || null : null;
}

function httpMode() {
  if (httpToken === null) httpToken = readTestToken() || '';
  return httpToken !== '';
}

export function transportKind() {
  if (bridge()) return 'bridge';
  if (httpMode()) return 'http';
  return 'none';
}

// A channel the program can send messages back on (progress of long commands).
export class Channel {
  constructor(onmessage) {
    this.onmessage = onmessage || (() => {});
    const b = bridge();
    if (b) {
      this.inner = new b.Channel((m) => this.onmessage(m));
      this.id = this.inner.id;
    } else {
      this.id = nextChannelId++;
      channelHandlers.set(this.id, this);
    }
  }
  toJSON() {
    return this.inner ? this.inner.toJSON() : '__CHANNEL__:' + this.id;
  }
}

function encode(v) {
  if (v instanceof Channel) return v.inner || v.toJSON();
  if (v instanceof ArrayBuffer) return Array.from(new Uint8Array(v));
  if (ArrayBuffer.isView(v)) return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
  if (Array.isArray(v)) return v.map(encode);
  if (v && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = encode(v[k]);
    return o;
  }
  return v;
}

async function httpInvoke(cmd, args, options) {
  const body = JSON.stringify({ cmd, args: encode(args), headers: (options && options.headers) || {} });
  let res;
  try {
    // keepalive: a call made while the page goes away still reaches the program.
    res = await fetch('/__varo/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Varo-Token': httpToken },
      body,
      keepalive: !!(options && options.keepalive),
    });
  } catch (e) {
    throw '命令桥不可用：' + String(e);
  }
  const text = await res.text();
  let r;
  try { r = JSON.parse(text); } catch { throw '命令桥答复无效'; }
  if (r && r.ok) return r.value;
  throw r && typeof r.error === 'string' ? r.error : '命令桥答复无效';
}

export async function invoke(cmd, args = {}, options) {
  const b = bridge();
  if (b) return b.invoke(cmd, encodeForBridge(args), options);
  if (httpMode()) return httpInvoke(cmd, args, options);
  throw '命令桥不可用';
}

function encodeForBridge(v) {
  if (v instanceof Channel) return v.inner;
  if (Array.isArray(v)) return v.map(encodeForBridge);
  if (v && typeof v === 'object' && !(v instanceof ArrayBuffer) && !ArrayBuffer.isView(v)) {
    const o = {};
    for (const k of Object.keys(v)) o[k] = encodeForBridge(v[k]);
    return o;
  }
  return v;
}

function dispatchLocal(event, payload) {
  const m = eventListeners.get(event);
  if (!m) return; // nobody listens: the event is dropped
  for (const [id, cb] of [...m]) {
    try { cb({ event, id, payload }); } catch (e) { console.error('[varo-ui] 事件处理失败：', event, e); }
  }
}

// Events count from the moment the page first listens; earlier ones are not replayed.
function startPolling() {
  return new Promise((ready) => {
    (async () => {
      let after = null;
      while (after === null) {
        try {
          const res = await fetch('/__varo/events?after=now', { headers: { 'X-Varo-Token': httpToken } });
          const batch = await res.json();
          if (typeof batch.next === 'number') after = batch.next;
        } catch { /* retry below */ }
        if (after === null) await new Promise((r) => setTimeout(r, 1000));
      }
      ready();
      pollEvents(after);
    })();
  });
}

async function pollEvents(start) {
  let after = start;
  for (;;) {
    try {
      const res = await fetch('/__varo/events?after=' + after, { headers: { 'X-Varo-Token': httpToken } });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const batch = await res.json();
      after = typeof batch.next === 'number' ? batch.next : after;
      for (const item of Array.isArray(batch.events) ? batch.events : []) {
        if (!item || typeof item !== 'object') continue;
        if (typeof item.channel === 'number') {
          const ch = channelHandlers.get(item.channel);
          if (ch) ch.onmessage(item.message);
        } else if (typeof item.event === 'string') {
          dispatchLocal(item.event, item.payload);
        }
      }
    } catch {
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

export async function listen(event, cb) {
  const b = bridge();
  if (b) return b.listen(event, cb);
  if (!httpMode()) throw '命令桥不可用';
  if (!pollReady) pollReady = startPolling();
  await pollReady;
  let m = eventListeners.get(event);
  if (!m) { m = new Map(); eventListeners.set(event, m); }
  const id = nextListenerId++;
  m.set(id, cb);
  return () => { m.delete(id); };
}
