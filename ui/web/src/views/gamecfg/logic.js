// The rules of the video and player settings pages, free of Vue so they can be tested alone:
// the curated fields, presets and resolutions, how values are shown and stored, what counts as a
// change.

const onOff = [['1', '开启'], ['0', '关闭']];
const opt = (pairs) => pairs.map(([value, label]) => ({ value, label }));

// ---- video configuration (videoconfig.txt) ----

export const VIDEO_GROUPS = ['显示', '画质', '性能'];
export const VIDEO_FIELDS = [
  { key: 'setting.fullscreen', label: '显示模式', group: '显示', options: opt([['1', '全屏'], ['0', '窗口']]),
    desc: '全屏独占输入延迟最低；窗口模式便于快速切屏。' },
  { key: 'setting.nowindowborder', label: '无边框窗口', group: '显示', options: opt(onOff),
    desc: '无边框窗口（全屏窗口化），与全屏模式互斥。' },
  { key: 'setting.sound_volume', label: '游戏音量', group: '显示', number: true, scale: 100, hint: '0 ~ 100', min: 0, max: 100,
    desc: '游戏内主音量（文件内为 0~1，界面按 0~100 显示）。注意：导入第三方画质 CFG 可能把音量重置为 100。' },
  { key: 'setting.mat_picmip', label: '纹理质量', group: '画质',
    options: opt([['0', '最高'], ['1', '高'], ['2', '中'], ['3', '低'], ['4', '最低']]),
    desc: '纹理清晰度：0 最高，数字越大越模糊、帧数越高。' },
  { key: 'setting.shadow_enable', label: '阴影', group: '画质', options: opt(onOff), desc: '关闭阴影可明显提升帧数，竞技玩家常用设置。' },
  { key: 'setting.volumetric_lighting', label: '体积光', group: '画质', options: opt(onOff), desc: '体积光/体积雾特效，关闭可显著提升帧数。' },
  { key: 'setting.ssao_enabled', label: '环境光遮蔽', group: '画质', options: opt(onOff), desc: '环境光遮蔽细节，关闭提升帧数、画面层次变平。' },
  { key: 'setting.mat_antialias_mode', label: '抗锯齿', group: '画质', options: opt([['0', '关闭'], ['12', 'TSAA']]),
    desc: 'Varo 仅支持关闭或 TSAA。TSAA 平滑但画面发糊、远距离目标边缘发虚；关闭最锐利、帧数最高。' },
  { key: 'setting.mat_forceaniso', label: '各向异性', group: '画质',
    options: opt([['0', '关闭'], ['2', '2x'], ['4', '4x'], ['8', '8x'], ['16', '16x']]),
    desc: '斜视角纹理过滤质量，对帧数影响很小，可放心开高。' },
  { key: 'setting.mat_vsync_mode', label: '垂直同步', group: '性能', options: opt([['0', '关闭'], ['1', '开启'], ['2', '自适应']]),
    desc: '消除画面撕裂但增加输入延迟；竞技建议关闭。' },
  { key: 'setting.dvs_enable', label: '动态分辨率', group: '性能', options: opt([['1', '开启（自动降画质）'], ['0', '关闭']]),
    desc: '动态分辨率：帧数不足时自动降低渲染分辨率保帧率。' },
  { key: 'setting.stream_memory', label: '串流预算', group: '性能',
    options: opt([['0', '关闭（4~6G 显存）'], ['160000', '很低（6G）'], ['300000', '低（6.5G）'], ['600000', '中（7G）'],
      ['1000000', '高（8G）'], ['2000000', '很高（10G）'], ['3000000', '超高（10G+）']]),
    desc: '纹理串流预算，决定贴图清晰度（尤其皮肤可见度）。值越大贴图越清晰、显存占用越高；0 为关闭。按显卡显存选档。' },
  { key: 'setting.gamma', label: '伽马值', group: '显示', number: true, hint: '0.5 ~ 2.0', min: 0.5, max: 2.0, step: 0.05,
    desc: '画面亮度，1.0 为标准；调高可提亮暗部。' },
];

const prefixed = (values) => Object.fromEntries(Object.entries(values).map(([k, v]) => [`setting.${k}`, v]));
export const VIDEO_PRESETS = [
  { name: '画质优先', summary: '纹理最高 · 阴影开 · TSAA · 同步开', values: prefixed({
    mat_picmip: '0', shadow_enable: '1', volumetric_lighting: '1', ssao_enabled: '1', mat_antialias_mode: '12',
    mat_forceaniso: '16', dvs_enable: '0', mat_vsync_mode: '1' }) },
  { name: '均衡', summary: '纹理中 · 阴影开 · TSAA · 同步关', values: prefixed({
    mat_picmip: '1', shadow_enable: '1', volumetric_lighting: '0', ssao_enabled: '1', mat_antialias_mode: '12',
    mat_forceaniso: '8', dvs_enable: '1', mat_vsync_mode: '0' }) },
  { name: '电竞性能', summary: '纹理低 · 阴影关 · 抗锯齿关 · 同步关', values: prefixed({
    mat_picmip: '3', shadow_enable: '0', volumetric_lighting: '0', ssao_enabled: '0', mat_antialias_mode: '0',
    mat_forceaniso: '0', dvs_enable: '1', mat_vsync_mode: '0', r_decals: '0', r_createmodeldecals: '0',
    cl_ragdoll_maxcount: '0', cl_particle_fallback_base: '0', cl_particle_fallback_multiplier: '0', stream_memory: '600000' }) },
];

const res = (w, h, label) => ({ w, h, label });
export const NATIVE_RESOLUTIONS = [
  res(3840, 2160, '3840×2160 (4K 16:9)'), res(2560, 1600, '2560×1600 (2K 16:10)'), res(3440, 1440, '3440×1440 (21:9)'),
  res(2560, 1440, '2560×1440 (2K 16:9)'), res(1920, 1200, '1920×1200 (16:10)'), res(2560, 1080, '2560×1080 (21:9)'),
  res(1920, 1080, '1920×1080 (1K 16:9)'), res(1680, 1050, '1680×1050 (16:10)'), res(1600, 900, '1600×900 (900p 16:9)'),
  res(1366, 768, '1366×768 (768p 16:9)'), res(1280, 720, '1280×720 (720p 16:9)'), res(1024, 768, '1024×768 (4:3)'),
];
export const STRETCHED_RESOLUTIONS = [
  '1440×1080 (1K 4:3 拉伸)', '1920×1440 (2K 4:3 拉伸)', '2880×2160 (4K 4:3 拉伸)', '2560×1920 (2K 4:3 拉伸)',
  '1280×960 (4:3 拉伸)', '1024×768 (4:3 拉伸)', '1728×1080 (1K 16:10 拉伸)', '2304×1440 (2K 16:10 拉伸)',
  '2560×1600 (2K 16:10 拉伸)', '1280×1024 (5:4 拉伸)',
];
export const REFRESH_OPTIONS = ['60', '120', '144', '165', '240', '300'];

// "1920×1080" from the first two digit runs of a label; 1920 × 1080 when there are none.
export function parseResolution(label) {
  const runs = String(label).match(/\d+/g) || [];
  return runs.length >= 2 ? { width: Number(runs[0]), height: Number(runs[1]) } : { width: 1920, height: 1080 };
}
// A label without its leading width×height and brackets: "1K 16:9".
export function shortLabel(label) {
  return String(label).replace(/^\d+×\d+\s*/, '').replace(/^\((.*)\)$/, '$1');
}
function knownLabel(w, h) {
  const native = NATIVE_RESOLUTIONS.find((r) => String(r.w) === String(w) && String(r.h) === String(h));
  if (native) return native.label;
  return STRETCHED_RESOLUTIONS.find((l) => { const p = parseResolution(l); return String(p.width) === String(w) && String(p.height) === String(h); });
}
export function resolutionMatch(w, h) {
  const label = knownLabel(w, h);
  return label ? `＝ ${shortLabel(label)}` : '自定义组合';
}
export function resolutionTag(w, h) {
  const label = knownLabel(w, h);
  return label ? shortLabel(label) : '';
}

// The volume: 0..1 in the file, 0..100 on the page.
export function scaledShown(text, scale) {
  if (text === undefined || text === null || String(text).trim() === '') return '';
  const n = Number(text);
  return Number.isFinite(n) ? String(Math.round(n * scale)) : '';
}
export function scaledStored(input, scale) {
  if (String(input).trim() === '') return '';
  const n = Number(input);
  return Number.isFinite(n) ? String(Number((n / scale).toFixed(6))) : '';
}

// The map after a load: every curated field present (a select on its first option, a number empty),
// and the two resolution keys.
export function fillVideoDefaults(values) {
  const out = { ...values };
  for (const f of VIDEO_FIELDS) if (!(f.key in out)) out[f.key] = f.options ? f.options[0].value : '';
  for (const k of ['setting.defaultres', 'setting.defaultresheight']) if (!(k in out)) out[k] = '';
  return out;
}
const norm = (v) => (v === undefined || v === null ? '' : String(v));
export function keyChanged(values, baseline, key) { return norm(values[key]) !== norm(baseline[key]); }
export function resolutionChanged(values, baseline) {
  return keyChanged(values, baseline, 'setting.defaultres') || keyChanged(values, baseline, 'setting.defaultresheight');
}
// Changed rows: the resolution counts once.
export function changedVideoRows(values, baseline) {
  const keys = new Set([...Object.keys(values), ...Object.keys(baseline)]);
  let n = resolutionChanged(values, baseline) ? 1 : 0;
  for (const k of keys) {
    if (k === 'setting.defaultres' || k === 'setting.defaultresheight') continue;
    if (keyChanged(values, baseline, k)) n += 1;
  }
  return n;
}
export function presetApplied(preset, values) {
  return Object.entries(preset.values).every(([k, v]) => norm(values[k]) === v);
}
export function activePreset(values) {
  const p = VIDEO_PRESETS.find((x) => presetApplied(x, values));
  return p ? p.name : '';
}
// What a save sends: every key with a text, none beginning with "_".
export function videoSettingsToSend(values) {
  const out = {};
  for (const [k, v] of Object.entries(values)) if (norm(v) !== '' && !k.startsWith('_')) out[k] = norm(v);
  return out;
}

// ---- player settings (profile.cfg) ----

const toggle = opt([['1', '开'], ['0', '关']]);
const F = (group, key, label, control = {}, desc = '') => ({ group, key, label, options: toggle, ...control, desc });
const num = (min, max, step, hint, extra = {}) => ({ options: null, number: true, min, max, step, hint, ...extra });
const sel = (pairs) => ({ options: opt(pairs) });
const vol = { options: null, number: true, min: 0, max: 100, step: 1, hint: '0–100', scale: 100 };
const pingOptions = Array.from({ length: 11 }, (_, i) => {
  const v = (i / 10).toFixed(1);
  const label = i === 0 ? '0%（完全透明）' : i === 10 ? '100%（完全不透明）' : `${i * 10}%`;
  return [v, label];
});

export const PROFILE_GROUPS = ['视野与准星', '玩法与身份', 'HUD 显示', '音频与语音', '手柄'];
export const PROFILE_FIELDS = [
  F('视野与准星', 'cl_fovScale', '视野角度', num(70, 120, 1, '70–120°', { fov: true }),
    '滑条刻度 70–120°（与游戏内滑条、启动项页同一口径）：文件值 = 1 + (度数 − 70) × 0.01375，110° → 1.55。注意游戏滑条显示值偏高于真实渲染角，真实水平视野（4:3 基准）= cl_fovScale × 70（1.55 实际约 108.5°）。'),
  F('视野与准星', 'fov_disableAbilityScaling', '技能不改变视野', {}, '开启后，使用技能时视野不会被拉近或拉远。'),
  F('视野与准星', 'laserSightColor', '激光瞄准颜色', { options: null, text: true, hint: 'hex / R G B' },
    '自定义激光瞄准器颜色；需配合下方「自定义激光颜色」开关（laserSightColorCustomized，游戏设置面板 LaserSightOptions 绑定该键，Default=0 / Customize=1 两档）置为开即 Custom 后生效。已知两种写法：4 位十六进制（游戏自带默认值 0000 即此形式）或三个 0–255 十进制数（如 30 255 84）；两者的通道顺序均未确认，其他写法会标红但仍可保存。空值 = 默认色。改动后建议先在训练场确认效果。'),
  F('视野与准星', 'laserSightColorCustomized', '自定义激光颜色', {},
    '游戏内「激光瞄瞬器」选项的自定义开关（Default=0 / Customize=1）：关闭时使用游戏默认激光色，开启后启用上方自定义值。'),
  F('玩法与身份', 'player_setting_autosprint', '自动疾跑', {}, '向前移动达到阈值后自动进入疾跑。'),
  F('玩法与身份', 'player_setting_holdtosprint', '长按疾跑', {}, '疾跑触发方式倾向（1 = 偏长按）。与自动疾跑配合，最终手感以游戏内为准。'),
  F('玩法与身份', 'player_setting_stickysprintforward', '疾跑前进保持', {}, '疾跑中松开方向输入后是否保持疾跑状态。'),
  F('玩法与身份', 'weapon_setting_autocycle_on_empty', '空弹自动换枪', {}, '当前武器弹药打空时自动切换到另一把武器。'),
  F('玩法与身份', 'player_setting_lowammo_setting', '低弹药提示', sel([['0', '关'], ['1', '较少'], ['2', '开']]),
    '弹药不足时的屏幕提示与语音提醒频率：开 = 正常提醒；较少 = 以更低频率提醒；关 = 不提醒。官方更新说明只列出关/有限/开三档名称，未逐一给出取值，0/1/2 的对应依其他实现的写法。'),
  F('玩法与身份', 'CrossPlay_user_optin', '跨平台联机', {}, '是否与主机玩家跨平台匹配。'),
  F('玩法与身份', 'hud_setting_anonymousMode', '匿名模式', {}, '对其他玩家隐藏真实游戏 ID。'),
  F('玩法与身份', 'hud_setting_streamerMode', '直播模式', sel([['0', '关'], ['1', '仅击杀者'], ['2', '全部']]),
    '以别名替换玩家名，规避直播版权音乐与隐私问题：1 = 仅击杀你的玩家转为别名；2 = 所有玩家名均转为别名（游戏内三档 Off / 仅击杀者 / All，原两档开关无法设置第三档）。'),
  F('HUD 显示', 'hud_setting_showEnemyHighlight', '敌人轮廓高亮'),
  F('HUD 显示', 'hud_setting_showEnemyHealthBar', '敌人血条'),
  F('HUD 显示', 'hud_setting_minimapRotate', '小地图旋转', {}, '小地图是否随视角/朝向旋转。'),
  F('HUD 显示', 'hud_setting_adsDof', '开镜背景虚化', {}, '开镜时对背景做景深模糊；关闭可提升目标辨识度。'),
  F('HUD 显示', 'hud_setting_showButtonHints', '按键提示'),
  F('HUD 显示', 'hud_setting_showMedals', '物资提示样式', sel([['0', '紧凑'], ['1', '默认']]),
    '地面物资拾取提示的信息密度：0 = 紧凑（简略，Compact）、1 = 默认（完整）。键名虽写 showMedals，但游戏脚本把它实际用作物资提示样式（sh_consts.gnut: HUD_SETTING_LOOTPROMPTSTYLE，枚举 COMPACT/DEFAULT，检索 2026-10-10）；荣誉/成就弹窗另有专门键（accolades_hudState 等），与本键无关。'),
  F('HUD 显示', 'hud_setting_showTips', '死亡提示', {},
    '显示或关闭对局内的死亡提示。注：该键在已知游戏设置面板快照中无菜单绑定，唯一消费点是死亡提示脚本 sh_death_hints.gnut（2026-10-10 检索），原「玩法提示」为按键名望文生义的错误命名。'),
  F('HUD 显示', 'hud_setting_showObituary', '击杀播报栏'),
  F('HUD 显示', 'hud_setting_showTeamNamesOnMap', '地图显示队友名'),
  F('HUD 显示', 'hud_setting_pingAlpha', '标点不透明度', sel(pingOptions),
    '标点（Ping）图标在画面上的不透明度：100% = 完全不透明，0% = 完全透明。文件值为 0–1 小数，这里按百分比提供每 10% 一档（与原数字框步进 0.1 一致）；文件里若是其他精度的值，下拉框会以「当前文件值」显示，选中任一档保存后即按该档写入。'),
  F('HUD 显示', 'hudchat_visibility', '聊天框显示', {}, '是否显示聊天消息框。'),
  F('音频与语音', 'sound_volume_sfx', '音效音量', vol),
  F('音频与语音', 'sound_volume_music_game', '游戏内音乐', vol),
  F('音频与语音', 'sound_volume_music_lobby', '大厅音乐', vol),
  F('音频与语音', 'sound_volume_dialogue', '语音对白', vol),
  F('音频与语音', 'voice_enabled', '语音聊天'),
  F('音频与语音', 'closecaption', '对话字幕'),
  F('音频与语音', 'speechtotext_enabled', '语音转文字'),
  F('音频与语音', 'hudchat_play_text_to_speech', '聊天文字转语音'),
  F('音频与语音', 'sound_without_focus', '失焦时静音', {}, '游戏窗口失去焦点时自动静音。'),
  F('手柄', 'gamepad_aim_speed', '腰射视角速度', num(0, 7, 1, '档位 0–7'),
    '腰射视角转动速度档位，与游戏内预设档位同名同序（游戏面板八档 Very Low–Insane，值域 0–7，resource 提取件，检索 2026-10-10），无 -1 档。'),
  F('手柄', 'gamepad_custom_deadzone_in', '摇杆内死区', num(0, 0.5, 0.01, '0–0.5'), '摇杆中心死区：过大手感迟钝，过小易漂移。'),
  F('手柄', 'gamepad_custom_deadzone_out', '摇杆外死区', num(0, 0.3, 0.01, '0–0.3'),
    '摇杆推到底前的外圈死区（游戏面板滑条 0.01–0.3，resource 提取件，检索 2026-10-10）；0 仅用于兼容旧文件值，建议取 0.01 起。'),
  F('手柄', 'gamepad_custom_curve', '响应曲线强度', num(0, 30, 1, '0–30'),
    '摇杆输入响应曲线；数值越大小幅度微调越细腻（游戏面板滑条值域 0–30，resource 提取件，检索 2026-10-10）。'),
  F('手柄', 'gamepad_toggle_ads', '开镜方式', sel([['0', '长按'], ['1', '切换']])),
  F('手柄', 'gamepad_togglecrouch_hold', '蹲伏方式', sel([['0', '切换'], ['1', '长按']]),
    '蹲伏键触发方式；档位与开镜方式相反（游戏脚本 1 = 长按 Hold、0 = 切换 Toggle，检索 2026-10-10），不要照搬开镜那项的直觉。'),
  F('手柄', 'gamepad_use_per_scope_sensitivity_scalars', '每倍镜灵敏度', {}, '为每个倍镜单独设置灵敏度倍率。'),
  F('手柄', 'gamepad_aim_assist_hip_low_power_scopes', '腰射辅助·低倍', {}, '腰射（不开镜）状态下低倍镜的辅助瞄准。'),
  F('手柄', 'gamepad_aim_assist_hip_high_power_scopes', '腰射辅助·高倍', {}, '腰射（不开镜）状态下高倍镜的辅助瞄准。'),
  F('手柄', 'gamepad_aim_assist_ads_low_power_scopes', '开镜辅助·低倍', {}, '开镜（ADS）状态下低倍镜的辅助瞄准。'),
  F('手柄', 'gamepad_aim_assist_ads_high_power_scopes', '开镜辅助·高倍', {}, '开镜（ADS）状态下高倍镜的辅助瞄准。'),
];

export const fovToFile = (degrees) => 1 + (degrees - 70) * 0.01375;
export const fileToFov = (value) => 70 + (value - 1) / 0.01375;
const round6 = (n) => String(Number(n.toFixed(6)));

export function profileShown(field, text) {
  const t = norm(text);
  if (!field.number || t === '') return t;
  const n = Number(t);
  if (!Number.isFinite(n)) return t;
  if (field.fov) return String(Math.round(fileToFov(n)));
  if (field.scale) {
    const digits = field.scale >= 10 ? 1 : 2;
    return String(Number((n * field.scale).toFixed(digits)));
  }
  return t;
}
// The text to store for what was typed; null when the input is to be ignored.
export function profileStored(field, input) {
  const t = String(input);
  if (t.trim() === '') return '';
  if (!field.number) return t;
  const n = Number(t);
  if (!Number.isFinite(n)) return null;
  if (field.fov) return round6(fovToFile(Math.min(120, Math.max(70, Math.round(n)))));
  const clamped = Math.min(field.max, Math.max(field.min, n));
  return field.scale ? round6(clamped / field.scale) : String(clamped);
}
export function laserOk(value) {
  const t = norm(value);
  if (t === '' || /^[0-9a-fA-F]{4}$/.test(t)) return true;
  const parts = t.trim().split(/\s+/);
  return parts.length === 3 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}
export function profileFlag(field, values, baseline) {
  if (!keyChanged(values, baseline, field.key)) return '';
  if (field.key === 'laserSightColor' && !laserOk(values[field.key])) return '格式待确认';
  if (!field.options && norm(values[field.key]) === '') return '将写入空值';
  return '已修改';
}
export function selectOptions(field, value) {
  const t = norm(value);
  if (!field.options || t === '' || field.options.some((o) => o.value === t)) return field.options;
  return [...field.options, { value: t, label: `${t}（当前文件值）` }];
}
export function profilePatches(values, baseline) {
  const out = {};
  for (const f of PROFILE_FIELDS) if (keyChanged(values, baseline, f.key)) out[f.key] = norm(values[f.key]);
  return out;
}
export function lockSnapshot(baseline) {
  const out = {};
  for (const f of PROFILE_FIELDS) if (f.key in baseline) out[f.key] = norm(baseline[f.key]);
  return out;
}
export function lockDifferences(lockKeys, values) {
  return Object.entries(lockKeys || {}).filter(([k, v]) => norm(values[k]) !== v).length;
}

// What the page says about a game file that is not there yet: inside the game's Proton prefix the
// game writes it on its first run; elsewhere no prefix was found, and the player is told where it is.
export function missingFileHint(path, file) {
  if (String(path || '').includes('/steamapps/compatdata/')) return `请先启动一次 Varo 并进入大厅，让游戏生成 ${file}。`;
  return '没有找到游戏的 Proton 前缀：在 Linux 上游戏把配置写在 Steam 库的 steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo 中。'
    + '请先在 Steam 中启动一次 Varo（进入大厅即可）；游戏装在别的位置时，请在上方「存档目录」中选择该文件夹。';
}
