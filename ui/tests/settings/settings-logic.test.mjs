// Tests of the settings view's and sidebar editor's own rules under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import { autostartDescription, autostartHeader, buildRows, dropIndexAt, keySource, proxyProblem } from '../../web/src/views/settings/logic.js';

const ITEMS = [
  { id: 'a', label: 'A', section: 'x' }, { id: 'matches', label: 'M', section: 'x' },
  { id: 'b', label: 'B', section: 'x' }, { id: 'settings', label: 'S', section: 'y' }, { id: 'c', label: 'C', section: 'y' },
];

test('rows: stored order first, hidden entries after in table order, previews and settings left out', () => {
  const rows = buildRows(ITEMS, { order: ['c', 'matches', 'a'], hidden: ['b'] }, (id) => id !== 'matches');
  assert.deepEqual(rows.map((r) => [r.id, r.visible]), [['c', true], ['a', true], ['b', false]]);
});

test('drop index by pointer position', () => {
  const rects = [{ top: 0, bottom: 20, height: 20 }, { top: 24, bottom: 44, height: 20 }];
  for (const [y, want] of [[-5, 0], [5, 0], [15, 1], [22, 1], [30, 1], [40, 2], [90, 2]]) assert.equal(dropIndexAt(rects, y), want, `y=${y}`);
});

test('proxy text', () => {
  for (const ok of ['', '  ', 'socks5://127.0.0.1:10808', 'http://u:p@127.0.0.1:7897', 'https://[::1]:8080/']) assert.equal(proxyProblem(ok), '', ok);
  for (const bad of ['socks5://:0', 'ftp://h:1', '127.0.0.1:7890', 'http://h:0', 'http://h:70000', 'http://h 1:80']) assert.notEqual(proxyProblem(bad), '', bad);
});

test('key source and autostart header', () => {
  assert.equal(keySource(' k ', ''), 'user');
  assert.equal(keySource('  ', 'D'), 'default');
  assert.equal(keySource('', ''), 'none');
  assert.equal(autostartHeader(null, false), '正在检查启动项…');
  assert.equal(autostartHeader({ supported: true, stale: true, enabled: true }, false), '启动项指向其他程序位置');
  assert.equal(autostartHeader({ supported: true, enabled: true, silent: false }, false), '已开启：开机后显示主窗口');
  assert.equal(autostartHeader(null, true), '无法读取启动项');
});

test('the autostart texts say how the window comes back where a click on the tray icon does nothing', () => {
  for (const record of [{ supported: true, enabled: true, silent: true }, { supported: true, enabled: true, devBuild: true, currentExe: '/x' }]) {
    const text = autostartDescription(record, false);
    assert.doesNotMatch(text, /点托盘图标/);
    assert.match(text, /托盘图标的菜单里选「显示 Varo Vodorez」，或再启动一次程序/);
  }
});
