// Tests of the colour filter page's own rules under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  BUILTIN_SCHEMES, activeSchemeId, autoswitchConfig, badges, customSchemeId, liveApplier, normalizeExe, parseSettings,
  sanitize, showNumber, summary,
} from '../../web/src/views/color/logic.js';

test('value sets: an out-of-range field makes the whole set neutral; fractions round', () => {
  assert.deepEqual(sanitize({ vibrance: 150, gamma: 10 }), { vibrance: 0, brightness: 0, gamma: 0, shadows: 0, warmth: 0 });
  assert.deepEqual(sanitize({ gamma: 12.6 }), { vibrance: 0, brightness: 0, gamma: 13, shadows: 0, warmth: 0 });
  for (const bad of [null, [], 'x', { gamma: '1' }, { gamma: NaN }, { gamma: Infinity }])
    assert.deepEqual(sanitize(bad), { vibrance: 0, brightness: 0, gamma: 0, shadows: 0, warmth: 0 });
});

test('stored settings: legacy game set, autoEnabled without enabled, bindings and schemes', () => {
  const legacy = parseSettings(JSON.stringify({ game: { vibrance: 40 } }));
  assert.deepEqual(legacy.gameBindings, [{ exe: 'r5varo.exe', schemeId: '', params: { vibrance: 40, brightness: 0, gamma: 0, shadows: 0, warmth: 0 } }]);
  assert.equal(legacy.current.vibrance, 40);
  assert.equal(parseSettings(JSON.stringify({ autoEnabled: true })).enabled, true);
  assert.equal(parseSettings(JSON.stringify({ autoEnabled: true, enabled: false })).enabled, false);
  const d = parseSettings('not json');
  assert.equal(d.enabled, false);
  assert.deepEqual(d.current, BUILTIN_SCHEMES.find((s) => s.id === 'competitive-shadows').params);
  const s = parseSettings(JSON.stringify({
    gameBindings: [{ exe: 'Game', params: {} }, { exe: 'GAME.EXE', params: { gamma: 5 } }, { exe: '', params: {} }, { exe: 'x', params: { gamma: 101 } }],
    custom: [{ id: 'u-1', name: '一二三四五六七八九十一二三四五六七八九十一二三四五', params: {} }, { id: '', name: 'a', params: {} }, { id: 'u-2', name: '  ', params: {} }],
  }));
  assert.deepEqual(s.gameBindings.map((b) => b.exe), ['game.exe']);
  assert.equal(s.custom.length, 1);
  assert.equal(Array.from(s.custom[0].name).length, 20);
  assert.equal(parseSettings(JSON.stringify({ gameBindings: 'x', game: { gamma: 9 } })).gameBindings.length, 0);
});

test('names, numbers, badges and summaries', () => {
  assert.equal(normalizeExe(' Game '), 'game.exe');
  assert.equal(normalizeExe('GAME.EXE'), 'game.exe');
  assert.equal(normalizeExe('a'.repeat(129)), null);
  assert.equal(normalizeExe('   '), null);
  assert.equal(showNumber(0), '0（默认）');
  assert.equal(showNumber(5), '+5');
  assert.equal(showNumber(-5), '-5');
  assert.deepEqual(badges({ vibrance: 35, brightness: 0, gamma: -10, shadows: 45, warmth: 0 }), ['饱和+35', '伽马-10', '暗部+45']);
  assert.deepEqual(badges({ vibrance: 0, brightness: 0, gamma: 0, shadows: 0, warmth: 0 }), ['全默认']);
  assert.equal(summary({ vibrance: 30, brightness: 0, gamma: -5, shadows: 0, warmth: 0 }), '饱和度 +30 · 伽马 -5');
  assert.equal(summary({ vibrance: 0, brightness: 0, gamma: 0, shadows: 0, warmth: 0 }), '全部默认（系统原状）');
  assert.equal(activeSchemeId(BUILTIN_SCHEMES, { vibrance: 0, brightness: 0, gamma: 0, shadows: 0, warmth: 55 }), 'night');
  assert.match(customSchemeId(1700000000000, 0.5), /^u-[0-9a-z]+-[0-9a-z]{6}$/);
});

test('the switch configuration maps every binding to its values', () => {
  const s = parseSettings(JSON.stringify({ desktop: { gamma: 3 }, gameBindings: [{ exe: 'r5varo.exe', params: { gamma: 10 } }] }));
  assert.deepEqual(autoswitchConfig(s, true), {
    config: { enabled: true, desktop: { vibrance: 0, brightness: 0, gamma: 3, shadows: 0, warmth: 0 },
      per_game: { 'r5varo.exe': { vibrance: 0, brightness: 0, gamma: 10, shadows: 0, warmth: 0 } } },
  });
});

test('live apply: a burst of changes gives one run; changes during a run give exactly one more', async () => {
  // A hand-driven clock: timers fire only when the test says so.
  let pending = new Map();
  let next = 1;
  const timers = { set: (fn) => { const id = next++; pending.set(id, fn); return id; }, clear: (id) => pending.delete(id) };
  const fire = () => { const fns = [...pending.values()]; pending = new Map(); fns.forEach((f) => f()); };
  let runs = 0;
  let release;
  const gate = () => new Promise((r) => { release = r; });
  let current = Promise.resolve();
  const live = liveApplier(() => { runs += 1; current = gate(); return current; }, 250, timers);
  for (let i = 0; i < 10; i += 1) live.changed();
  assert.equal(pending.size, 1);
  fire();
  assert.equal(runs, 1);
  for (let i = 0; i < 5; i += 1) { live.changed(); fire(); }
  assert.equal(runs, 1);  // one still running
  release();
  await current;
  await new Promise((r) => setImmediate(r));
  assert.equal(runs, 2);  // exactly one follow-up
  release();
  await new Promise((r) => setImmediate(r));
  assert.equal(runs, 2);
  live.changed();
  live.cancel();
  assert.equal(live.pending, false);
});
