// Tests of the launch page's own rules (plans, argument lines, pending changes) under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  CATALOGUE, addRecommended, argLines, choosePlatform, deletePlan, dropExclusive, duplicatePlan, entryText, filtered,
  fileToFov, fovInput, fovToFile, newPlan, pendingCount, pendingEntries, planFingerprint, planStatus, readPlans,
  resetRecommended, tabAfterKey, tabSections, toggleArg, wholeInput,
} from '../../web/src/views/launcher/logic.js';

const plan = (args, extra = {}) => ({ ...newPlan(0, 1), args, ...extra });
const entry = (key) => CATALOGUE.find((e) => e.key === key);
const applied = (p, platform = 'steam') => ({
  ...p, lastApplied: { [platform]: { fingerprint: planFingerprint(p), appliedAt: 5, args: { ...p.args }, mode: p.mode } },
});

test('43 entries in eleven categories; the tabs start with the recommended ones', () => {
  assert.equal(CATALOGUE.length, 43);
  assert.equal(new Set(CATALOGUE.map((e) => e.key)).size, 43);
  const tabs = tabSections();
  assert.equal(tabs[0].name, '推荐');
  assert.equal(tabs[0].entries.length, 11);
  assert.deepEqual(tabs.slice(1).map((t) => t.name), ['常规', '帧率', '画面', '声音', '系统', '显示信息', '匹配', 'CPU', '鼠标', '手柄', 'Live API']);
  assert.equal(CATALOGUE.filter((e) => e.risky).length, 7);
});

test('argument lines, in stored order', () => {
  const cases = [
    [{ '+fps_max': '165' }, ['+fps_max 165']],
    [{ '+cl_showfps': '1' }, ['+cl_showfps 1']],
    [{ '-high': '1', '-novid': '1' }, ['-high', '-novid']],
    [{ '-refresh': '240' }, ['-refresh 240']],
    [{ '-no_render_on_input_thread': '1', '-render_on_input_thread': '1' }, ['-no_render_on_input_thread']],
    [{ '+cl_liveapi_enabled': '1' }, ['+cl_liveapi_enabled 1', '+cl_liveapi_use_protobuf 0', '+cl_liveapi_ws_servers ws://127.0.0.1:7777']],
    [{ '+cl_liveapi_enabled': '1', '+cl_liveapi_use_protobuf': '1' }, ['+cl_liveapi_enabled 1', '+cl_liveapi_use_protobuf 1', '+cl_liveapi_ws_servers ws://127.0.0.1:7777']],
    [{ x: '1', '+cl_showpos': '1' }, ['+cl_showpos 1']],
  ];
  for (const [args, lines] of cases) assert.deepEqual(argLines(plan(args)), lines, JSON.stringify(args));
  assert.deepEqual(argLines(plan({ '-novid': '1' }, { mode: 'game-default' })), []);
  assert.deepEqual(argLines(plan({ '-novid': '1' }, { allOff: true })), []);
});

test('pending changes and entries against the last apply', () => {
  const empty = plan({});
  assert.equal(pendingCount(empty, 'steam'), 1);
  assert.deepEqual(pendingEntries(empty, 'steam').map((e) => e.type), ['mode']);
  const two = plan({ '-novid': '1', '+fps_max': '144' });
  assert.equal(pendingCount(two, 'steam'), 2);
  assert.equal(pendingCount(plan({ '-novid': '1' }, { mode: 'game-default' }), 'steam'), 2);
  const a = applied(two);
  assert.equal(pendingCount(a, 'steam'), 0);
  assert.equal(pendingCount(a, 'ea'), 2, 'applied to Steam only');
  const changed = { ...a, args: { ...a.args, '+fps_max': '165' } };
  assert.equal(pendingCount(changed, 'steam'), 1);
  assert.deepEqual(pendingEntries(changed, 'steam'), [{ type: 'modify', key: '+fps_max', from: '144', to: '165' }]);
  assert.equal(pendingCount({ ...changed, mode: 'game-default' }, 'steam'), 2);
  const removed = { ...a, args: { '+fps_max': '144' } };
  assert.deepEqual(pendingEntries(removed, 'steam'), [{ type: 'remove', key: '-novid', from: '1' }]);
  assert.equal(entryText({ type: 'add', key: '+cl_fovScale', to: '1.4675' }), '+cl_fovScale · 写入 104°');
  assert.equal(entryText({ type: 'modify', key: '+lobby_max_fps', from: '60', to: '0' }), '+lobby_max_fps · 60 FPS → 无限制');
});

test('the fingerprint ignores the order in which arguments were chosen', () => {
  assert.equal(planFingerprint(plan({ '-novid': '1', '-high': '1' })), planFingerprint(plan({ '-high': '1', '-novid': '1' })));
  assert.equal(planFingerprint(plan({ '-high': '1' })), '{"mode":"managed","args":[["-high","1"]]}');
});

test('stored plans are read without trusting them', () => {
  const read = readPlans([
    null,
    { id: 'a', name: '  ', args: { '-novid': '1', '+fps_max': 165, bad: {}, '-render_on_input_thread': '1', '-no_render_on_input_thread': '1' },
      liveapi: { enabled: true }, allOff: false, createdAt: 7,
      lastApplied: { steam: { fingerprint: 'f', appliedAt: 9, snapshotId: 3, args: { '-novid': '1' }, mode: 'x' }, ea: { fingerprint: 1 } } },
    { name: ' 我的 ', allOff: true },
  ], 100);
  assert.equal(read.length, 3);
  assert.equal(read[0].name, '启动方案 1');
  assert.equal(read[1].name, '启动方案 2');
  assert.equal(read[2].name, '我的');
  assert.ok(read[0].id && read[2].id && read[0].id !== read[2].id);
  assert.equal(read[1].id, 'a');
  assert.deepEqual(read[1].args, { '-novid': '1', '+fps_max': '165', '-render_on_input_thread': '1', '+cl_liveapi_enabled': '1' });
  assert.deepEqual(read[1].lastApplied, { steam: { fingerprint: 'f', appliedAt: 9, args: { '-novid': '1' }, mode: 'managed' } });
  assert.equal(read[1].createdAt, 7);
  assert.equal(read[1].updatedAt, 100);
  assert.equal(read[2].mode, 'game-default');
  assert.deepEqual(readPlans('nope'), []);
});

test('editing: exclusive switches, recommended, duplicate and delete', () => {
  const on = toggleArg(plan({ '-no_render_on_input_thread': '1' }), entry('-render_on_input_thread'), true);
  assert.deepEqual(on.args, { '-render_on_input_thread': '1' });
  assert.deepEqual(toggleArg(plan({}), entry('+fps_max'), true).args, { '+fps_max': '144' });
  assert.deepEqual(dropExclusive({ '-render_on_input_thread': '1', '-no_render_on_input_thread': '1' }), { '-render_on_input_thread': '1' });
  const mine = plan({ '+fps_max': '237' });
  const { plan: filled, added } = addRecommended(mine);
  assert.equal(added, 10);
  assert.equal(filled.args['+fps_max'], '237');
  assert.equal(addRecommended(filled).added, 0);
  assert.equal(resetRecommended({ ...filled, mode: 'game-default' }).args['+fps_max'], '144');
  const copy = duplicatePlan(applied(plan({ '-novid': '1' }, { name: 'A' })));
  assert.equal(copy.name, 'A（副本）');
  assert.deepEqual(copy.lastApplied, {});
  const only = plan({});
  const left = deletePlan([only], only.id);
  assert.equal(left.plans.length, 1);
  assert.equal(left.plans[0].name, '新启动方案 1');
  const [x, y, z] = [plan({}), plan({}), plan({})];
  assert.equal(deletePlan([x, y, z], y.id).currentId, z.id);
  assert.equal(deletePlan([x, y, z], z.id).currentId, y.id);
});

test('typed numbers and degrees', () => {
  const whole = [['12.6', '13'], [' 165 ', '165'], ['0', '0'], ['-5', null], ['abc', null], ['', null], ['1e400', null]];
  for (const [t, want] of whole) assert.equal(wholeInput(t), want, t);
  assert.equal(fovToFile(104), '1.4675');
  assert.equal(fovToFile(110), '1.55');
  assert.equal(fileToFov('1.55'), 110);
  assert.equal(fileToFov('junk'), 90);
  assert.equal(fovInput('130'), fovToFile(120));
  assert.equal(fovInput('69.6'), fovToFile(70));
  assert.equal(fovInput('x'), null);
});

test('search, tabs by key, platform choice and status', () => {
  assert.deepEqual(filtered(plan({}), 'RAW', false).map((e) => e.key), ['+m_rawinput']);
  assert.deepEqual(filtered(plan({ '-novid': '1' }), '', true).map((e) => e.key), ['-novid']);
  assert.equal(filtered(plan({}), '没有这个词', false).length, 0);
  const keys = [['ArrowRight', 0, 1], ['ArrowDown', 11, 0], ['ArrowLeft', 0, 11], ['ArrowUp', 3, 2], ['Home', 5, 0], ['End', 5, 11], ['a', 5, null]];
  for (const [k, from, to] of keys) assert.equal(tabAfterKey(from, 12, k), to, k);
  const d = { steam_installed: true, ea_installed: false, varo_in_steam: true };
  assert.equal(choosePlatform('ea', d), 'steam');
  assert.equal(choosePlatform('ea', { ...d, ea_installed: true }), 'ea');
  assert.equal(choosePlatform(null, { steam_installed: false, ea_installed: true, varo_in_steam: false }), 'ea');
  const a = applied(plan({ '-novid': '1' }));
  assert.equal(planStatus(a, 'steam', { externally_modified: true, last_applied_at: 5 }).badge, '外部');
  assert.equal(planStatus(a, 'steam', { externally_modified: true, last_applied_at: 6 }).badge, '✓');
  assert.equal(planStatus({ ...a, mode: 'game-default' }, 'steam', null).badge, '默认');
  assert.equal(planStatus(plan({ '-novid': '1', '-high': '1' }), 'steam', null).text, '2 项待应用');
});

test('a pre-shared key never stands in the stored plan, and comes back whole', async () => {
  const { joinSecrets, splitSecrets } = await import('../../web/src/views/launcher/logic.js');
  const p = applied(plan({ '-novid': '1', '+cl_liveapi_requests_psk': 'Sekr3t_key' }));
  const { plan: kept, secrets } = splitSecrets(p);
  assert.ok(!JSON.stringify(kept).includes('Sekr3t_key'), JSON.stringify(kept));
  assert.equal(kept.args['+cl_liveapi_requests_psk'], '');
  assert.equal(Object.values(secrets).filter((s) => s === 'Sekr3t_key').length, 3);
  const back = joinSecrets(readPlans([JSON.parse(JSON.stringify(kept))])[0], secrets);
  assert.deepEqual(back.args, p.args);
  assert.deepEqual(back.lastApplied, p.lastApplied);
  assert.equal(pendingCount(back, 'steam'), 0);
  // A plan without a key is stored as it is.
  const plain = plan({ '-high': '1' });
  assert.deepEqual(splitSecrets(plain), { plan: plain, secrets: {} });
});
