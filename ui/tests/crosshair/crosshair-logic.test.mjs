// The crosshair glyph module's drawing, sizing, hotkey and name rules under Node's test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  activePreset, hotkeyFromEvent, hotkeyLabel, imageWidth, normColour, normExe, exeTooLong, shapeMarkup,
} from '../../web/src/views/crosshair/glyph.js';

const drawn = (shape) => ({ id: 'x', kind: 'builtin', shape: { arms: null, dot: null, outline: null, tShapeTop: false, ...shape } });
const tags = (markup) => [...markup.matchAll(/<(rect|circle)[^>]*fill="([^"]+)"/g)].map((m) => `${m[1]}:${m[2]}`);

test('outline first, then arms, then the dot; the T shape drops the top arm', () => {
  const arms = { length: 10, width: 2, gap: 4, color: '#FF0000', opacity: 100 };
  const t = shapeMarkup(drawn({ arms, outline: { width: 2, color: '#000000', opacity: 90 }, tShapeTop: true }));
  assert.deepEqual(tags(t), ['rect:#000000', 'rect:#000000', 'rect:#000000', 'rect:#ff0000', 'rect:#ff0000', 'rect:#ff0000']);
  assert.ok(!t.includes('y="86.00"'), 'no top arm');
  assert.ok(t.includes('<rect x="97.00" y="102.00" width="6.00" height="14.00"'), 'bottom arm grown by the outline');
  const withDot = shapeMarkup(drawn({ arms, dot: { size: 4, color: 'red', opacity: 150 }, outline: { width: 9, color: 'x', opacity: 50 } }));
  assert.deepEqual(tags(withDot).filter((x) => x.startsWith('circle')), ['circle:#000000', 'circle:#ffffff']);
  assert.ok(withDot.includes('r="8.00"'), 'outline circle: radius 2 + outline capped at 6');
  assert.ok(withDot.includes('fill="#ffffff" fill-opacity="1.000"'));
});

test('no outline of width 0, no dot of size 0, nothing for an image preset', () => {
  assert.equal(shapeMarkup(drawn({ dot: { size: 0, color: '#fff', opacity: 100 }, outline: { width: 2, color: '#000000', opacity: 1 } })), '');
  assert.deepEqual(tags(shapeMarkup(drawn({ dot: { size: 3, color: '#00ff00', opacity: 'x' }, outline: { width: 0 } }))), ['circle:#00ff00']);
  assert.ok(shapeMarkup(drawn({ dot: { size: 3, color: '#00ff00', opacity: 'x' } })).includes('fill-opacity="0.000"'));
  assert.equal(shapeMarkup({ kind: 'image', image: '/a.png', shape: { arms: { length: 1, width: 1, gap: 1 } } }), '');
  assert.equal(shapeMarkup(null), '');
});

test('image width: natural width or 64, scale clamped, fit and the 8192 cap', () => {
  const cases = [
    [[300, 10, 200, false], 1500],
    [[4000, 5, 200, false], 8192],
    [[0, 1, 200, false], 64],
    [[NaN, undefined, 200, false], 64],
    [[100, 0.01, 200, false], 20],
    [[300, 1, 116, true], 116],
    [[300, 1, -5, true], 0],
  ];
  for (const [args, want] of cases) assert.equal(imageWidth(...args), want, JSON.stringify(args));
});

test('hotkey capture', () => {
  const k = (key, mods = {}) => hotkeyFromEvent({ key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  assert.equal(k('Alt', { altKey: true }), null);
  assert.equal(k('c'), null);
  assert.equal(k('Tab', { ctrlKey: true }), null);
  assert.equal(k('c', { ctrlKey: true, altKey: true }), 'Ctrl+Alt+C');
  assert.equal(k('F24', { shiftKey: true }), 'Shift+F24');
  assert.equal(k('F25', { shiftKey: true }), null);
  assert.equal(k('1', { metaKey: true, shiftKey: true }), 'Shift+Win+1');
  // Stored as "Win", shown as this desktop names the key.
  assert.equal(hotkeyLabel('Shift+Win+1'), 'Shift+Super+1');
  assert.equal(hotkeyLabel('Ctrl+Alt+W'), 'Ctrl+Alt+W');
  assert.equal(hotkeyLabel(undefined), '');
});

test('names, colours and the active preset', () => {
  assert.equal(normExe('  Danmu '), 'danmu.exe');
  assert.equal(normExe('R5VARO_DX12.EXE'), 'r5varo_dx12.exe');
  assert.equal(normExe(''), '');
  assert.equal(exeTooLong('é'.repeat(64) + '.exe'), true);
  assert.equal(exeTooLong('a'.repeat(124) + '.exe'), false);
  assert.equal(normColour('#ABCDEF80', '#000000'), '#abcdef80');
  assert.equal(normColour(' #abcdef', '#000000'), '#000000');
  const config = { activePresetId: 'b', presets: [{ id: 'a' }, { id: 'b' }] };
  assert.equal(activePreset(config).id, 'b');
  assert.equal(activePreset({ ...config, activePresetId: 'gone' }).id, 'a');
  assert.equal(activePreset({ presets: [] }), null);
});
