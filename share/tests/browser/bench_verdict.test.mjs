import { test } from 'node:test';
import assert from 'node:assert/strict';
import { benchVerdict } from './bench_verdict.mjs';

const good = { fps: 60, seconds: 10, decoded: [600, 598], lost: [0, 0], latSamples: 500, glassSamples: 480, glassWanted: true };

test('a run is a figure only when every viewer kept up with the source', () => {
  const cases = [
    ['every viewer at the source rate', {}, true],
    ['a viewer 10 % behind still counts', { decoded: [600, 540] }, true],
    // The run the old check took: 16 viewers of a 1080p60 share decoding 14 to 36 frames a second.
    ['viewers decoding 14 to 36 of 60', { decoded: [360, 140, 250] }, false],
    ['a viewer that decoded nothing', { decoded: [600, 0] }, false],
    ['no viewer at all', { decoded: [], lost: [] }, false],
    ['a lost packet', { lost: [0, 3] }, false],
    ['too few frames matched to their send', { latSamples: 49 }, false],
    ['too few frames read back from the screen', { glassSamples: 10 }, false],
    ['no screen read-back asked for', { glassSamples: 0, glassWanted: false }, true],
    ['sound that did not play', { soundOk: false }, false],
    ['a 30 fps source at 30', { fps: 30, decoded: [300, 290] }, true],
    ['no measured window', { seconds: 0 }, false],
  ];
  for (const [what, change, ok] of cases) {
    const v = benchVerdict({ ...good, ...change });
    assert.equal(v.ok, ok, `${what}: ${v.why.join('; ')}`);
    if (!ok) assert.ok(v.why.length > 0, what);
  }
});

test('the slowest viewer\'s rate is reported', () => {
  assert.equal(benchVerdict({ ...good, decoded: [600, 300] }).decodeFps, 30);
  assert.match(benchVerdict({ ...good, decoded: [600, 300] }).why[0], /30\.0 frames a second of 60/);
});
