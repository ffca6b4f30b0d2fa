// A Chromium and a Firefox viewer of one running share, at once: each must get picture and sound,
// or, where its browser offers none of the share's video codecs, the page's sentence saying so.
// With VARO_REJOIN=n the Firefox viewer then leaves and joins again n times while the Chromium
// viewer watches throughout. The host process must still run after the viewers have left.
//   node --experimental-websocket app-viewers.mjs <web dir with playwright-core> <invite link> <host pid> <expected codec: H264, VP8 or any>
import { createRequire } from 'node:module';
import path from 'node:path';
import { launchFirefox } from './firefox.mjs';
import { sleep, now, check, until } from './waits.mjs';

const [webDir, url, hostPid, expected] = process.argv.slice(2);
const rejoins = Number(process.env.VARO_REJOIN || 0);
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const hostAlive = () => { try { process.kill(Number(hostPid), 0); return true; } catch { return false; } };

// What a viewer page shows and has received, the same script in either browser.
const READING = `(async () => {
  const s = window.__share;
  let audio = 0;
  if (s.peer) (await s.peer.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && (r.kind || r.mediaType) === 'audio') audio += r.packetsReceived || 0; });
  let colours = 0;
  const video = document.getElementById('video');
  if (video.videoWidth) {
    const c = document.createElement('canvas'); c.width = 64; c.height = 36;
    const g = c.getContext('2d'); g.drawImage(video, 0, 0, 64, 36);
    const d = g.getImageData(0, 0, 64, 36).data; const seen = new Set();
    for (let i = 0; i < d.length; i += 4) seen.add((d[i] >> 4) + ',' + (d[i + 1] >> 4) + ',' + (d[i + 2] >> 4));
    colours = seen.size;
  }
  return JSON.stringify({ frames: s.frames, connected: s.connected, error: s.error, refused: !!s.refused, generation: s.generation,
    recoveries: s.recoveries || 0, audio, chunks: s.audioChunks || 0, colours,
    shown: document.getElementById('overlay').hidden ? '' : document.getElementById('overlayText').textContent,
    codec: s.activeVideoCodec && s.activeVideoCodec.mimeType });
})()`;

const chromeErrors = [];
let browser = null, firefox = null;
// Every wait below is bounded on its own; this bounds the lot, browsers' starts and ends included,
// which beside six other shares and their browsers on a busy machine have taken over two minutes.
const timer = setTimeout(() => { console.log('FAILED: the viewers took too long'); finish(1); }, 240000 + rejoins * 15000);
async function finish(code) {
  clearTimeout(timer);
  if (browser) await browser.close().catch(() => {});
  if (firefox) await firefox.close().catch(() => {});
  process.exit(code);
}

// Picture (frames decoded, rising, the moving test pattern) and sound (RTP audio packets rising).
async function plays(read, who) {
  const first = await until(async () => { const r = await read(); return r.frames > 0 ? r : null; }, 45000, who + ' showing a picture');
  const later = await until(async () => { const r = await read(); return r.frames - first.frames >= 30 && r.audio > first.audio ? r : null; },
    45000, who + ' decoding 30 more frames and more sound');
  console.log(who + ' ' + JSON.stringify(later));
  check(later.colours > 8, `${who} shows the moving test pattern (${later.colours} colours)`);
  check(later.audio > first.audio, `${who} receives sound (${first.audio} → ${later.audio} packets)`);
  return later;
}
// The page's own sentence, for good: no picture and no new attempt.
async function refused(read, who, codec) {
  const r = await until(async () => { const x = await read(); return x.refused ? x : null; }, 45000, who + ' being refused');
  const want = new RegExp('^此浏览器不支持本次共享的视频编码 ' + (codec === 'H264' ? 'H\\.264' : 'VP8') + '（');
  check(want.test(r.shown) && r.frames === 0, `${who} says why it cannot play (${r.shown})`);
  return r;
}

try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'] });
  const page = await (await browser.newContext()).newPage();
  // A failed load is named by its address; the page names its icon, so nothing it loads may fail.
  page.on('console', (m) => {
    if (m.type() === 'error') chromeErrors.push(m.text() + (m.location() && m.location().url ? ` (${m.location().url})` : ''));
  });
  page.on('response', (r) => { if (r.status() >= 400) chromeErrors.push(`${r.status()} ${r.url()}`); });
  page.on('pageerror', (e) => chromeErrors.push(String(e)));
  firefox = await launchFirefox();
  // Both join together.
  await Promise.all([page.goto(url), firefox.navigate(url)]);
  const readChrome = async () => JSON.parse(await page.evaluate(READING));
  const readFirefox = async () => JSON.parse(await firefox.evaluate(READING));

  const chrome = await plays(readChrome, 'Chromium');
  const codec = /h264/i.test(chrome.codec || '') ? 'H264' : /vp8/i.test(chrome.codec || '') ? 'VP8' : chrome.codec;
  check(expected === 'any' ? codec === 'H264' || codec === 'VP8' : codec === expected, `the share sends ${codec} (expected ${expected})`);
  // This Firefox has VP8 and no H.264.
  if (codec === 'VP8') await plays(readFirefox, 'Firefox');
  else await refused(readFirefox, 'Firefox', codec);

  if (rejoins) {
    const before = await readChrome();
    for (let i = 1; i <= rejoins; i++) {
      await firefox.navigate('about:blank');
      await firefox.navigate(url);
      if (codec === 'VP8') await until(async () => (await readFirefox()).frames > 0, 45000, `Firefox showing a picture again (join ${i})`);
      else await refused(readFirefox, `Firefox (join ${i})`, codec);
      check(hostAlive(), `the host lives on after Firefox's join ${i}`);
    }
    const after = await until(async () => { const r = await readChrome(); return r.frames > before.frames + 30 ? r : null; }, 30000,
      'Chromium decoding 30 more frames after the rejoins');
    check(after.connected && after.recoveries === before.recoveries && after.generation === before.generation,
      `Chromium kept playing throughout, on one connection (${before.frames} → ${after.frames} frames, ${after.recoveries} recoveries)`);
  }
  check(chromeErrors.length === 0, `no errors in the Chromium page (${chromeErrors.join(' | ')})`);
  check(firefox.errors.length === 0, `no errors in the Firefox page (${firefox.errors.join(' | ')})`);
  await browser.close(); browser = null;
  await firefox.close(); firefox = null;
  await sleep(2000);
  check(hostAlive(), 'the host is still running after the viewers left');
  await finish(0);
} catch (e) {
  console.log(String(e && e.stack || e));
  await finish(1);
}
