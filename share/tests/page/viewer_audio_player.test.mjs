// The viewer page's PCM player under a fake clock: its buffering table (start level, floor,
// bridging, rebuffering, hole floor, synchronisation target, jitter level, shedding).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../../server/page/viewer-audio.js', import.meta.url), 'utf8');

function loadPlayer() {
  const win = {};
  new Function('window', source)(win);
  return win.VaroPcmPlayer;
}

// A player on a clock the test moves, with blocks of a constant sample value.
function rig(options = {}) {
  const Player = loadPlayer();
  const clock = { now: 1000 };
  const player = new Player({ clock: () => clock.now });
  const stats = [];
  player.port.postMessage = (m) => stats.push(m);
  const block = (value = 8192) => {
    const pcm = new Int16Array(1920).fill(value);
    return pcm.buffer;
  };
  const feed = (n, value) => {
    for (let i = 0; i < n; i += 1) player.port.onmessage({ data: block(value) });
  };
  // Plays `frames` sample frames into `channels` outputs and returns the left channel.
  const pull = (frames, channels = 2) => {
    const out = Array.from({ length: channels }, () => new Float32Array(frames));
    player.process([], [out]);
    return out[0];
  };
  // Plays one frame at a time until `done()` holds (at most `limit` frames); returns the frames played.
  const playUntil = (done, limit = 48000) => {
    for (let n = 0; n < limit; n += 1) {
      if (done()) return n;
      pull(1);
    }
    throw new Error('condition not reached');
  };
  if (options.floorMs !== undefined) player.port.onmessage({ data: { type: 'floor', ms: options.floorMs } });
  return { player, clock, feed, pull, playUntil, stats };
}

const silent = (samples) => samples.every((v) => v === 0);

test('start level: sound begins only with a full level (10 blocks, 30 with a 600 ms floor)', () => {
  for (const [floorMs, level] of [[undefined, 10], [600, 30]]) {
    const r = rig({ floorMs });
    r.feed(level - 1);
    assert.ok(silent(r.pull(960)), `silent below ${level}`);
    r.feed(1);
    const out = r.pull(960);
    assert.ok(out.some((v) => v > 0.2), `sound at ${level}`);
    assert.equal(r.player.target, level);
  }
});

test('a short gap is bridged by one repeated block at full level, without a rebuffer', () => {
  const r = rig();
  r.feed(10);
  r.playUntil(() => r.player.underruns === 1); // the queue ran empty: the last block repeats
  const bridged = r.pull(900);
  assert.equal(r.player.repeated, 1);
  assert.ok(bridged.slice(72).every((v) => Math.abs(v - 0.25) < 1e-6), 'repeat plays at full level after the seam');
  r.feed(1); // the next block arrives within the repeated block
  r.pull(960);
  assert.equal(r.player.repeated, 1);
  assert.equal(r.player.rebuffers, 0);
});

test('a 100 ms gap: two repeats, the second fading out, then a rebuffer; the hole floor follows', () => {
  const r = rig();
  r.feed(10);
  r.playUntil(() => r.player.underruns === 1);
  const first = r.pull(900);
  assert.ok(first.slice(72).every((v) => v > 0.2), 'first repeat at full level');
  r.playUntil(() => r.player.repeated === 2);
  const second = r.pull(900);
  assert.ok(second.slice(200).every((v) => v === 0), 'second repeat faded out within 4 ms');
  r.playUntil(() => r.player.rebuffers === 1);
  assert.equal(r.player.target, 12);
  const lastArrival = r.player.lastArrivalMs;
  r.clock.now = lastArrival + 100; // blocks come back 100 ms after the last arrival
  r.feed(12);
  r.pull(1);
  assert.equal(r.player.holeFloorBlocks, Math.ceil(100 / 20) + 3);
  assert.equal(r.player.target, 12);
  assert.ok(r.player.started && !r.player.rebuffering);
});

test('host silence: each 1.5 s time-out rebuffers again and raises the level; the first sets a hole floor', () => {
  const r = rig();
  r.feed(10);
  r.playUntil(() => r.player.rebuffers === 1);
  assert.equal(r.player.repeated, 2);
  r.clock.now += 1540;
  r.pull(960); // resumes on the time-out, finds nothing: rebuffers again
  assert.equal(r.player.rebuffers, 2);
  assert.equal(r.player.holeFloorBlocks, 80);
  assert.equal(r.player.target, 82);
  r.clock.now += 1500;
  r.pull(960);
  assert.equal(r.player.rebuffers, 3);
  assert.equal(r.player.target, 84);
  assert.ok(r.player.starvedMs > 0);
});

test('synchronisation target sets the level at once, up and down (never below 4)', () => {
  const r = rig();
  const cases = [[300, 15], [100, 5], [30, 4]];
  for (const [ms, level] of cases) {
    r.player.port.onmessage({ data: { type: 'target', ms } });
    assert.equal(r.player.target, level, `target ${ms} ms`);
  }
});

test('a jitter peak of 200 ms gives 12 blocks; once it leaves the 5-window memory the level steps down', () => {
  const r = rig();
  r.player.target = 4;
  // One burst: 10 blocks at once after a 200 ms pause inside a steady stream.
  const steady = (ms) => {
    for (let t = 0; t < ms; t += 20) {
      r.clock.now += 20;
      r.feed(1);
    }
  };
  steady(200);
  r.clock.now += 220; // 200 ms behind the schedule, then a burst
  r.feed(10);
  steady(2000);
  assert.equal(r.player.jitterMs, 200);
  assert.equal(r.player.target, 12);
  steady(2000 * 4); // four more windows: the peak is still remembered
  assert.equal(r.player.target, 12);
  steady(2000);
  assert.equal(r.player.target, 11);
  steady(2000);
  assert.equal(r.player.target, 10);
});

test('a queue 12 blocks above the level sheds 2 oldest blocks per arrival until under 10 above', () => {
  const r = rig();
  r.player.target = 4;
  r.player.queue = Array.from({ length: 15 }, () => new Int16Array(1920));
  r.feed(1); // 16 queued, 12 above
  assert.equal(r.player.queue.length, 14);
  assert.equal(r.player.dropped, 2);
  r.feed(1); // 15 queued, 11 above
  assert.equal(r.player.queue.length, 13);
  r.feed(1); // 14 queued, 10 above
  assert.equal(r.player.queue.length, 12);
  r.feed(1); // 13 queued, 9 above: kept
  assert.equal(r.player.queue.length, 13);
  assert.equal(r.player.dropped, 6);
});

test('one output channel takes both channels (right last) and reports outChannels 1', () => {
  const r = rig();
  const pcm = new Int16Array(1920);
  for (let i = 0; i < 1920; i += 2) {
    pcm[i] = 1000;
    pcm[i + 1] = 16384;
  }
  for (let i = 0; i < 10; i += 1) r.player.port.onmessage({ data: pcm.slice().buffer });
  const out = r.pull(960, 1);
  assert.ok(Math.abs(out[500] - 0.5) < 1e-6);
  const last = r.stats.at(-1);
  assert.equal(last.type, 'stats');
  assert.equal(last.outChannels, 1);
  assert.equal(last.queued, 9);
});

test('messages that are not blocks or known commands are ignored', () => {
  const r = rig();
  for (const data of [null, 'x', new ArrayBuffer(0), { type: 'other', ms: 5 }, { type: 'floor' }]) {
    r.player.port.onmessage({ data });
  }
  assert.equal(r.player.chunksIn, 0);
  assert.equal(r.player.target, 10);
});
