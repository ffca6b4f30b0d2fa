// Tests of the video and player settings pages' own rules under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  PROFILE_FIELDS, activePreset, changedVideoRows, fillVideoDefaults, laserOk, lockDifferences, lockSnapshot,
  parseResolution, profileFlag, profilePatches, profileShown, profileStored, resolutionMatch, scaledShown, scaledStored,
  missingFileHint, selectOptions, VIDEO_PRESETS, videoSettingsToSend,
} from '../../web/src/views/gamecfg/logic.js';

const field = (key) => PROFILE_FIELDS.find((f) => f.key === key);

test('43 curated player keys, each once', () => {
  assert.equal(PROFILE_FIELDS.length, 43);
  assert.equal(new Set(PROFILE_FIELDS.map((f) => f.key)).size, 43);
});

test('field of view in degrees, volumes in percent, clamped numbers', () => {
  const fov = field('cl_fovScale');
  assert.equal(profileShown(fov, '1.55'), '110');
  assert.equal(profileShown(fov, 'abc'), 'abc');
  assert.equal(profileStored(fov, '130'), '1.6875');
  assert.equal(profileStored(fov, '69'), '1');
  assert.equal(profileStored(fov, 'x'), null);
  assert.equal(profileStored(fov, ''), '');
  const sfx = field('sound_volume_sfx');
  assert.equal(profileShown(sfx, '0.355'), '35.5');
  assert.equal(profileStored(sfx, '50'), '0.5');
  assert.equal(profileStored(sfx, '150'), '1');
  assert.equal(profileStored(field('gamepad_custom_deadzone_out'), '0.9'), '0.3');
  assert.equal(scaledShown('0.35', 100), '35');
  assert.equal(scaledStored('50', 100), '0.5');
  assert.equal(scaledShown('x', 100), '');
});

test('selects offer a value outside their options as the file value', () => {
  const ping = field('hud_setting_pingAlpha');
  assert.equal(selectOptions(ping, '0.55').at(-1).label, '0.55（当前文件值）');
  assert.equal(selectOptions(ping, '0.5').length, 11);
});

test('laser colour check and change flags', () => {
  for (const ok of ['', '0F0F', '30 255 84']) assert.ok(laserOk(ok), ok);
  for (const bad of ['300 255 84', '0F0', '1 2']) assert.ok(!laserOk(bad), bad);
  const laser = field('laserSightColor');
  assert.equal(profileFlag(laser, { laserSightColor: '0F0' }, { laserSightColor: '' }), '格式待确认');
  const curve = field('gamepad_custom_curve');
  assert.equal(profileFlag(curve, { gamepad_custom_curve: '' }, { gamepad_custom_curve: '5' }), '将写入空值');
  assert.equal(profileFlag(curve, { gamepad_custom_curve: '6' }, { gamepad_custom_curve: '5' }), '已修改');
});

test('patches and lock snapshots carry curated keys only', () => {
  const base = { cl_fovScale: '1.55', other_key: 'x', gamepad_custom_curve: '5' };
  const now = { ...base, other_key: 'y', gamepad_custom_curve: '' };
  assert.deepEqual(profilePatches(now, base), { gamepad_custom_curve: '' });
  assert.deepEqual(lockSnapshot(base), { cl_fovScale: '1.55', gamepad_custom_curve: '5' });
  assert.equal(lockDifferences({ cl_fovScale: '1.55', gamepad_custom_curve: '5' }, now), 1);
});

test('video page: defaults, changes, presets, resolutions, what is sent', () => {
  const loaded = fillVideoDefaults({ 'setting.sound_volume': '0.35' });
  assert.equal(loaded['setting.fullscreen'], '1');
  assert.equal(loaded['setting.gamma'], '');
  assert.equal(changedVideoRows(loaded, { ...loaded }), 0);
  const edited = { ...loaded, 'setting.defaultres': '2560', 'setting.defaultresheight': '1440', _hidden: '1', 'setting.gamma': '' };
  assert.equal(changedVideoRows(edited, loaded), 2);
  assert.equal(resolutionMatch('2560', '1440'), '＝ 2K 16:9');
  assert.equal(resolutionMatch('1440', '1080'), '＝ 1K 4:3 拉伸');
  assert.equal(resolutionMatch('1234', '567'), '自定义组合');
  const sent = videoSettingsToSend(edited);
  assert.equal(sent._hidden, undefined);
  assert.equal(sent['setting.gamma'], undefined);
  assert.equal(sent['setting.fullscreen'], '1');
  assert.equal(activePreset({ ...loaded, ...VIDEO_PRESETS[2].values }), '电竞性能');
  assert.deepEqual(parseResolution('2560×1920 (2K 4:3 拉伸)'), { width: 2560, height: 1920 });
  assert.deepEqual(parseResolution('none'), { width: 1920, height: 1080 });
});

test('a missing file: start the game once inside its Proton prefix, else where that prefix is', () => {
  const prefixed = '/home/u/.local/share/Steam/steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo/local/videoconfig.txt';
  assert.equal(missingFileHint(prefixed, 'videoconfig.txt'), '请先启动一次 Varo 并进入大厅，让游戏生成 videoconfig.txt。');
  for (const path of ['/home/u/Saved Games/Respawn/Varo/local/videoconfig.txt', '', undefined]) {
    const hint = missingFileHint(path, 'videoconfig.txt');
    assert.ok(hint.startsWith('没有找到游戏的 Proton 前缀'), String(path));
    assert.ok(hint.includes('steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo'));
  }
});
