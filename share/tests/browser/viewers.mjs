// Viewers of a running share in headless Debian chromium: each check reads the page's own
// readings (window.__share) and the host's status lines.
//   node viewers.mjs <web dir with playwright-core>   (environment: VARO_VIEWER_URL, VARO_SCENARIO, …)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const url = process.env.VARO_VIEWER_URL;
const scenario = process.env.VARO_SCENARIO || 'basic';
const artifacts = process.env.VARO_ARTIFACTS;
const statusFile = process.env.VARO_SHARE_STATUS;
const shareIn = process.env.VARO_SHARE_IN;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function check(ok, what) {
  if (!ok) throw new Error('FAILED: ' + what);
  console.log('ok - ' + what);
}
async function until(fn, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('FAILED: timed out waiting for ' + what);
    await sleep(250);
  }
}
// The host's status, asked for on its standard input.
async function hostStatus() {
  const before = fs.readFileSync(statusFile, 'utf8').split('\n').filter((l) => l.startsWith('status ')).length;
  fs.appendFileSync(shareIn, 'status\n');
  return until(() => {
    const lines = fs.readFileSync(statusFile, 'utf8').split('\n').filter((l) => l.startsWith('status '));
    return lines.length > before ? JSON.parse(lines[lines.length - 1].slice(7)) : null;
  }, 5000, 'a status line');
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required', ...JSON.parse(process.env.VARO_BROWSER_ARGS || '[]')],
});
async function openViewer() {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') console.log('[page] ' + m.text()); });
  await page.goto(url);
  return { context, page };
}
const reading = (page) => page.evaluate(() => ({
  frames: window.__share.frames, lost: window.__share.packetsLost, nack: window.__share.nackCount,
  connected: window.__share.connected, error: window.__share.error, width: window.__share.videoWidth,
  composited: window.__share.compositedFrames || 0, freezes: window.__share.freezeCount,
  codec: window.__share.activeVideoCodec && window.__share.activeVideoCodec.mimeType,
}));
async function waitForPicture(page, what) {
  await until(async () => (await reading(page)).frames > 0, 30000, what + ' shows a picture');
}
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

const timer = setTimeout(() => { console.log('FAILED: scenario took too long'); process.exit(1); }, 150000);
try {
  if (scenario === 'debug') {
    const v = await openViewer();
    await sleep(10000);
    console.log(await v.page.evaluate(() => JSON.stringify({ cs: window.__share.connectionState, ice: window.__share.iceConnectionState,
      err: window.__share.error, cands: window.__share.candidates, remote: window.__share.peer && window.__share.peer.remoteDescription && window.__share.peer.remoteDescription.sdp,
      local: window.__share.peer && window.__share.peer.localDescription && window.__share.peer.localDescription.sdp }, null, 1)));
  } else if (scenario === 'basic') {
    const v = await openViewer();
    await waitForPicture(v.page, 'the viewer');
    const start = await reading(v.page);
    await sleep(8000);
    const end = await reading(v.page);
    console.log(JSON.stringify({ start, end }));
    check(end.frames - start.frames >= 200, `≥ 200 frames decoded in 8 s (${end.frames - start.frames})`);
    check(end.lost === 0, `packets lost 0 (${end.lost})`);
    check(end.width > 0, 'the video has a size');
    await v.page.screenshot({ path: path.join(artifacts, 'viewer-' + (process.env.VARO_CODEC || 'x') + '.png') });
    const shot = await v.page.evaluate(() => {
      const video = document.getElementById('video');
      const c = document.createElement('canvas'); c.width = 64; c.height = 36;
      const g = c.getContext('2d'); g.drawImage(video, 0, 0, 64, 36);
      const d = g.getImageData(0, 0, 64, 36).data; const seen = new Set();
      for (let i = 0; i < d.length; i += 4) seen.add((d[i] >> 4) + ',' + (d[i + 1] >> 4) + ',' + (d[i + 2] >> 4));
      return seen.size;
    });
    check(shot > 8, `the picture shows the moving test pattern (${shot} colours)`);
  } else if (scenario === 'tunnel') {
    // The page and its signalling come through the tunnel's TLS side; the picture must play.
    const v = await openViewer();
    check(v.page.url().startsWith('https://') && new URL(v.page.url()).host === new URL(url).host,
      `the page came from the public https address (${v.page.url()})`);
    await waitForPicture(v.page, 'the viewer');
    const start = await reading(v.page);
    await until(async () => (await reading(v.page)).frames - start.frames >= 30, 30000, '30 more frames decoded');
    const end = await reading(v.page);
    console.log(JSON.stringify({ start, end }));
    check(end.frames - start.frames >= 30, `frames decoded keep rising (${end.frames - start.frames})`);
    check(end.lost === 0, `packets lost 0 (${end.lost})`);
    check(end.connected && end.width > 0, 'connected, and the video has a size');
  } else if (scenario === 'two') {
    const a = await openViewer();
    const b = await openViewer();
    await waitForPicture(a.page, 'viewer A');
    await waitForPicture(b.page, 'viewer B');
    const seen = await Promise.all([a, b].map((v) => v.page.evaluate(async () => {
      let ssrc = null;
      (await window.__share.peer.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') ssrc = s.ssrc; });
      return { id: window.__share.viewerId, ssrc };
    })));
    check(seen[0].id !== seen[1].id && seen[0].id > 0 && seen[1].id > 0, `distinct viewer ids (${seen[0].id}, ${seen[1].id})`);
    check(seen[0].ssrc && seen[1].ssrc && seen[0].ssrc !== seen[1].ssrc, `distinct SSRCs (${seen[0].ssrc}, ${seen[1].ssrc})`);
    const status = await until(async () => { const s = await hostStatus(); return s.viewers === 2 && s.connectedViewers === 2 ? s : null; },
      10000, 'status with 2 viewers, 2 connected');
    check(status.viewers === 2 && status.connectedViewers === 2, 'status shows 2 viewers, 2 connected');

    // A hidden page stops getting frames while the other goes on.
    await setHidden(b.page, true);
    await sleep(2500);
    const hb0 = await reading(b.page), ha0 = await reading(a.page);
    await sleep(3000);
    const hb1 = await reading(b.page), ha1 = await reading(a.page);
    check(hb1.frames - hb0.frames <= 2, `the hidden viewer receives no frames (${hb1.frames - hb0.frames})`);
    check(ha1.frames - ha0.frames >= 60, `the other keeps playing (${ha1.frames - ha0.frames})`);
    const back = Date.now();
    await setHidden(b.page, false);
    await until(async () => (await reading(b.page)).frames > hb1.frames + 5, 4000, 'frames after returning to visible');
    check(Date.now() - back < 4000, `visible again plays within ${Date.now() - back} ms (a key frame at once)`);

    // Closing a browser removes its viewer within the upkeep time.
    await b.context.close();
    const left = await until(async () => { const s = await hostStatus(); return s.viewers === 1 ? s : null; }, 45000, 'the closed viewer leaves');
    check(left.viewers === 1, 'the closed viewer was removed');
    const a2 = await reading(a.page);
    await sleep(2000);
    check((await reading(a.page)).frames > a2.frames + 30, 'the remaining viewer keeps playing');
  } else if (scenario === 'bench') {
    // Latency from the first viewer's presented frames, CPU of the host process over a window.
    const n = Number(process.env.VARO_BENCH_VIEWERS || 1);
    const viewers = [];
    for (let i = 0; i < n; i++) viewers.push(await openViewer());
    for (const v of viewers) await waitForPicture(v.page, 'every viewer');
    await sleep(2000);
    await viewers[0].page.evaluate(() => {
      const video = document.getElementById('video');
      window.__benchFrames = [];
      const cb = (now, meta) => {
        if (meta.rtpTimestamp !== undefined) window.__benchFrames.push([meta.rtpTimestamp, performance.timeOrigin + meta.presentationTime]);
        video.requestVideoFrameCallback(cb);
      };
      video.requestVideoFrameCallback(cb);
    });
    const ticks = () => { const f = fs.readFileSync(`/proc/${process.env.VARO_SHARE_PID}/stat`, 'utf8').split(') ')[1].split(' '); return Number(f[11]) + Number(f[12]); };
    const before = await Promise.all(viewers.map((v) => reading(v.page)));
    const t0 = ticks(), w0 = Date.now();
    await sleep(10000);
    const t1 = ticks(), w1 = Date.now();
    const after = await Promise.all(viewers.map((v) => reading(v.page)));
    const frames = await viewers[0].page.evaluate(() => window.__benchFrames);
    const sends = new Map();
    for (const line of fs.readFileSync(process.env.VARO_SEND_LOG, 'utf8').split('\n')) {
      const [ts, ms] = line.split(' ');
      if (ts && !sends.has(Number(ts))) sends.set(Number(ts), Number(ms));
    }
    const lat = frames.filter(([ts]) => sends.has(ts)).map(([ts, at]) => at - sends.get(ts)).sort((a, b) => a - b);
    const decoded = after.map((a, i) => a.frames - before[i].frames);
    const ok = lat.length >= 50 && decoded.every((d) => d > 0) && after.every((a) => a.lost === 0);
    const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
    console.log('BENCH ' + JSON.stringify({ ok, viewers: n, samples: lat.length, median: ok ? q(0.5) : null, p95: ok ? q(0.95) : null,
      cpu: ok ? (t1 - t0) / 100 / ((w1 - w0) / 1000) * 100 : null, decoded }));
    check(ok, 'the run measured every viewer without loss');
  } else if (scenario === 'loss') {
    const v = await openViewer();
    await waitForPicture(v.page, 'the viewer');
    let last = await reading(v.page);
    let longestStall = 0, stallStart = Date.now();
    const start = last;
    for (let i = 0; i < 40; i++) {
      await sleep(250);
      const r = await reading(v.page);
      if (r.composited > last.composited) stallStart = Date.now();
      longestStall = Math.max(longestStall, Date.now() - stallStart);
      last = r;
    }
    console.log(JSON.stringify({ start, end: last, longestStall }));
    check(last.nack > 0, `NACKs sent and answered (${last.nack})`);
    check(last.frames - start.frames >= 150, `frames decoded keep rising (${last.frames - start.frames})`);
    check(longestStall < 1000, `no freeze over 1 s (${longestStall} ms)`);
  }
  clearTimeout(timer);
  await browser.close();
} catch (e) {
  console.log(String(e && e.stack || e));
  await browser.close().catch(() => {});
  process.exit(1);
}
