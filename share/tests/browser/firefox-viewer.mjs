// A viewer in Debian's firefox-esr, headless, driven over WebDriver BiDi (Node's own WebSocket):
// it opens the share and checks that frames keep being decoded without loss.
//   node --experimental-websocket firefox-viewer.mjs   (environment: VARO_VIEWER_URL, VARO_ARTIFACTS)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const url = process.env.VARO_VIEWER_URL;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function check(ok, what) {
  if (!ok) throw new Error('FAILED: ' + what);
  console.log('ok - ' + what);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'varo-ff-'));
fs.writeFileSync(path.join(profile, 'user.js'), [
  'user_pref("media.autoplay.default", 0);',
  'user_pref("media.autoplay.blocking_policy", 0);',
  'user_pref("media.peerconnection.ice.obfuscate_host_addresses", false);',
  'user_pref("browser.shell.checkDefaultBrowser", false);',
  'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
  'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
  'user_pref("app.update.enabled", false);',
  'user_pref("media.gmp-manager.updateEnabled", false);',
].join('\n'));
const port = 30000 + Math.floor(Math.random() * 20000);
const ff = spawn('firefox-esr', ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port', String(port), 'about:blank'],
  { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' } });
let stderr = '';
ff.stderr.on('data', (d) => { stderr += d; });

let socket, nextId = 1;
const pending = new Map();
function send(method, params) {
  const id = nextId++;
  socket.send(JSON.stringify({ id, method, params }));
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}
async function evaluate(context, expression) {
  const r = await send('script.evaluate', { expression, target: { context }, awaitPromise: true, resultOwnership: 'none' });
  if (r.type === 'exception') throw new Error('page: ' + JSON.stringify(r.exceptionDetails && r.exceptionDetails.text));
  return r.result && r.result.value;
}

const timer = setTimeout(() => { console.log('FAILED: firefox viewer took too long'); finish(1); }, 120000);
function finish(code) {
  clearTimeout(timer);
  try { socket && socket.close(); } catch (e) {}
  ff.kill('SIGTERM');
  setTimeout(() => { ff.kill('SIGKILL'); fs.rmSync(profile, { recursive: true, force: true }); process.exit(code); }, 1500);
}

try {
  for (let i = 0; ; i++) {
    if (/WebDriver BiDi listening on/.test(stderr)) break;
    if (i > 300) throw new Error('firefox did not offer WebDriver BiDi: ' + stderr.slice(-400));
    await sleep(200);
  }
  socket = new WebSocket(`ws://127.0.0.1:${port}/session`);
  socket.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.id && pending.has(m.id)) {
      const p = pending.get(m.id); pending.delete(m.id);
      m.type === 'error' ? p.reject(new Error(m.error + ': ' + m.message)) : p.resolve(m.result);
    }
  };
  await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = () => reject(new Error('BiDi socket failed')); });
  await send('session.new', { capabilities: {} });
  const tree = await send('browsingContext.getTree', {});
  const context = tree.contexts[0].context;
  await send('browsingContext.navigate', { context, url, wait: 'complete' });
  const read = async () => JSON.parse(await evaluate(context, `JSON.stringify({ frames: window.__share.frames, lost: window.__share.packetsLost,
    connected: window.__share.connected, error: window.__share.error, codec: window.__share.activeVideoCodec && window.__share.activeVideoCodec.mimeType })`));
  let first = null;
  for (let i = 0; i < 120 && !(first && first.frames > 0); i++) { await sleep(250); first = await read(); }
  check(first.frames > 0, `Firefox shows a picture (${JSON.stringify(first)})`);
  // A hundred more pictures decoded, however long a loaded machine takes over them (bounded).
  let later = first;
  for (let i = 0; i < 240 && later.frames - first.frames < 100; i++) { await sleep(250); later = await read(); }
  console.log(JSON.stringify({ first, later }));
  check(later.frames - first.frames >= 100, `frames decoded keep rising (${later.frames - first.frames})`);
  check(later.lost === 0, `packets lost 0 (${later.lost})`);
  check(/vp8/i.test(later.codec || ''), `VP8 was negotiated (${later.codec})`);
  finish(0);
} catch (e) {
  console.log(String(e && e.stack || e));
  finish(1);
}
