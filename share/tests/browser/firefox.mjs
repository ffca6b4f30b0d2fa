// Debian's firefox-esr, headless, driven over WebDriver BiDi (Node's own WebSocket, so node runs
// with --experimental-websocket): one tab, navigated and read by script, with the page's errors
// (console.error, uncaught ones and loads answered with an error status) collected.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function launchFirefox() {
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
  const exited = new Promise((resolve) => ff.on('exit', resolve));

  let socket = null, nextId = 1;
  const pending = new Map();
  const errors = [];
  const send = (method, params) => {
    const id = nextId++;
    socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  };
  // Ends firefox: SIGTERM, a bounded wait, then SIGKILL; the profile goes with it.
  const close = async () => {
    try { socket && socket.close(); } catch (e) {}
    ff.kill('SIGTERM');
    const t = setTimeout(() => ff.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(t);
    fs.rmSync(profile, { recursive: true, force: true });
  };
  try {
    for (let i = 0; !/WebDriver BiDi listening on/.test(stderr); i++) {
      if (i > 300) throw new Error('firefox did not offer WebDriver BiDi: ' + stderr.slice(-400));
      await sleep(200);
    }
    socket = new WebSocket(`ws://127.0.0.1:${port}/session`);
    socket.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.id && pending.has(m.id)) {
        const p = pending.get(m.id); pending.delete(m.id);
        m.type === 'error' ? p.reject(new Error(m.error + ': ' + m.message)) : p.resolve(m.result);
      } else if (m.method === 'log.entryAdded' && m.params.level === 'error') {
        errors.push(m.params.text);
      } else if (m.method === 'network.responseCompleted' && m.params.response && m.params.response.status >= 400) {
        // Firefox puts a failed load in no console: its answer names it.
        errors.push(`${m.params.response.status} ${m.params.response.url}`);
      }
    };
    await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = () => reject(new Error('BiDi socket failed')); });
    await send('session.new', { capabilities: {} });
    await send('session.subscribe', { events: ['log.entryAdded', 'network.responseCompleted'] });
    const context = (await send('browsingContext.getTree', {})).contexts[0].context;
    return {
      errors,
      navigate: (url) => send('browsingContext.navigate', { context, url, wait: 'complete' }),
      // The value of an expression in the page (promises awaited); JSON-able values only.
      evaluate: async (expression) => {
        const r = await send('script.evaluate', { expression, target: { context }, awaitPromise: true, resultOwnership: 'none' });
        if (r.type === 'exception') throw new Error('page: ' + JSON.stringify(r.exceptionDetails && r.exceptionDetails.text));
        return r.result && r.result.value;
      },
      close,
    };
  } catch (e) {
    await close();
    throw e;
  }
}
