// The repair page's knowledge base and the rules the page applies to it.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  ACTION_COMMANDS, ARTICLES, CATEGORIES, LINUX_ACTIONS, filterArticles, itemDetail, linuxActions, linuxNote,
  parseProgress, percentOf, summaryText, toggleStep,
} from '../../web/src/views/fix/knowledge.js';

test('the knowledge base: unique ids, counts per category, every action mapped, one high-risk article', () => {
  assert.equal(ARTICLES.length, 67);
  assert.equal(new Set(ARTICLES.map((a) => a.id)).size, 67);
  assert.deepEqual(CATEGORIES.map((c) => ARTICLES.filter((a) => a.category === c.name).length), [10, 16, 8, 9, 8, 5, 7, 4]);
  assert.equal(ARTICLES.filter((a) => a.autoActions).length, 18);
  assert.equal(ARTICLES.reduce((n, a) => n + a.steps.filter((s) => s.detail).length, 0), 15);
  for (const a of ARTICLES) {
    assert.ok(a.steps.length >= 2 && a.steps.length <= 6, a.id);
    // The steps a Linux player follows come first; those of Windows alone come last and say so.
    const windowsOnly = a.steps.map((s) => s.text.startsWith('仅适用于 Windows：'));
    assert.deepEqual(windowsOnly, [...windowsOnly].sort((x, y) => Number(x) - Number(y)), a.id);
    assert.deepEqual(a.steps.map((s) => s.order), a.steps.map((_, i) => i + 1), a.id);
    for (const x of a.autoActions || []) assert.ok(ACTION_COMMANDS[x.type], x.type);
    // Where a one-click step has no counterpart here, the article says so.
    assert.equal(Boolean(linuxNote(a)), (a.autoActions || []).some((x) => !LINUX_ACTIONS.has(x.type)), a.id);
  }
  assert.deepEqual(ARTICLES.filter((a) => (a.autoActions || []).some((x) => x.risk === 'high')).map((a) => a.id), ['cfg-profile-corrupt']);
  assert.equal(linuxActions(ARTICLES.find((a) => a.id === 'eac-30005')).length, 0);
});

test('search: exact codes rank first, list order among equals, category filter', () => {
  const cases = [
    ['全部', '30005', 'eac-30005'],
    ['全部', 'leaf', 'err-leaf'],
    ['全部', ' LEAF ', 'err-leaf'],
    ['全部', '429', 'err-429'],
    ['文件与配置', 'videoconfig', 'cfg-settings-reset'],
  ];
  for (const [cat, q, first] of cases) assert.equal(filterArticles(ARTICLES, cat, q)[0].id, first, q);
  assert.equal(filterArticles(ARTICLES, '全部', '').length, 67);
  assert.deepEqual(filterArticles(ARTICLES, '账号与其他', '30005'), []);
});

test('step progress: toggling, sorting, dropping empty keys; bad stored data is empty', () => {
  let p = parseProgress('{"eac-30005":[3,1]}');
  assert.deepEqual(p, { 'eac-30005': [1, 3] });
  p = toggleStep(p, 'eac-30005', 2);
  assert.deepEqual(p['eac-30005'], [1, 2, 3]);
  const a = ARTICLES.find((x) => x.id === 'eac-30005');
  assert.equal(percentOf(a, p), 75);
  for (const o of [1, 2, 3]) p = toggleStep(p, 'eac-30005', o);
  assert.deepEqual(p, {});
  for (const raw of [null, 'not json', '[1]', '"x"', 'null']) assert.deepEqual(parseProgress(raw), {});
});

test('runtime panel texts', () => {
  const item = (id, installed, importance, extra = {}) => ({ id, name: id, installed, version: installed ? '1.0' : null, importance, missingDetail: [], ...extra });
  assert.equal(summaryText([]), '未检测到运行库信息');
  assert.equal(summaryText([item('a', true, 'required'), item('b', false, 'required'), item('c', false, 'recommended')]),
    '发现 1 项必需运行库缺失（共 3 项，1 项正常）');
  assert.equal(summaryText([item('a', true, 'required'), item('c', false, 'recommended')]), '必需组件齐全，另有 1 项建议安装（共 2 项）');
  assert.equal(summaryText([item('a', true, 'required')]), '全部 1 项运行环境正常');
  assert.equal(itemDetail(item('a', true, 'required')), '1.0');
  assert.equal(itemDetail(item('a', false, 'required')), '未检测到安装');
  assert.equal(itemDetail(item('a', false, 'required', { missingDetail: ['未知', 'dpkg-query 超时（5 秒）'] })), '未知（dpkg-query 超时（5 秒））');
});
