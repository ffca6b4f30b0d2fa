// Viewers of a running share in headless Debian chromium: each check reads the page's own
// readings (window.__share) and the host's status lines.
//   node viewers.mjs <web dir with playwright-core>   (environment: VARO_VIEWER_URL, VARO_SCENARIO, …)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { benchVerdict } from './bench_verdict.mjs';
import { sleep, now, check, until, hostStatus } from './waits.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const url = process.env.VARO_VIEWER_URL;
const scenario = process.env.VARO_SCENARIO || 'basic';
const artifacts = process.env.VARO_ARTIFACTS;
const shareIn = process.env.VARO_SHARE_IN;


// A browser on the CPUs named (taskset's list form), or wherever the system puts it.
async function launchBrowser(cpus) {
  let executablePath = '/usr/bin/chromium';
  if (cpus) {
    executablePath = path.join(process.env.TMPDIR || '/tmp', `chromium-on-${cpus.replace(/[^0-9-]/g, '_')}.sh`);
    fs.writeFileSync(executablePath, `#!/bin/sh\nexec taskset -c ${cpus} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  }
  return chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', ...JSON.parse(process.env.VARO_BROWSER_ARGS || '[]')],
  });
}
// The bench may place its browsers apart (VARO_BENCH_CPUS_MEASURED / _OTHERS): the measured
// viewer in a browser of its own on CPUs the other viewers' browsers do not use.
const browser = await launchBrowser(process.env.VARO_BENCH_CPUS_OTHERS);
const measuredBrowser = process.env.VARO_BENCH_CPUS_MEASURED ? await launchBrowser(process.env.VARO_BENCH_CPUS_MEASURED) : browser;
// Whatever a viewer page reports as an error (its console, an uncaught exception, a request the
// server answered with an error status) fails the run; it is checked before the browsers close.
const pageErrors = [];
async function openViewer(own = browser) {
  const context = await own.newContext();
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location() && m.location().url ? ` (${m.location().url})` : '';
    console.log('[page] ' + m.text() + where);
    pageErrors.push(m.text() + where);
  });
  page.on('pageerror', (e) => pageErrors.push('pageerror: ' + String(e)));
  page.on('response', (r) => { if (r.status() >= 400) pageErrors.push(`${r.status()} ${r.url()}`); });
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

// What the page reports of its sound.
const sound = (page) => page.evaluate(() => ({
  chunks: window.__share.audioChunks || 0, codec: window.__share.audioCodec, seq: window.__share.audioSequence || null,
  stats: window.__share.audioStats || null, avSync: window.__share.avSync || null, track: !!window.__share.audioTrack,
  enabled: !!window.__share.audioEnabled, row: document.getElementById('rowSound').textContent,
}));
// The RTP audio track's own counters (the browser's decoder and jitter buffer).
const trackAudio = (page) => page.evaluate(async () => {
  let a = null;
  if (window.__share.peer) (await window.__share.peer.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && (s.kind || s.mediaType) === 'audio' && !a) a = s; });
  return a ? { packets: a.packetsReceived || 0, concealmentEvents: a.concealmentEvents || 0, bufferMs: window.__share.audioTiming ? window.__share.audioTiming.bufferMs : null } : null;
});
async function turnSoundOn(page, what) {
  await until(async () => (await page.evaluate(() => !document.getElementById('soundBtn').hidden)), 15000, what + ' offers "开启声音"');
  await page.click('#soundBtn');
  return until(async () => { const s = await sound(page); return s.stats && s.stats.started ? s : null; }, 20000, what + "'s player starting");
}
// The strongest frequency of what the page's player outputs, read by an analyser beside its gain.
const measureTone = (page) => page.evaluate(async () => {
  const st = window.__varoSound.state;
  const an = st.audioContext.createAnalyser();
  an.fftSize = 32768;
  an.smoothingTimeConstant = 0;
  st.gainNode.connect(an);
  await new Promise((r) => setTimeout(r, 1500));
  const d = new Float32Array(an.frequencyBinCount);
  an.getFloatFrequencyData(d);
  st.gainNode.disconnect(an);
  let k = 2;
  for (let i = 2; i < d.length - 1; i += 1) if (d[i] > d[k]) k = i;
  const [l, m, r] = [d[k - 1], d[k], d[k + 1]];
  const shift = l - 2 * m + r !== 0 ? (0.5 * (l - r)) / (l - 2 * m + r) : 0;
  return { hz: ((k + shift) * st.audioContext.sampleRate) / an.fftSize, db: m };
});
// The frequency of the blocks the page hands to its player (left channel, about 2 s): the strongest
// frequency between 200 and 800 Hz, as the tone was received, before the player's speed control
// shifts its pitch. Rising zero crossings are counted too, for the log.
const receivedTone = (page) => page.evaluate(async () => {
  const port = window.__varoSound.state.workletNode.port;
  const blocks = [];
  port.postMessage = (m, t) => {
    if (m instanceof ArrayBuffer && blocks.length < 100) blocks.push(new Int16Array(m.slice(0)));
    return MessagePort.prototype.postMessage.call(port, m, t);
  };
  await new Promise((r) => setTimeout(r, 2200));
  delete port.postMessage;
  const x = new Float32Array(blocks.length * 960);
  blocks.forEach((b, n) => { for (let k = 0; k < 960; k += 1) x[n * 960 + k] = b[2 * k] / 32768; });
  let crossings = 0;
  for (let i = 1; i < x.length; i += 1) if (x[i - 1] < 0 && x[i] >= 0) crossings += 1;
  let best = 0, hz = null;
  for (let f = 200; f <= 800; f += 0.5) {
    const w = (2 * Math.PI * f) / 48000;
    let re = 0, im = 0;
    for (let i = 0; i < x.length; i += 1) { re += x[i] * Math.cos(w * i); im -= x[i] * Math.sin(w * i); }
    const p = re * re + im * im;
    if (p > best) { best = p; hz = f; }
  }
  return { blocks: blocks.length, hz, crossingHz: (crossings * 48000) / Math.max(1, x.length) };
});
// Holds back the host's packets to one viewer address and port: a slow link that still passes a trickle.
function throttleTo(port) {
  const tc = (...args) => execFileSync('tc', ['-n', process.env.VARO_HOST_NS, ...args]);
  const dev = process.env.VARO_HOST_DEV;
  tc('qdisc', 'add', 'dev', dev, 'root', 'handle', '1:', 'htb', 'default', '10');
  tc('class', 'add', 'dev', dev, 'parent', '1:', 'classid', '1:10', 'htb', 'rate', '10gbit');
  tc('class', 'add', 'dev', dev, 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '96kbit', 'ceil', '96kbit');
  tc('qdisc', 'add', 'dev', dev, 'parent', '1:20', 'handle', '20:', 'pfifo', 'limit', '8');
  tc('filter', 'add', 'dev', dev, 'parent', '1:', 'protocol', 'ip', 'u32', 'match', 'ip', 'dst', process.env.VARO_VIEWER_IP + '/32',
    'match', 'ip', 'dport', String(port), '0xffff', 'flowid', '1:20');
}
const localPort = (page) => page.evaluate(async () => {
  const r = await window.__share.peer.getStats();
  let pair = null;
  r.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = r.get(s.selectedCandidatePairId); });
  if (!pair) r.forEach((s) => { if (!pair && s.type === 'candidate-pair' && s.state === 'succeeded' && s.nominated) pair = s; });
  return pair ? (r.get(pair.localCandidateId) || {}).port : null;
});
const holes = (s) => s.stats.underruns + s.stats.rebuffers;

const timer = setTimeout(() => { console.log('FAILED: scenario took too long'); process.exit(1); },
  150000 + (scenario === 'bench' ? Number(process.env.VARO_BENCH_SECONDS || 10) * 1000 : 0) + (scenario === 'idle' ? 450000 : 0));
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
    // The frames the host sent meanwhile, from its own send log (one line a frame: RTP timestamp,
    // wall-clock ms). A loaded machine captures fewer than 30 a second, so the stream is judged
    // by count, not by rate: at least 160 distinct frames sent, and what was sent must all play.
    const sentSince = (from, to) => {
      const sentAt = new Map();
      for (const line of fs.readFileSync(process.env.VARO_SEND_LOG, 'utf8').split('\n')) {
        const [ts, ms] = line.split(' ');
        if (ts && !sentAt.has(ts)) sentAt.set(ts, Number(ms));
      }
      return [...sentAt.values()].filter((ms) => ms >= from && ms <= to).length;
    };
    const w0 = Date.now(), start = await reading(v.page);
    // The page is read a second after the last counted frame left, so frames still in flight
    // are not counted against it.
    let w1;
    await until(() => { w1 = Date.now() - 1000; return sentSince(w0, w1) >= 160; }, 60000, 'a steady stream: 160 frames sent');
    const end = await reading(v.page);
    const sent = sentSince(w0, w1);
    const decoded = end.frames - start.frames;
    console.log(JSON.stringify({ start, end, sent }));
    check(decoded >= sent * 0.95 - 10, `the frames sent are decoded (${decoded} of ${sent})`);
    check(end.lost === 0, `packets lost 0 (${end.lost})`);
    check(end.width > 0, 'the video has a size');
    // What the host's sender reports say it sent of the video must be what arrived (nothing is
    // lost here): read as soon as a new report is in, so few packets can have come after it.
    const report = await v.page.evaluate(async () => {
      const read = async () => {
        let out = null, inbound = null;
        (await window.__share.peer.getStats()).forEach((s) => {
          if (s.type === 'remote-outbound-rtp' && s.kind === 'video') out = s;
          if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
        });
        return { reports: out ? out.reportsSent : 0, sent: out ? out.packetsSent : 0, received: inbound ? inbound.packetsReceived : 0 };
      };
      const first = await read();
      for (let i = 0; i < 300; i++) {
        const r = await read();
        if (r.reports > first.reports) return r;
        await new Promise((done) => setTimeout(done, 50));
      }
      return null;
    });
    check(report !== null, 'a new sender report of the video arrived');
    if (report)
      check(report.sent <= report.received + 20 && report.sent >= report.received * 0.9 - 50,
        `the sender report counts the video sent (${report.sent} sent, ${report.received} received)`);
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
    // The wall clock running away (time sync, a resumed machine: here 10 s more every 10 ms for
    // 3 s) is no stalled picture: the stream goes on without a reconnect.
    const calm = await reading(v.page);
    await v.page.evaluate(() => new Promise((done) => {
      const real = Date.now; let skew = 0;
      Date.now = () => real() + skew;
      const t = setInterval(() => { skew += 10000; }, 10);
      setTimeout(() => { clearInterval(t); done(); }, 3000);
    }));
    // Judged by frames, not by time: 30 more once the clock stopped running away.
    const skewedState = () => v.page.evaluate(() => ({ frames: window.__share.frames, recoveries: window.__share.recoveries || 0,
      connected: window.__share.connected }));
    let skewed = await skewedState();
    await until(async () => { skewed = await skewedState(); return skewed.frames > calm.frames + 30; }, 30000,
      '30 frames after the wall clock ran away').catch(() => {});
    check(skewed.recoveries === 0 && skewed.connected && skewed.frames > calm.frames + 30,
      `a wall clock set forward leaves the stream alone (${JSON.stringify(skewed)})`);
  } else if (scenario === 'lan-ended') {
    // A LAN share whose public link failed (nothing outside reaches here): the page opened at the
    // host's LAN address offers at once, without waiting for public STUN servers it cannot reach.
    const v = await openViewer();
    await waitForPicture(v.page, 'the viewer');
    const joined = await v.page.evaluate(() => ({ local: window.__share.localNetwork, ice: window.__share.iceServers,
      offerMs: window.__share.offerSentMs, srflx: window.__share.candidates.srflx }));
    const status = await hostStatus();
    console.log(JSON.stringify({ joined, publicState: status.publicState }));
    check(status.publicState !== 'ready', `the share has no public link (${status.publicState})`);
    check(joined.local === true && joined.ice === 0 && joined.srflx === 0,
      `the LAN page asked no STUN server (${JSON.stringify(joined)}; offer sent ${joined.offerMs} ms after the page began)`);
    // The host stops: the page says the share has ended and tries nothing more.
    fs.appendFileSync(shareIn, 'stop\n');
    const shown = () => v.page.evaluate(() => ({ title: document.getElementById('overlayTitle').textContent,
      text: document.getElementById('overlayText').textContent, overlay: !document.getElementById('overlay').hidden,
      reconnect: !document.getElementById('overlayReconnect').hidden || !document.getElementById('drawerReconnect').hidden,
      label: document.getElementById('connLabel').textContent, generation: window.__share.generation,
      connected: window.__share.connected }));
    const ended = await until(async () => { const r = await shown(); return r.title === '共享已结束' ? r : null; }, 20000,
      'the page saying the share has ended');
    check(ended.overlay && ended.text === '主播已结束共享。' && !ended.reconnect && ended.label === '共享已结束' && !ended.connected,
      `the page says the share has ended, with no reconnect (${JSON.stringify(ended)})`);
    await sleep(5000);
    const later = await shown();
    check(later.title === '共享已结束' && later.generation === ended.generation, `and stays so, trying nothing (${JSON.stringify(later)})`);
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
    // What was already on its way is decoded first; a loaded machine takes longer over that.
    let settled = (await reading(b.page)).frames, since = now();
    await until(async () => {
      const frames = (await reading(b.page)).frames;
      if (frames !== settled) [settled, since] = [frames, now()];
      return now() - since >= 1000;
    }, 15000, 'the hidden viewer to finish what was on its way (a second without a frame)');
    // The hidden one is watched for at least 3 s and until the other has decoded 60 more pictures,
    // however long a loaded machine takes over them.
    const hb0 = await reading(b.page), ha0 = await reading(a.page);
    await sleep(3000);
    await until(async () => (await reading(a.page)).frames - ha0.frames >= 60, 30000, 'the other viewer to decode 60 more frames')
      .catch(() => null);
    const hb1 = await reading(b.page), ha1 = await reading(a.page);
    check(hb1.frames - hb0.frames <= 2, `the hidden viewer receives no frames (${hb1.frames - hb0.frames})`);
    check(ha1.frames - ha0.frames >= 60, `the other keeps playing (${ha1.frames - ha0.frames})`);
    const back = now();
    await setHidden(b.page, false);
    await until(async () => (await reading(b.page)).frames > hb1.frames + 5, 4000, 'frames after returning to visible');
    check(now() - back < 4000, `visible again plays within ${now() - back} ms (a key frame at once)`);

    // Closing a browser removes its viewer within the upkeep time: the connection notices the
    // silence within seconds, the viewer stays 30 s disconnected, and the upkeep looks every 5 s
    // (seen here: 38 to 40 s in all).
    const closedAt = now();
    await b.context.close();
    const left = await until(async () => { const s = await hostStatus(); return s.viewers === 1 ? s : null; }, 60000, 'the closed viewer leaves');
    check(left.viewers === 1, `the closed viewer was removed (after ${now() - closedAt} ms)`);
    const a2 = await reading(a.page);
    await until(async () => (await reading(a.page)).frames > a2.frames + 30, 30000, 'the remaining viewer to decode 30 more frames')
      .catch(() => null);
    check((await reading(a.page)).frames > a2.frames + 30, 'the remaining viewer keeps playing');
  } else if (scenario === 'bench') {
    // Latency from the first viewer's presented frames, CPU of the host process over a window.
    const n = Number(process.env.VARO_BENCH_VIEWERS || 1);
    const viewers = [];
    for (let i = 0; i < n; i++) viewers.push(await openViewer(i === 0 ? measuredBrowser : browser));
    for (const v of viewers) await waitForPicture(v.page, 'every viewer');
    const withSound = !!process.env.VARO_BENCH_SOUND;
    const seconds = Number(process.env.VARO_BENCH_SECONDS || 10);
    if (withSound) for (const [i, v] of viewers.entries()) await turnSoundOn(v.page, 'viewer ' + (i + 1));
    await sleep(2000);
    // With the counter source, each presented frame's counter is read from the frame itself
    // (16 squares of 16 px at x = 8 + 20·bit, y = 8 on the host's screen, white for a set bit).
    const glassStamps = process.env.VARO_GLASS_STAMPS;
    const screenWidth = Number((process.env.VARO_SCREEN || '1280x720').split('x')[0]);
    await viewers[0].page.evaluate(({ glass, screenWidth }) => {
      const video = document.getElementById('video');
      window.__benchFrames = [];
      window.__glassFrames = [];
      const canvas = document.createElement('canvas');
      canvas.width = 340; canvas.height = 32;
      const g = canvas.getContext('2d', { willReadFrequently: true });
      const cb = (now, meta) => {
        const presented = performance.timeOrigin + meta.presentationTime;
        if (meta.rtpTimestamp !== undefined)
          window.__benchFrames.push([meta.rtpTimestamp, presented, meta.receiveTime !== undefined ? performance.timeOrigin + meta.receiveTime : null]);
        if (glass && video.videoWidth) {
          const k = video.videoWidth / screenWidth;
          g.drawImage(video, 0, 0, 340 * k, 32 * k, 0, 0, 340, 32);
          const d = g.getImageData(0, 0, 340, 32).data;
          let counter = 0;
          for (let bit = 0; bit < 16; bit++) if (d[(16 * 340 + 16 + 20 * bit) * 4] >= 128) counter |= 1 << bit;
          window.__glassFrames.push([counter, presented]);
        }
        video.requestVideoFrameCallback(cb);
      };
      video.requestVideoFrameCallback(cb);
    }, { glass: !!glassStamps, screenWidth });
    const statOf = (pid) => { try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' '); } catch { return null; } };
    const ticksOf = (f) => (f ? Number(f[11]) + Number(f[12]) : 0);
    const ticks = () => ticksOf(statOf(process.env.VARO_SHARE_PID));
    // The host's whole process tree (the share and its capture helper and encoders): the CPU of
    // every live descendant, plus what its reaped children already spent.
    const treeTicks = () => {
      const parent = new Map();
      for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        const f = statOf(name);
        if (f) parent.set(name, { ppid: f[1], ticks: ticksOf(f) + Number(f[13]) + Number(f[14]) });
      }
      let total = 0;
      const todo = [String(process.env.VARO_SHARE_PID)];
      while (todo.length) {
        const pid = todo.pop();
        total += parent.get(pid)?.ticks || 0;
        for (const [child, p] of parent) if (p.ppid === pid) todo.push(child);
      }
      return total;
    };
    const before = await Promise.all(viewers.map((v) => reading(v.page)));
    const soundBefore = withSound ? await Promise.all(viewers.map((v) => sound(v.page))) : [];
    const trackBefore = withSound ? await Promise.all(viewers.map((v) => trackAudio(v.page))) : [];
    // The host's own count of video packets written to viewers, so a packet's cost can be set
    // beside the floor of protecting and sending one.
    const packets0 = (await hostStatus()).publisher.videoPacketsSent;
    const t0 = ticks(), tree0 = treeTicks(), w0 = Date.now();
    // Once a second, with sound: each viewer's A/V offset as its page player reports it, and the
    // same offset of the browser's own RTP audio track (its jitter buffer and output latency
    // against the picture's receive-to-decode delay and the compositor).
    const pageSync = [], trackSync = [];
    while (Date.now() - w0 < seconds * 1000) {
      await sleep(1000);
      if (!withSound) continue;
      for (const v of viewers) {
        const r = await v.page.evaluate(() => {
          const sync = window.__share.avSync, at = window.__share.audioTiming, vt = window.__share.videoTiming;
          const ctx = window.__varoSound.state.audioContext;
          const out = ctx ? ((ctx.outputLatency || 0) + (ctx.baseLatency || 0)) * 1000 : 0;
          return { page: sync && Number.isFinite(sync.avSyncErrorMs) ? sync.avSyncErrorMs : null,
            track: at && vt && Number.isFinite(at.bufferMs) && Number.isFinite(vt.processingMs) ? at.bufferMs + out - (vt.processingMs + 8) : null };
        });
        if (r.page !== null) pageSync.push(Math.abs(r.page));
        if (r.track !== null) trackSync.push(Math.abs(r.track));
      }
    }
    const t1 = ticks(), tree1 = treeTicks(), w1 = Date.now();
    const packets = (await hostStatus()).publisher.videoPacketsSent - packets0;
    const after = await Promise.all(viewers.map((v) => reading(v.page)));
    let soundFigures = {};
    if (withSound) {
      const soundAfter = await Promise.all(viewers.map((v) => sound(v.page)));
      const trackAfter = await Promise.all(viewers.map((v) => trackAudio(v.page)));
      const secs = (w1 - w0) / 1000;
      const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
      const soundOk = soundAfter.every((s, i) => s.stats && s.stats.started && (s.chunks - soundBefore[i].chunks) / secs >= 40) &&
        trackAfter.every((t, i) => t && trackBefore[i] && t.packets > trackBefore[i].packets) &&
        pageSync.length >= viewers.length * seconds / 2 && trackSync.length >= viewers.length * seconds / 2;
      soundFigures = { soundOk,
        pageUnderruns: soundAfter.reduce((n, s, i) => n + s.stats.underruns - soundBefore[i].stats.underruns, 0),
        pageRebuffers: soundAfter.reduce((n, s, i) => n + s.stats.rebuffers - soundBefore[i].stats.rebuffers, 0),
        trackConcealments: trackAfter.reduce((n, t, i) => n + (t ? t.concealmentEvents - trackBefore[i].concealmentEvents : 0), 0),
        pageSyncMeanMs: pageSync.length ? mean(pageSync) : null, pageSyncMaxMs: pageSync.length ? Math.max(...pageSync) : null,
        trackSyncMeanMs: trackSync.length ? mean(trackSync) : null, trackSyncMaxMs: trackSync.length ? Math.max(...trackSync) : null };
    }
    const frames = await viewers[0].page.evaluate(() => window.__benchFrames);
    const sends = new Map();
    for (const line of fs.readFileSync(process.env.VARO_SEND_LOG, 'utf8').split('\n')) {
      const [ts, ms] = line.split(' ');
      if (ts && !sends.has(Number(ts))) sends.set(Number(ts), Number(ms));
    }
    const lat = frames.filter(([ts]) => sends.has(ts)).map(([ts, at]) => at - sends.get(ts)).sort((a, b) => a - b);
    // Glass to glass: from the moment a picture was complete on the host's screen to the moment
    // the viewer presented it. The source stamps CLOCK_MONOTONIC, the page the wall clock; Node's
    // hrtime is the same monotonic clock, so one offset maps the one onto the other.
    let glass = [];
    if (glassStamps) {
      const offsets = [];
      for (let i = 0; i < 9; i++) offsets.push(Date.now() - Number(process.hrtime.bigint()) / 1e6);
      offsets.sort((a, b) => a - b);
      const offset = offsets[4];
      const raw = fs.readFileSync(glassStamps);
      const drawnAt = new Map();
      for (let at = 0; at + 16 <= raw.length; at += 16)
        drawnAt.set(Number(raw.readBigUInt64LE(at) & 0xffffn), Number(raw.readBigUInt64LE(at + 8)) / 1e6 + offset);
      const shown = await viewers[0].page.evaluate(() => window.__glassFrames);
      glass = shown.filter(([c]) => drawnAt.has(c)).map(([c, at]) => at - drawnAt.get(c)).filter((ms) => ms > 0).sort((a, b) => a - b);
    }
    const gq = (p) => glass[Math.min(glass.length - 1, Math.floor(p * glass.length))];
    // One frame's way, stage by stage, from the host's send log (a line per frame and viewer:
    // RTP timestamp, first packet ms, viewer, last packet ms, then the stages in µs) over the
    // measured window, with the viewer's own receive and present moments of the first viewer.
    const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))] : null);
    const both = (xs) => [pct(xs, 0.5), pct(xs, 0.95)];
    const stageNames = ['captureToRead', 'readToPacer', 'pacerQueue', 'pacerToFirstPacket', 'firstToLastPacket'];
    const stageUs = stageNames.map(() => []);
    const byTs = new Map();
    for (const line of fs.readFileSync(process.env.VARO_SEND_LOG, 'utf8').split('\n')) {
      const f = line.split(' ');
      if (f.length < 9) continue;
      const first = Number(f[1]);
      if (first < w0 || first > w1) continue;
      for (let i = 0; i < stageNames.length; i++) if (Number(f[4 + i]) >= 0) stageUs[i].push(Number(f[4 + i]) / 1000);
      const ts = Number(f[0]);
      if (!byTs.has(ts)) byTs.set(ts, []);
      byTs.get(ts).push({ viewer: Number(f[2]), first, last: Number(f[3]), age: Number(f[4]) >= 0 ? (Number(f[4]) + Number(f[5]) + Number(f[6]) + Number(f[7])) / 1000 : null });
    }
    const stages = Object.fromEntries(stageNames.map((name, i) => [name, both(stageUs[i])]));
    const toReceive = [], toPresent = [];
    for (const [ts, presented, received] of frames) {
      const lines = byTs.get(ts);
      if (!lines || received === null) continue;
      const mine = lines.reduce((a, b) => (b.viewer < a.viewer ? b : a));
      toReceive.push(received - mine.last);
      toPresent.push(presented - received);
    }
    stages.lastPacketToReceived = both(toReceive);
    stages.receivedToPresented = both(toPresent);
    const spread = [...byTs.values()].filter((l) => l.length === n).map((l) => Math.max(...l.map((x) => x.first)) - Math.min(...l.map((x) => x.first)));
    const ages = [...byTs.values()].flat().map((x) => x.age).filter((a) => a !== null);
    const oldestSent = ages.length ? Math.max(...ages) : null;
    const decoded = after.map((a, i) => a.frames - before[i].frames);
    const verdict = benchVerdict({ fps: Number(process.env.VARO_FPS || 30), seconds: (w1 - w0) / 1000, decoded,
      lost: after.map((a) => a.lost), latSamples: lat.length, glassSamples: glass.length, glassWanted: !!glassStamps,
      soundOk: withSound ? soundFigures.soundOk : undefined });
    const ok = verdict.ok;
    if (!ok) console.log('the run measured nothing: ' + verdict.why.join('; '));
    const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
    console.log('BENCH ' + JSON.stringify({ ok, viewers: n, samples: lat.length, median: ok ? q(0.5) : null, p95: ok ? q(0.95) : null,
      cpu: ok ? (t1 - t0) / 100 / ((w1 - w0) / 1000) * 100 : null, cpuSeconds: ok ? (t1 - t0) / 100 : null,
      treeCpu: ok ? (tree1 - tree0) / 100 / ((w1 - w0) / 1000) * 100 : null, packets, decoded, decodeFps: verdict.decodeFps, why: verdict.why,
      stages: ok ? stages : null, viewerSpread: ok && n > 1 ? both(spread) : null, oldestSentMs: ok ? oldestSent : null,
      glassSamples: glass.length, glassMedian: ok && glassStamps ? gq(0.5) : null, glassP95: ok && glassStamps ? gq(0.95) : null, ...(ok ? soundFigures : { soundOk: soundFigures.soundOk }) }));
    check(ok, 'the run measured every viewer at the source rate without loss');
  } else if (scenario === 'sound') {
    // A share with sound: Opus blocks on the data channel, about 50 a second, none played twice,
    // and the page's player puts out the host's 440 Hz tone.
    const v = await openViewer();
    await waitForPicture(v.page, 'the viewer');
    await until(async () => (await sound(v.page)).chunks > 0, 15000, 'sound blocks on the data channel');
    check((await sound(v.page)).codec === 'opus', 'the page asked for and decodes Opus');
    await turnSoundOn(v.page, 'the viewer');
    check(await v.page.evaluate(() => !document.getElementById('soundControls').hidden && document.getElementById('soundBtn').hidden),
      'the mute button and volume slider replace "开启声音"');
    const a = await sound(v.page);
    const t0 = now();
    await sleep(5000);
    const b = await sound(v.page);
    const perSecond = (b.chunks - a.chunks) / ((now() - t0) / 1000);
    console.log(JSON.stringify({ a, b }));
    check(perSecond >= 40 && perSecond <= 60, `about 50 sound blocks a second (${perSecond.toFixed(1)})`);
    check(b.seq && b.seq.重复 === 0 && b.seq.过期 === 0, `no sequence number played twice (${JSON.stringify(b.seq)})`);
    check(b.stats.chunksIn > a.stats.chunksIn, `the player takes the blocks (${b.stats.chunksIn})`);
    check(b.track, 'the Opus track arrived as well');
    check(/自研解码/.test(b.row), `the sound row names the page's own decoding (${b.row})`);
    const received = await receivedTone(v.page);
    check(received.blocks >= 80 && Math.abs(received.hz - 440) <= 440 * 0.02,
      `the received tone measures ${received.hz} Hz over ${received.blocks} blocks (440 Hz ± 2 %; zero crossings ${received.crossingHz.toFixed(1)} Hz)`);
    // The player's speed control (up to ± 6 %) moves the pitch it puts out while it fills or drains.
    const tone = await measureTone(v.page);
    check(Math.abs(tone.hz - 440) <= 440 * 0.08, `the player puts out the tone: ${tone.hz.toFixed(1)} Hz`);
    check(tone.db > -60, `the tone is audible (${tone.db.toFixed(1)} dB)`);
    // The statistics poll's video delay becomes the player's sync target (what was last sent to it;
    // a target below 0, where the sound's output latency exceeds the picture's delay, plays as 0).
    const synced = await until(() => v.page.evaluate(() => {
      const st = window.__share.audioStats, sync = window.__share.avSync, sent = window.__varoSound.state.lastSentSyncTargetMs;
      return st && sync && sent !== null && st.sync === Math.max(0, sent) && Number.isFinite(sync.avSyncErrorMs)
        ? { sync, player: st.sync } : null;
    }), 10000, 'the player taking the sync target from the statistics poll');
    check(Math.abs(synced.player - synced.sync.targetMs) < 20,
      `the player follows the picture's delay (target ${synced.sync.targetMs} ms, player ${synced.player} ms, offset ${synced.sync.avSyncErrorMs} ms)`);
    // The slider at 0 silences the page's own output; the value shows it.
    const muted = await v.page.evaluate(() => {
      const s = document.getElementById('volumeSlider');
      s.value = '0';
      s.dispatchEvent(new Event('input'));
      return { gain: window.__varoSound.state.gainNode.gain.value, shown: document.getElementById('volumeValue').textContent,
        label: document.getElementById('muteBtn').getAttribute('aria-label'), videoMuted: document.getElementById('video').muted };
    });
    check(muted.gain === 0 && muted.shown === '0' && muted.label === '取消静音' && muted.videoMuted, `volume 0 silences the output (${JSON.stringify(muted)})`);
    const status = await hostStatus();
    check(status.audioEnabled === true && status.audioViewers === 1 && status.publisher.audioDcSent > 0 && status.publisher.audioPacketsWritten > 0,
      `the host sends sound on the data channel and the track (${status.publisher.audioDcSent}, ${status.publisher.audioPacketsWritten})`);
    check(typeof status.message !== 'string', 'the host reports no sound failure');
  } else if (scenario === 'sound-track') {
    // The host sends no data-channel sound: the page plays the Opus track through the browser.
    const v = await openViewer();
    await waitForPicture(v.page, 'the viewer');
    const first = await until(async () => { const t = await trackAudio(v.page); return t && t.packets > 0 ? t : null; }, 15000, 'RTP audio packets');
    await sleep(3000);
    const later = await trackAudio(v.page);
    check(later.packets > first.packets, `RTP audio packets keep arriving (${first.packets} → ${later.packets})`);
    check((await sound(v.page)).chunks === 0, 'nothing arrives on the data channel');
    // The host's sender reports on the sound's source, which the browser's lip sync reads, go on
    // while the host sends the sound itself, and count what it sent: over two reports, close to
    // the 50 packets a second of the sender's own clock (the stack alone sees a few a second).
    const reports = () => v.page.evaluate(async () => {
      let r = null;
      (await window.__share.peer.getStats()).forEach((s) => {
        if (s.type === 'remote-outbound-rtp' && (s.kind || s.mediaType) === 'audio' && !r) r = s;
      });
      return r ? { reports: r.reportsSent || 0, sent: r.packetsSent || 0, at: r.remoteTimestamp || 0 } : null;
    });
    const r0 = await until(async () => { const r = await reports(); return r && r.reports > 0 ? r : null; }, 20000, "the host's sender reports on the sound");
    const r1 = await until(async () => { const r = await reports(); return r && r.reports >= r0.reports + 2 ? r : null; }, 30000, 'two more sender reports on the sound');
    const rate = (r1.sent - r0.sent) / ((r1.at - r0.at) / 1000);
    check(rate >= 25 && rate <= 100, `the sender reports count the sound sent (${r1.sent - r0.sent} packets over ${r1.at - r0.at} ms of the host's clock)`);
    await until(async () => (await v.page.evaluate(() => !document.getElementById('soundBtn').hidden)), 15000, '"开启声音" on the track');
    await v.page.click('#soundBtn');
    const on = await until(async () => { const s = await sound(v.page); return s.enabled ? s : null; }, 10000, 'sound on');
    check(/浏览器解码/.test(on.row), `the sound row names the browser's decoding (${on.row})`);
    check(await v.page.evaluate(() => !document.getElementById('video').muted), 'the video element plays the sound');
    const status = await hostStatus();
    check(status.publisher.audioDcSent === 0 && status.publisher.audioPacketsWritten > 0, `the host writes only the track (${status.publisher.audioPacketsWritten})`);
  } else if (scenario === 'sound-stall') {
    // One viewer's link slows to a trickle: the other viewer's sound keeps its pace and its holes.
    const a = await openViewer();
    const b = await openViewer();
    await waitForPicture(a.page, 'viewer A');
    await waitForPicture(b.page, 'viewer B');
    await turnSoundOn(a.page, 'viewer A');
    await turnSoundOn(b.page, 'viewer B');
    await sleep(3000);
    const a0 = await sound(a.page);
    await sleep(8000);
    const a1 = await sound(a.page);
    const port = await localPort(b.page);
    check(Number.isInteger(port), `viewer B's address found (port ${port})`);
    throttleTo(port);
    const b1 = await sound(b.page);
    await sleep(4000);
    const b2 = await sound(b.page); // before B's page could give up on the link and reconnect
    await sleep(4000);
    const a2 = await sound(a.page);
    const status = await hostStatus();
    console.log(JSON.stringify({ a0: a0.stats, a1: a1.stats, a2: a2.stats, b1: b1.stats, b2: b2.stats, publisher: status.publisher }));
    const rateB = (b2.chunks - b1.chunks) / 4;
    check(rateB < 30, `viewer B's sound is held back (${rateB.toFixed(1)} blocks a second)`);
    const rateA = (a2.chunks - a1.chunks) / 8;
    check(rateA >= 40, `viewer A keeps about 50 blocks a second (${rateA.toFixed(1)})`);
    // A host that waited on B would leave A with nothing for seconds; a loaded machine costs A a
    // short hole or two at most, which its player covers.
    const before = holes(a1) - holes(a0), during = holes(a2) - holes(a1);
    const starved = a2.stats.starvedMs - a1.stats.starvedMs;
    check(during <= before + 5 && starved < 1000, `viewer A's sound holes do not rise (${before} before, ${during} during, ${starved} ms silent)`);
    const gapsBefore = a1.seq.缺口 - a0.seq.缺口, gapsDuring = a2.seq.缺口 - a1.seq.缺口;
    check(gapsDuring <= gapsBefore + 5, `viewer A's sequence gaps do not rise (${gapsBefore} before, ${gapsDuring} during)`);
  } else if (scenario === 'idle') {
    // The first friend after an idle pause: five times the share pauses with nobody watching and
    // one viewer then joins. His first connection must show the picture (the page never rebuilds
    // it), and the resumed capture must start from the encoder the share already chose — no new
    // choice and its trial encodes — and need no encoder restart for its first key frame.
    const hostLog = () => fs.readFileSync(process.env.VARO_SHARE_STATUS, 'utf8').split('\n').filter((l) => !l.startsWith('status '));
    const count = (re) => hostLog().filter((l) => re.test(l)).length;
    const choices = /共享编码器选型/, lateKey = /按需关键帧：关键帧已迟到/;
    const atStart = { choices: count(choices), lateKey: count(lateKey) };
    check(atStart.choices === 1, `the share chose its encoder once at its start (${atStart.choices})`);
    const rounds = [];
    for (let round = 1; round <= 5; round += 1) {
      const paused = await until(async () => { const s = await hostStatus(); return s.paused ? s : null; }, 60000,
        `round ${round}: the share pausing with nobody watching`);
      const framesAtPause = paused.selfFramesPushed;
      const v = await openViewer();
      const page = () => v.page.evaluate(() => ({ frames: window.__share.frames, generation: window.__share.generation,
        recoveries: window.__share.recoveries || 0, lastRecovery: window.__share.lastRecovery || null }));
      // Judged by the page's own events: a picture within its first connection, or a rebuild.
      const seen = await until(async () => { const r = await page(); return r.frames > 0 || r.generation > 1 || r.lastRecovery ? r : null; },
        60000, `round ${round}: the viewer's first picture or a rebuild`);
      const status = await hostStatus();
      rounds.push({ round, ...seen, resumed: !status.paused, framesAtPause, keyframes: status.selfKeyframes });
      check(seen.frames > 0 && seen.generation === 1 && seen.recoveries === 0 && !seen.lastRecovery,
        `round ${round}: a picture on the first connection (${JSON.stringify(seen)})`);
      await v.page.close({ runBeforeUnload: true });
      await v.context.close();
    }
    const atEnd = { choices: count(choices), lateKey: count(lateKey) };
    console.log(JSON.stringify({ atStart, atEnd, rounds }));
    check(atEnd.choices === atStart.choices, `the resumes chose no encoder anew (${atEnd.choices - atStart.choices} new choices)`);
    check(atEnd.lateKey === atStart.lateKey, `no resumed encoder was restarted for a late key frame (${atEnd.lateKey - atStart.lateKey})`);
  } else if (scenario === 'loss') {
    const v = await openViewer();
    await waitForPicture(v.page, 'the viewer');
    let last = await reading(v.page);
    let longestStall = 0, stallStart = now();
    const start = last;
    for (let i = 0; i < 40; i++) {
      await sleep(250);
      const r = await reading(v.page);
      if (r.composited > last.composited) stallStart = now();
      longestStall = Math.max(longestStall, now() - stallStart);
      last = r;
    }
    console.log(JSON.stringify({ start, end: last, longestStall }));
    check(last.nack > 0, `NACKs sent and answered (${last.nack})`);
    // Answered from the host's ring, a lost packet arrives late instead of never: without the
    // answers about 2 % of the packets would stay lost.
    const lost = last.lost - start.lost;
    check(lost <= Math.max(3, last.nack / 20), `the packets asked for again arrived (still lost ${lost} after ${last.nack} NACKs)`);
    check(last.frames - start.frames >= 150, `frames decoded keep rising (${last.frames - start.frames})`);
    check(longestStall < 1000, `no freeze over 1 s (${longestStall} ms)`);
  }
  check(pageErrors.length === 0, `no errors in the viewer pages (${pageErrors.join(' | ')})`);
  clearTimeout(timer);
  if (measuredBrowser !== browser) await measuredBrowser.close();
  await browser.close();
} catch (e) {
  console.log(String(e && e.stack || e));
  if (measuredBrowser !== browser) await measuredBrowser.close().catch(() => {});
  await browser.close().catch(() => {});
  process.exit(1);
}
