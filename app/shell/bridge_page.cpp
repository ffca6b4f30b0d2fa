/*
 * Builds the two scripts and the reply text that carry a command call between a page and the
 * program, and decides which frames may call. The page script sends a call as a document event;
 * the relay, in its own script world, adds what it knows of the frame and posts it to the message
 * handler. The reply comes back as a second event with the same id, which settles the promise
 * waiting under that id. Both scripts take the event names from the same two constants, so neither
 * may be given names of its own.
 */
#include "app/shell/bridge_page.hpp"

#include <fmt/format.h>

#include "platform/shell.hpp"

namespace varo::app {

std::string bridge_reply_text(const Result<json>& r) {
  json out = r ? json{{"ok", true}, {"value", *r}} : json{{"ok", false}, {"error", r.error()}};
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD; the default handler
  // would throw here, and the call would get no reply text.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The script returns early when window.__VARO__ exists, so a second run in one document keeps its
// pending calls and listeners. Dispatch walks a copy of the listener map because a callback may
// remove itself while the event is delivered, as once does. Bytes become text in slices of 0x8000
// = 32,768, since apply passes each byte as an argument and engines limit how many they take.
std::string bridge_script(const std::string& window_label) {
  static const char* body = R"JS(
  if (window.__VARO__) return;
  // The program's handler lives in a script world of its own, which the page cannot reach: calls
  // go there as events on the document, and its relay names the frame that made them.
  const pending = new Map();
  let nextCall = 1;
  document.addEventListener(REPLY_EVENT, (e) => {
    if (typeof e.detail !== 'string') return;
    const r = JSON.parse(e.detail);
    const settle = pending.get(r.id);
    if (settle) { pending.delete(r.id); settle(r.text); }
  });
  const handler = {
    postMessage(body) {
      return new Promise((resolve) => {
        const id = nextCall++;
        pending.set(id, resolve);
        document.dispatchEvent(new CustomEvent(CALL_EVENT, { detail: JSON.stringify({ id, body }) }));
      });
    },
  };
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) { this.id = nextChannel++; this.onmessage = onmessage || (() => {}); channels.set(this.id, this); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  function bytesMarker(u8) {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return { __bytes_b64__: btoa(s) };
  }
  function encode(v) {
    if (v instanceof ArrayBuffer) return bytesMarker(new Uint8Array(v));
    if (ArrayBuffer.isView(v)) return bytesMarker(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
    if (v instanceof Channel) return v.toJSON();
    if (Array.isArray(v)) return v.map(encode);
    if (v && typeof v === 'object') {
      if (typeof v.toJSON === 'function') return v.toJSON();
      const o = {};
      for (const k of Object.keys(v)) o[k] = encode(v[k]);
      return o;
    }
    return v;
  }
  async function invoke(cmd, args, options) {
    const body = JSON.stringify({ cmd, args: encode(args === undefined ? {} : args), headers: (options && options.headers) || {} });
    const r = JSON.parse(await handler.postMessage(body));
    if (r.ok) return r.value;
    throw r.error;
  }
  async function listen(event, cb) {
    const id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    let m = listeners.get(event);
    if (!m) { m = new Map(); listeners.set(event, m); }
    m.set(id, cb);
    return () => { m.delete(id); invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {}); };
  }
  async function once(event, cb) {
    const un = await listen(event, (e) => { un(); cb(e); });
    return un;
  }
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload });
  const internal = {
    dispatch(event, payload) {
      const m = listeners.get(event);
      if (!m) return;
      for (const [id, cb] of [...m]) { try { cb({ event, id, payload }); } catch (e) { console.error(e); } }
    },
    channel(id, message) { const c = channels.get(id); if (c) c.onmessage(message); },
  };
  Object.defineProperty(window, '__VARO_INTERNAL__', { value: Object.freeze(internal) });
  Object.defineProperty(window, '__VARO__', {
    value: Object.freeze({ invoke, listen, once, emit, emitTo, Channel, windowLabel: LABEL }),
  });
)JS";
  // Only this short wrapper is a format string, so its braces are doubled; the body goes in as an
  // argument and keeps its braces as written. dump() quotes and escapes the values: the label main
  // becomes "main" in the script.
  return fmt::format("(function () {{\n  const LABEL = {}, CALL_EVENT = {}, REPLY_EVENT = {};{}}})();\n",
                     json(window_label).dump(), json(kBridgeCallEvent).dump(), json(kBridgeReplyEvent).dump(), body);
}

// A call that is not readable JSON text is dropped without an answer. If the handler's promise
// rejects, the relay forms the ok: false reply itself, so the page's promise still settles.
std::string bridge_relay_script() {
  // Runs in every frame, in the program's own script world: what it reads of its frame (origin,
  // place in the page) comes from that world, where no page script can change it.
  static const char* body = R"JS(
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varo;
  if (!handler) return;
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id, text }) }));
  document.addEventListener(CALL_EVENT, (e) => {
    if (typeof e.detail !== 'string') return;
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.body !== 'string') return;
    const frame = { origin: String(self.origin), top: window === window.top, url: String(location.href), body: call.body };
    handler.postMessage(frame).then((text) => answer(call.id, text),
      (err) => answer(call.id, JSON.stringify({ ok: false, error: String(err) })));
  });
)JS";
  return fmt::format("(function () {{\n  const CALL_EVENT = {}, REPLY_EVENT = {};{}}})();\n",
                     json(kBridgeCallEvent).dump(), json(kBridgeReplyEvent).dump(), body);
}

// Origin and address are tested separately because they can disagree: a sandboxed frame may have
// one of the program's addresses and still report the opaque origin "null". A BridgeFrame that was
// never filled in fails too, as top starts out false.
bool frame_may_call(const BridgeFrame& frame) {
  return frame.top && shell::is_app_origin(frame.origin) && shell::is_app_origin(frame.url);
}

}  // namespace varo::app
