// The viewer page's player in a real browser: headless Chromium loads "/viewer-audio.js" as the
// AudioWorklet processor "varo-pcm-player" and as a classic script (the window class), plus the
// page sound module, from a loopback server of this test; the page reports back by POST.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// SIGTERM to the browser's process group, a bounded wait for it to exit, then SIGKILL to the group
// (whatever of it is left) and a second bounded wait.
async function endGroup(child) {
  const exited = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch (e) {
      /* already gone */
    }
  };
  const within = (ms) => Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), ms).unref())]);
  signal('SIGTERM');
  await within(5000);
  signal('SIGKILL');
  await within(5000);
}

const dir = new URL('../../server/page/', import.meta.url);
const scripts = {
  '/viewer-audio.js': readFileSync(new URL('viewer-audio.js', dir)),
  '/viewer-sound.js': readFileSync(new URL('viewer-sound.js', dir)),
};

const page = `<!doctype html><meta charset="utf-8"><body>
<script src="/viewer-audio.js"></script>
<script src="/viewer-sound.js"></script>
<script>
(async () => {
  const out = { windowClass: typeof window.VaroPcmPlayer, soundModule: typeof window.createViewerSound };
  const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  await ctx.audioWorklet.addModule('/viewer-audio.js');
  const node = new AudioWorkletNode(ctx, 'varo-pcm-player', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
  node.connect(ctx.destination);
  const stats = [];
  node.port.onmessage = (e) => stats.push(e.data);
  await ctx.resume();
  for (let i = 0; i < 20; i += 1) {
    const b = new Int16Array(1920).fill(8192);
    node.port.postMessage(b.buffer, [b.buffer]);
  }
  const deadline = performance.now() + 8000;
  while (performance.now() < deadline && !stats.some((s) => s.chunksIn === 20 && s.started)) {
    await new Promise((r) => setTimeout(r, 100));
  }
  out.contextState = ctx.state;
  out.stats = stats.at(-1) || null;
  await fetch('/result', { method: 'POST', body: JSON.stringify(out) });
})().catch((e) => fetch('/result', { method: 'POST', body: JSON.stringify({ error: String(e) }) }));
</script>`;

test('the player runs as the worklet processor and as the window class in Chromium', { skip: !existsSync('/usr/bin/chromium') }, async () => {
  let resolveResult;
  const result = new Promise((r) => {
    resolveResult = r;
  });
  const server = createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/result') {
      let body = '';
      req.on('data', (c) => {
        body += c;
      });
      req.on('end', () => {
        res.end('ok');
        resolveResult(JSON.parse(body));
      });
      return;
    }
    const script = scripts[req.url];
    res.setHeader('Cache-Control', 'no-store');
    if (script) {
      res.setHeader('Content-Type', 'application/javascript; charset=utf-8');
      res.end(script);
    } else {
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end(page);
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const profile = mkdtempSync(join(tmpdir(), 'varo-player-'));
  // The browser's own temporary files (its singleton socket) and the sound client's runtime folder
  // would otherwise land in /tmp and outlive the test.
  const runtime = join(profile, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const browser = spawn(
    '/usr/bin/chromium',
    ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required', `--user-data-dir=${profile}`,
      `http://127.0.0.1:${server.address().port}/`],
    { detached: true, stdio: 'ignore', env: { ...process.env, HOME: profile, TMPDIR: profile, XDG_RUNTIME_DIR: runtime } },
  );
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('no result from the browser in 45 s')), 45000);
  });
  try {
    const r = await Promise.race([result, timeout]);
    assert.equal(r.error, undefined);
    assert.equal(r.windowClass, 'function');
    assert.equal(r.soundModule, 'function');
    assert.equal(r.contextState, 'running');
    assert.ok(r.stats, 'the processor posted its statistics');
    assert.equal(r.stats.type, 'stats');
    assert.equal(r.stats.chunksIn, 20);
    assert.equal(r.stats.started, true);
    assert.equal(r.stats.outChannels, 2);
  } finally {
    clearTimeout(timer);
    // Asked to end first, then killed with all it started: its profile is removed only once none
    // of them can still write there.
    await endGroup(browser);
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
});
