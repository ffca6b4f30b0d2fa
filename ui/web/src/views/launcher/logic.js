// The launch page's model: the argument catalogue, plans kept in the shell store's
// "profiles.json", and the conversion of a plan into one launch argument per line.

const CAT = ['常规', '帧率', '画面', '声音', '系统', '显示信息', '匹配', 'CPU', '鼠标', '手柄', 'Live API'];
export const CATEGORIES = CAT;

// [key, category, name, default value (null: a switch without value), recommended]
const ROWS = [
  ['-novid', '常规', '禁用开场动画', null, true],
  ['+fps_max', '帧率', 'FPS 上限', '144', true],
  ['+lobby_max_fps', '帧率', '大厅 FPS 上限', '60', true],
  ['-refresh', '帧率', '刷新率上限', '144', false],
  ['-forcenovsync', '帧率', '禁用垂直同步（V-SYNC）', null, false],
  ['-fullscreen', '画面', '全屏模式', null, false],
  ['+cl_fovScale', '画面', '视野角（FOV）', '1.275', true],
  ['+mat_wide_pillarbox', '画面', '左右黑边（Pillarbox）', '0', true],
  ['+mat_no_stretching', '画面', '禁用分辨率拉伸', '1', false],
  ['+building_cubemaps', '画面', '+building_cubemaps（拉伸专用）', '1', false],
  ['-limitvsconst', '画面', '修改顶点着色器数量', null, false],
  ['+cl_ragdoll_collide', '画面', '修改物理效果', '1', false],
  ['+cl_is_softened_locale', '画面', '击杀效果改为红光', '1', true],
  ['+miles_language', '声音', '游戏配音语言', 'english', false],
  ['+clip_mouse_to_letterbox', '系统', '鼠标不限制在黑边内', '1', false],
  ['+mat_minimize_on_alt_tab', '系统', '失焦时最小化窗口', '1', false],
  ['-preload', '系统', '启动时优先加载数据', null, false],
  ['+cl_forcepreload', '系统', '对局前预加载数据', '1', true],
  ['+cl_showfps', '显示信息', '性能信息悬浮显示', '1', true],
  ['+cl_showpos', '显示信息', '玩家信息悬浮显示', '1', true],
  ['+CrossPlay_user_optin', '匹配', '跨平台匹配', '0', false],
  ['+mat_queue_mode', 'CPU', '线程模式', '-1', false],
  ['-no_render_on_input_thread', 'CPU', '渲染与输入线程分离', null, false],
  ['-render_on_input_thread', 'CPU', '关闭渲染与输入线程分离', null, false],
  ['-high', 'CPU', '进程优先级设为「高」', null, true],
  ['-threads', 'CPU', '自定义线程数', '4', false],
  ['+m_rawinput', '鼠标', '启用原始输入', '1', true],
  ['-nomouse', '鼠标', '禁用鼠标功能', null, false],
  ['-nojoy', '手柄', '禁用摇杆功能', null, false],
  ['-noff', '手柄', '禁用控制器震动', null, false],
  ['+cl_liveapi_enabled', 'Live API', '启用 Live API', '1', false],
  ['+cl_liveapi_allow_requests', 'Live API', '允许处理外部请求', '1', false],
  ['+cl_liveapi_pretty_print_log', 'Live API', 'JSON 输出格式化', '1', false],
  ['+cl_liveapi_use_protobuf', 'Live API', 'Protobuf 序列化', '1', false],
  ['+cl_liveapi_ws_keepalive', 'Live API', 'WebSocket Ping 间隔', '30', false],
  ['+cl_liveapi_ws_retry_count', 'Live API', 'WebSocket 重试次数', '5', false],
  ['+cl_liveapi_ws_retry_time', 'Live API', 'WebSocket 重试间隔', '30', false],
  ['+cl_liveapi_ws_timeout', 'Live API', 'WebSocket 超时', '300', false],
  ['+cl_liveapi_ws_lax_ssl', 'Live API', '放宽 SSL 证书校验', '1', false],
  ['+cl_liveapi_ws_event_delay', 'Live API', '事件广播延迟', '', false],
  ['+cl_liveapi_requests_psk', 'Live API', '请求预共享密钥', '', false],
  ['+cl_liveapi_requests_psk_tries', 'Live API', '密钥错误容忍次数', '10', false],
  ['+cl_liveapi_session_name', 'Live API', '会话标识名', '', false],
];

export const CATALOGUE = ROWS.map(([key, category, name, defaultVal, recommended]) => ({
  key, category, name, defaultVal, recommended, hasValue: defaultVal !== null,
  exclusiveWith: key === '-render_on_input_thread' ? ['-no_render_on_input_thread']
    : key === '-no_render_on_input_thread' ? ['-render_on_input_thread'] : [],
}));

export const PLATFORM_NAME = { steam: 'Steam', ea: 'EA app' };

let counter = 0;
export function newPlan(count) {
  counter += 1;
  const now = Date.now();
  return {
    id: (globalThis.crypto && crypto.randomUUID) ? crypto.randomUUID() : `plan-${now}-${counter}`,
    name: `新启动方案 ${count + 1}`,
    mode: 'managed',
    args: {},
    lastApplied: {},
    createdAt: now,
    updatedAt: now,
  };
}

// One launch argument per line, in catalogue order: what the launcher checks argument by argument.
export function argLines(plan) {
  if (!plan || plan.mode === 'game-default') return [];
  const lines = [];
  for (const entry of CATALOGUE) {
    if (!(entry.key in plan.args)) continue;
    const value = String(plan.args[entry.key] ?? '').trim();
    if (!entry.hasValue) lines.push(entry.key);
    else if (value) lines.push(`${entry.key} ${value}`);
  }
  return lines;
}

export function toggleArg(plan, entry, on) {
  const args = { ...plan.args };
  if (on) {
    args[entry.key] = entry.hasValue ? (entry.defaultVal || '1') : '';
    for (const k of entry.exclusiveWith) delete args[k];
  } else {
    delete args[entry.key];
  }
  return { ...plan, args, updatedAt: Date.now() };
}

// The fingerprint of what a plan would write: arguments and mode.
export function planFingerprint(plan) {
  return JSON.stringify([plan.mode, argLines(plan)]);
}

export function pendingCount(plan, platform) {
  const last = plan && plan.lastApplied && plan.lastApplied[platform];
  if (!last) return argLines(plan).length;
  const before = new Set(last.lines || []);
  const now = argLines(plan);
  let n = now.filter((l) => !before.has(l)).length;
  n += [...before].filter((l) => !now.includes(l)).length;
  return n;
}

// Levels of the read-only checklist, from what its calls returned (undefined: unknown).
export function checklistItems({ platform, detection, pending, game, steam, video, perf, snapshots }) {
  const name = PLATFORM_NAME[platform];
  const items = [];
  if (game === true) items.push(['warn', 'Varo 正在运行', '对局中无法应用启动项；写平台前会先确认游戏已退出。']);
  else if (game === false) items.push(['ok', 'Varo 未运行', '当前可以安全地应用配置或启动游戏。']);
  else items.push(['info', '游戏状态未知', '未能读取 Varo 进程状态。']);
  if (!detection) items.push(['info', '平台尚未检测', '打开页面时会自动检测 Steam / EA app。']);
  else if (platform === 'steam' ? detection.steam_installed && detection.varo_in_steam : detection.ea_installed && detection.varo_in_ea)
    items.push(['ok', `${name} 已识别`, '平台与 Varo 安装位置检测正常。']);
  else items.push(['warn', `${name} 或 Varo 未识别`, '应用启动项前需要先识别平台与游戏安装位置。']);
  if (pending > 0) items.push(['warn', `有 ${pending} 项待应用变更`, '本地方案与平台启动选项不一致，记得先完成应用。']);
  else items.push(['ok', '启动项已同步', '本地方案没有待写入平台的变更。']);
  if (!video) items.push(['info', '画面配置状态未知', '未能读取 videoconfig.txt 状态。']);
  else if (!video.exists) items.push(['info', '未找到 videoconfig.txt', '先启动一次 Varo（进入大厅即可）自动生成。']);
  else if (video.readonly) items.push(['info', 'videoconfig.txt 为只读', '保存画面设置时会自动清除只读属性。']);
  else items.push(['ok', 'videoconfig.txt 可读写', '画面设置文件存在且未锁定。']);
  if (!perf) items.push(['info', '性能状态未知', '未能读取性能模块状态。']);
  else if (perf.recoveryRequired) items.push(['error', '存在未恢复的性能事务', '请先到性能优化页完成恢复，否则系统可能停留在优化状态。']);
  else items.push(['ok', '性能优化无遗留事务', '没有需要恢复的系统改动。']);
  if (platform === 'steam' && steam === true) items.push(['info', 'Steam 正在运行', '一键应用会先自动退出 Steam 以避开内存缓存覆盖写入。']);
  else if (platform === 'ea') items.push(['info', '应用前请退出 EA app', 'EA app 退出时可能覆盖外部写入，应用前请先完全退出。']);
  const n = (snapshots || []).length;
  if (n > 0) items.push(['ok', `有 ${n} 个应用前快照`, '每次写入前自动创建，可用于回滚（恢复能力保留在后端命令层）。']);
  else items.push(['info', '暂无应用前快照', '首次应用启动项后会自动创建。']);
  return items.map(([level, title, detail]) => ({ level, title, detail }));
}

export function overallState(items) {
  if (items.some((i) => i.level === 'error')) return '发现问题，需先处理';
  if (items.some((i) => i.level === 'warn')) return '有需要留意的项目';
  return '一切就绪';
}
