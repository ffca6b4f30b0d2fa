// The viewer page's sound: data-channel frames (classification, duplicates, gaps, stale frames),
// the blocks kept while sound is off, the road choice and its fallback, the synchronisation
// target, the controls and the sound row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const dir = new URL('../../server/page/', import.meta.url);
const player = readFileSync(new URL('viewer-audio.js', dir), 'utf8');
const sound = readFileSync(new URL('viewer-sound.js', dir), 'utf8');

class FakeDecoder {
  constructor(init) {
    this.init = init;
    this.decoded = [];
    FakeDecoder.last = this;
  }
  configure(c) {
    this.config = c;
  }
  decode(chunk) {
    this.decoded.push(chunk);
  }
  close() {}
}

function setup({ href = 'http://host/r/1000?k=x', clock = { now: 0 } } = {}) {
  const win = { location: { href } };
  new Function('window', player)(win);
  new Function('window', sound)(win);
  const rows = [];
  const uiCalls = { enable: [], controls: 0, sync: [] };
  const video = { muted: true, volume: 1 };
  const share = {};
  const page = {
    share,
    video,
    isCurrent: (gen) => gen === current.gen,
    now: () => clock.now,
    location: win.location,
    AudioDecoder: FakeDecoder,
    EncodedAudioChunk: class {
      constructor(c) {
        Object.assign(this, c);
      }
    },
    ui: {
      showEnableButton: (v) => uiCalls.enable.push(v),
      showSoundControls: () => {
        uiCalls.controls += 1;
      },
      setSoundRow: (t) => rows.push(t),
      toast: () => {},
      syncSoundUi: (v) => uiCalls.sync.push(v),
    },
  };
  const current = { gen: 1 };
  const s = win.createViewerSound(page);
  s.beginConnection(1, true);
  return { win, s, share, video, rows, uiCalls, clock, current };
}

const opusFrame = (seq, n = 40) => {
  const b = new Uint8Array(3 + n);
  b[0] = 2;
  b[1] = seq >> 8;
  b[2] = seq & 255;
  return b.buffer;
};

test('frames are told apart by length first, then by the marker', () => {
  const { VaroViewerSound: V } = (() => {
    const w = {};
    new Function('window', sound)(w);
    return w;
  })();
  const pcm = new Uint8Array(3840);
  pcm[0] = 2;
  const cases = [
    [pcm, true, 'pcm'],
    [new Uint8Array(opusFrame(1, 482)), false, null], // 485 bytes, Opus not declared
    [new Uint8Array(opusFrame(1, 482)), true, 'opus'],
    [new Uint8Array([2, 0, 1]), true, null], // marker and sequence only
    [new Uint8Array([1, 0, 1, 9]), true, null],
  ];
  for (const [bytes, declared, want] of cases) assert.equal(V.classifyFrame(bytes, declared), want);
});

test('sequence numbers: duplicates and stale frames are dropped, gaps counted, wrap accepted', () => {
  for (const [seqs, want] of [
    [[7, 7, 9, 8], { 序号: 9, 重复: 1, 缺口: 1, 过期: 1, decoded: 2 }],
    [[65534, 65535, 0, 1], { 序号: 1, 重复: 0, 缺口: 0, 过期: 0, decoded: 4 }],
  ]) {
    const r = setup();
    for (const q of seqs) r.s.onDataChannelMessage(1, opusFrame(q));
    const { decoded, ...counts } = want;
    assert.deepEqual(r.share.audioSequence, counts);
    assert.equal(FakeDecoder.last.decoded.length, decoded);
    assert.equal(FakeDecoder.last.config.codec, 'opus');
    assert.equal(FakeDecoder.last.decoded[0].duration, 20000);
    assert.equal(FakeDecoder.last.decoded[0].data.byteLength, 40);
    assert.equal(r.share.audioCodec, 'opus');
  }
});

test('a retired generation and malformed messages are ignored', () => {
  const r = setup();
  r.s.onDataChannelMessage(0, new ArrayBuffer(3840));
  r.s.onDataChannelMessage(1, 'text');
  r.s.onDataChannelMessage(1, new ArrayBuffer(0));
  assert.equal(r.share.audioChunks, undefined);
  r.s.onDataChannelMessage(1, new ArrayBuffer(10)); // counted, not classified
  assert.equal(r.share.audioChunks, 1);
  assert.equal(r.s.state.dcAudioActive, false);
});

test('sound off: the 8 newest blocks wait, the data channel mutes the video', () => {
  const r = setup();
  for (let i = 0; i < 12; i += 1) {
    const b = new Uint8Array(3840);
    b[0] = i;
    r.s.onDataChannelMessage(1, b.buffer);
  }
  assert.equal(r.s.state.pendingChunks.length, 8);
  assert.equal(new Uint8Array(r.s.state.pendingChunks[0])[0], 4);
  assert.equal(r.uiCalls.enable.at(-1), true);
  assert.equal(r.video.muted, true);
  assert.equal(r.s.updateSoundLabel(), '已到达（未开启）');
});

test('the data-channel road falls back to the track after 3 s without frames, and takes over again', () => {
  const r = setup();
  r.s.onTrack(1, {});
  assert.equal(r.s.updateSoundLabel(), '已到达（浏览器解码，未开启）');
  r.clock.now = 1000;
  r.s.onDataChannelMessage(1, new ArrayBuffer(3840));
  assert.equal(r.s.state.dcAudioActive, true);
  r.clock.now = 3900;
  r.s.tick();
  assert.equal(r.s.state.dcAudioActive, true);
  r.clock.now = 4000;
  r.s.tick();
  assert.equal(r.s.state.dcAudioActive, false);
  r.s.onDataChannelMessage(1, new ArrayBuffer(3840));
  assert.equal(r.s.state.dcAudioActive, true);
});

test('track road: enabling sound unmutes the video with the slider volume; controls follow', async () => {
  const r = setup();
  r.s.onTrack(1, { jitterBufferTarget: null });
  assert.equal(r.share.audioBufferRequest.requestedMs, 120);
  await r.s.enableAudio();
  assert.equal(r.video.muted, false);
  assert.equal(r.video.volume, 0.8);
  assert.equal(r.s.updateSoundLabel(), '已开启（音量 80%·浏览器解码）');
  r.s.setVolume(0);
  assert.equal(r.video.muted, true);
  r.s.toggleMute(); // unmuting at 0 returns to the last audible volume
  assert.equal(r.s.state.volume, 80);
  assert.equal(r.video.muted, false);
  r.s.toggleMute();
  assert.equal(r.s.updateSoundLabel(), '已开启（静音·浏览器解码）');
  assert.deepEqual(
    { silent: r.uiCalls.sync.at(-1).silent, label: r.uiCalls.sync.at(-1).label, tooltip: r.uiCalls.sync.at(-1).tooltip },
    { silent: true, label: '取消静音', tooltip: '取消静音 M' },
  );
  assert.equal(r.s.onKey({ key: 'm', target: { tagName: 'INPUT' } }), false);
  assert.equal(r.s.onKey({ key: 'm', target: { tagName: 'DIV' } }), true);
  assert.equal(r.s.state.muted, false);
});

test('synchronisation target: smoothed, sent only when it moves by 20 ms or more', () => {
  const r = setup();
  const sent = [];
  r.s.state.dcAudioActive = true;
  r.s.state.workletNode = { port: { postMessage: (m) => sent.push(m.ms) } };
  r.s.state.audioContext = { outputLatency: 0.02, baseLatency: 0.005 };
  r.s.state.playerStats = { queued: 10 };
  const a = r.s.onVideoDelay(100); // 100 + 8 + 25 − 25 = 108
  assert.deepEqual(a, { videoLagMs: 108, audioOutLatencyMs: 25, targetMs: 108, avSyncErrorMs: 92 });
  r.s.onVideoDelay(150); // 0.7 × 108 + 0.3 × 158 = 123: moved 15 ms, not sent
  r.s.onVideoDelay(200); // 0.7 × 123 + 0.3 × 208 = 149: sent
  assert.deepEqual(sent, [108, 149]);
  assert.equal(r.s.onVideoDelay(NaN), null);
});

test('the address "?audio=track" forces the track road', () => {
  assert.equal(setup({ href: 'http://h/r/1?audio=track' }).s.forceTrackAudio, true);
  assert.equal(setup({ href: 'http://h/r/1?audio=dc' }).s.forceTrackAudio, false);
  assert.equal(setup({ href: 'not a url' }).s.forceTrackAudio, false);
});

test('script road: the queue gets a 600 ms floor and counts late callbacks', () => {
  const r = setup();
  const q = r.s.scriptQueue;
  assert.equal(q.player.target, 30);
  q.noteCallback(0);
  q.noteCallback(42.7); // on time (42.67 ms per callback)
  q.noteCallback(100); // 14.6 ms late
  assert.equal(q.cbLateCount, 1);
  assert.equal(q.cbLateMaxMs, 15);
});

// The page's own controls, bound by id: the slider, the mute button with its value, the key M,
// the statistics poll's video delay and the audio buffer request.
function pageSetup() {
  const el = () => {
    const e = { hidden: false, textContent: '', title: '', value: '80', attrs: {}, css: {}, on: {} };
    e.setAttribute = (k, v) => (e.attrs[k] = v);
    e.style = { setProperty: (k, v) => (e.css[k] = v) };
    e.addEventListener = (t, fn) => (e.on[t] = fn);
    return e;
  };
  const els = {};
  for (const id of ['video', 'soundBtn', 'soundControls', 'muteBtn', 'volumeSlider', 'volumeValue', 'rowSound']) els[id] = el();
  els.soundControls.hidden = true;
  els.video.muted = true;
  const toasts = [];
  const win = { location: { href: 'https://h/r/1?k=x' }, __share: { audioCodec: 'pcm' }, setInterval: () => 0, document: { getElementById: (id) => els[id] || null } };
  new Function('window', player)(win);
  new Function('window', sound)(win);
  win.__varoSoundSetup({ toast: (t) => toasts.push(t) });
  return { win, els, toasts, sound: win.__varoSound };
}

test('page controls: slider, mute button and M follow the sound; the poll sets the sync target', async () => {
  const p = pageSetup();
  const receiver = { jitterBufferTarget: null };
  p.win.__varoTrackAudio({}, receiver);
  assert.equal(p.els.soundBtn.hidden, false);
  assert.equal(p.win.__varoSoundKey({ key: 'm', target: { tagName: 'BODY' } }), true); // sound arrived: M turns it on
  await Promise.resolve();
  assert.equal(p.els.soundBtn.hidden, true);
  assert.equal(p.els.soundControls.hidden, false);
  assert.equal(p.els.video.muted, false);
  assert.equal(p.win.__share.audioEnabled, true);

  p.els.volumeSlider.value = '35';
  p.els.volumeSlider.on.input();
  assert.equal(p.els.video.volume, 0.35);
  assert.equal(p.els.volumeValue.textContent, '35');
  assert.equal(p.els.volumeSlider.css['--volume'], '35%');
  assert.equal(p.els.rowSound.textContent, '已开启（音量 35%·浏览器解码）');

  p.els.volumeSlider.value = '0';
  p.els.volumeSlider.on.input();
  assert.deepEqual([p.els.muteBtn.attrs['aria-label'], p.els.muteBtn.title, p.els.video.muted], ['取消静音', '取消静音 M', true]);
  p.els.muteBtn.on.click(); // unmuting at 0 returns the slider to the last audible value
  assert.deepEqual([p.els.volumeSlider.value, p.els.volumeValue.textContent, p.els.video.muted], ['35', '35', false]);
  assert.equal(p.win.__varoSoundKey({ key: 'M', target: { tagName: 'DIV' } }), true);
  assert.deepEqual([p.els.volumeValue.textContent, p.els.volumeSlider.css['--volume'], p.els.muteBtn.attrs['aria-label']], ['0', '0%', '取消静音']);

  p.win.__varoAudioTarget(120);
  assert.deepEqual(p.win.__share.audioBufferRequest, { api: 'jitterBufferTarget', requestedMs: 120, readbackMs: 120, accepted: true });

  // The sync target needs the data-channel road and an output; the page's poll hands its delay.
  assert.equal(p.win.__varoVideoDelay(100), null);
  const sent = [];
  p.sound.state.dcAudioActive = true;
  p.sound.state.workletNode = { port: { postMessage: (m) => sent.push(m) } };
  p.sound.state.audioContext = { outputLatency: 0, baseLatency: 0 };
  assert.equal(p.win.__varoVideoDelay(null), null);
  assert.equal(p.win.__varoVideoDelay(92).targetMs, 125);
  assert.deepEqual(sent, [{ type: 'target', ms: 125 }]);
  assert.equal(p.win.__share.avSync.targetMs, 125);
  assert.equal(p.win.__varoAudioTargetBlocks(), null); // no player statistics yet
  p.sound.state.playerStats = { target: 7 };
  assert.equal(p.win.__varoAudioTargetBlocks(), 7);
});
