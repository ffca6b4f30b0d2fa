// A viewer in Debian's firefox-esr: it opens the share and checks that frames keep being decoded
// without loss, or, for an H.264 share (this Firefox has no H.264 without its OpenH264 plugin),
// that the page says in words why it cannot play and the host lives on.
//   node --experimental-websocket firefox-viewer.mjs   (environment: VARO_VIEWER_URL, VARO_CODEC, VARO_SHARE_PID)
import { launchFirefox } from './firefox.mjs';
import { hostStatus } from './waits.mjs';

const url = process.env.VARO_VIEWER_URL;
const h264 = /^h264/.test(process.env.VARO_CODEC || '');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function check(ok, what) {
  if (!ok) throw new Error('FAILED: ' + what);
  console.log('ok - ' + what);
}
const hostAlive = () => { try { process.kill(Number(process.env.VARO_SHARE_PID), 0); return true; } catch { return false; } };

let ff = null;
// Firefox's own start, on a busy machine, has taken over a minute before the page even asked.
const timer = setTimeout(() => { console.log('FAILED: firefox viewer took too long'); finish(1); }, 180000);
async function finish(code) {
  clearTimeout(timer);
  if (ff) await ff.close().catch(() => {});
  process.exit(code);
}

try {
  ff = await launchFirefox();
  await ff.navigate(url);
  const read = async () => JSON.parse(await ff.evaluate(`JSON.stringify({ frames: window.__share.frames, lost: window.__share.packetsLost,
    connected: window.__share.connected, error: window.__share.error, refused: !!window.__share.refused, generation: window.__share.generation,
    shown: document.getElementById('overlay').hidden ? '' : document.getElementById('overlayText').textContent,
    reconnect: !document.getElementById('overlayReconnect').hidden || !document.getElementById('drawerReconnect').hidden,
    codec: window.__share.activeVideoCodec && window.__share.activeVideoCodec.mimeType })`));
  if (h264) {
    let r = null;
    for (let i = 0; i < 120 && !(r && r.refused); i++) { await sleep(250); r = await read(); }
    console.log(JSON.stringify(r));
    check(r.refused && /^此浏览器不支持本次共享的视频编码 H\.264（它只提供 VP8/.test(r.shown), `the page says why it cannot play (${r.shown})`);
    // Refused for good: no new attempt follows, and the host lives on.
    await sleep(4000);
    const later = await read();
    check(later.generation === r.generation && later.frames === 0, `the page does not try again (${JSON.stringify(later)})`);
    check(hostAlive(), 'the host is still running');
    check(!later.reconnect, 'the page offers no reconnect that could only be refused again');
    // The host learns who was turned away and why, with what it can do.
    const host = await hostStatus();
    const told = (host.viewerRefusals || []).map((r) => `${r.count} 位观众被拒绝：${r.text}`);
    console.log(JSON.stringify({ codec: host.codec, told }));
    check(told.some((t) => /^1 位观众被拒绝：浏览器不支持 H\.264（Firefox 未装 OpenH264）。.*VP8/.test(t)),
      `the host's status names the refusal (${told.join(' | ')})`);
    check(host.codec === 'h264', `the host's status names the codec sent (${host.codec})`);
  } else {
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
  }
  check(ff.errors.length === 0, `no errors in the page (${ff.errors.join(' | ')})`);
  await finish(0);
} catch (e) {
  console.log(String(e && e.stack || e));
  await finish(1);
}
