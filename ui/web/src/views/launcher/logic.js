// The launch page's model: the argument catalogue, the plans kept in the shell store's
// "profiles.json", a plan's launch argument lines (one argument per line, so the launcher checks
// each on its own), and how a plan compares with what was last applied to a platform.

export const CATEGORIES = ['常规', '帧率', '画面', '声音', '系统', '显示信息', '匹配', 'CPU', '鼠标', '手柄', 'Live API'];
export const FOV_MIN = 70;
export const FOV_MAX = 120;
export const FOV_QUICK = [90, 100, 104, 110, 120];
export const LIVE_API_PORT = 7777;
export const PLATFORM_NAME = { steam: 'Steam', ea: 'EA app' };
export const PLATFORM_KEY = 'varotoolkit_launch_platform';

// Shown with a badge: each changes more than its name suggests.
const RISKY = new Set(['-nomouse', '+CrossPlay_user_optin', '+cl_liveapi_allow_requests', '+building_cubemaps', '-threads',
  '-limitvsconst', '+cl_ragdoll_collide']);

const sw = (value = '') => ({ kind: 'switch', value });
const whole = (def) => ({ kind: 'whole', def });
const choice = (def, presets) => ({ kind: 'choice', def, presets });
const free = (def = '') => ({ kind: 'text', def });

// [key, category, name, value, recommended, description]
const ROWS = [
  ['-novid', '常规', '禁用开场动画', sw(), true, '跳过 EA 的启动动画，加快启动速度（也避免开场爆音）。'],
  ['+fps_max', '帧率', 'FPS 上限', whole('144'), true,
    '设置游戏帧率上限（填 0 表示不限制）。直接填数值（如 144、165，一般与显示器刷新率一致），可减少画面撕裂与显卡负载。'],
  ['+lobby_max_fps', '帧率', '大厅 FPS 上限',
    choice('60', [['0', '无限制'], ['15', '15 FPS'], ['30', '30 FPS'], ['60', '60 FPS'], ['144', '144 FPS']]), true,
    '设置大厅/菜单界面的帧率上限（降低可减少显卡负载和发热）。'],
  ['-refresh', '帧率', '刷新率上限',
    choice('144', [['60', '60 Hz'], ['95', '95 Hz'], ['120', '120 Hz'], ['144', '144 Hz'], ['240', '240 Hz'], ['300', '300 Hz'], ['360', '360 Hz']]),
    false, '设置显示器刷新率上限，与你的显示器刷新率一致即可。'],
  ['-forcenovsync', '帧率', '禁用垂直同步（V-SYNC）', sw(), false, '强制关闭垂直同步，通常配合 FPS 上限使用，可降低输入延迟。'],
  ['-fullscreen', '画面', '全屏模式', sw(), false, '以全屏模式启动游戏（独占全屏，输入延迟最低）。'],
  ['+cl_fovScale', '画面', '视野角（FOV）', { kind: 'fov', def: '1.275' }, true,
    '直接填度数（70~120），软件自动换算。游戏内滑条上限 110°，120° 需通过 cl_fovScale 实现；104° 是职业玩家常用值。'],
  ['+mat_wide_pillarbox', '画面', '左右黑边（Pillarbox）', choice('0', [['0', '禁用黑边（拉伸填满）'], ['1', '显示黑边（16:9 游玩）']]), true,
    '控制左右黑边显示。0=禁用黑边（画面拉伸填满屏幕）；1=显示黑边（非 16:9 屏幕以 16:9 比例游玩，画面不拉伸）。'],
  ['+mat_no_stretching', '画面', '禁用分辨率拉伸', sw('1'), false, '禁止游戏画面被拉伸（使用原生比例显示）。'],
  ['+building_cubemaps', '画面', '+building_cubemaps（拉伸专用）', sw('1'), false,
    '每次启动重建光照贴图（cubemaps），仅在切换显示分辨率后需要，会明显增加启动加载时间。通常无需手动开启。'],
  ['-limitvsconst', '画面', '修改顶点着色器数量', sw(), false, '将顶点着色器数量改为 256，可能小幅提升性能。'],
  ['+cl_ragdoll_collide', '画面', '修改物理效果', sw('1'), false, '修改尸体等物理效果，可能小幅提升性能。'],
  ['+cl_is_softened_locale', '画面', '击杀效果改为红光', sw('1'), true, '将击杀血雾效果改为红光风格（softened locale），社区流行的视觉调整。'],
  ['+miles_language', '声音', '游戏配音语言', choice('english', [['english', '英语配音'], ['mandarin', '中文配音'], ['japanese', '日语配音']]), false,
    '切换配音语言（Varo 使用 Miles 音频引擎）。日语等语言需先在游戏内额外下载语音包。'],
  ['+clip_mouse_to_letterbox', '系统', '鼠标不限制在黑边内', sw('1'), false, '拉伸分辨率时，鼠标光标不会被限制在屏幕黑边区域内。'],
  ['+mat_minimize_on_alt_tab', '系统', '失焦时最小化窗口', sw('1'), false, 'Alt+Tab 切出游戏时自动最小化窗口。'],
  ['-preload', '系统', '启动时优先加载数据', sw(), false, '游戏启动时优先加载所需数据，可能加快进图速度。'],
  ['+cl_forcepreload', '系统', '对局前预加载数据', sw('1'), true, '进入对局前预先加载地图、音效等数据，可能减少对局开始时的卡顿。'],
  ['+cl_showfps', '显示信息', '性能信息悬浮显示', sw('1'), true, '显示 FPS、Ping 等性能信息（等同于游戏内「性能显示」设置）。'],
  ['+cl_showpos', '显示信息', '玩家信息悬浮显示', sw('1'), true, '显示用户名、坐标、移动速度等信息（练习身法时有用）。'],
  ['+CrossPlay_user_optin', '匹配', '跨平台匹配', choice('0', [['0', '禁用跨平台'], ['1', '启用跨平台']]), false,
    '控制跨平台匹配。0=禁用跨平台（只匹配同平台玩家）；1=启用跨平台。'],
  ['+mat_queue_mode', 'CPU', '线程模式', choice('-1', [['-1', '系统（默认）'], ['-2', 'Legacy'], ['0', '0'], ['2', '2']]), false,
    '修改 CPU 线程模式。建议保持 -1（系统默认），如遇到卡顿可尝试 2。'],
  ['-no_render_on_input_thread', 'CPU', '渲染与输入线程分离', sw(), false,
    '多线程渲染时不使用与输入处理相同的 CPU 核心。8 核及以上的 CPU 游戏已默认开启，无需重复添加；核心数较少时可用它手动开启。'],
  ['-render_on_input_thread', 'CPU', '关闭渲染与输入线程分离', sw(), false,
    '将默认开启的渲染与输入线程分离停用，让渲染回到与输入处理相同的线程。仅在需要排查输入延迟问题时使用，一般无需添加。'],
  ['-high', 'CPU', '进程优先级设为「高」', sw(), true, '将 Varo 的 CPU 优先级设为高，减少被其他程序抢占（后台开直播/录屏时推荐）。'],
  ['-threads', 'CPU', '自定义线程数', free('4'), false, '设置 Varo 使用的 CPU 线程数，一般无需修改。'],
  ['+m_rawinput', '鼠标', '启用原始输入', sw('1'), true, '启用鼠标原始输入（Raw Input），绕过系统加速，职业选手标配。'],
  ['-nomouse', '鼠标', '禁用鼠标功能', sw(), false, '禁用鼠标功能（游戏中无法使用鼠标操作），可能提升性能。'],
  ['-nojoy', '手柄', '禁用摇杆功能', sw(), false, '禁用控制器的摇杆功能，纯键鼠玩家可开启以提升性能。'],
  ['-noff', '手柄', '禁用控制器震动', sw(), false, '禁用控制器的震动功能，可能小幅提升性能。'],
  ['+cl_liveapi_enabled', 'Live API', '启用 Live API', sw('1'), false,
    '勾选并应用后，游戏启动时会把实时比赛事件推送给本机工具箱（仅本机回环）。注意：真机实测当前版本（LiveAPI 2.4）官方匹配服务器不对普通对局推送事件，此功能暂缓，待服务端放开后再启用。'],
  ['+cl_liveapi_allow_requests', 'Live API', '允许处理外部请求', sw('1'), false, '允许 Live API 接收并执行外部请求。'],
  ['+cl_liveapi_pretty_print_log', 'Live API', 'JSON 输出格式化', sw('1'), false, 'Live API 的 JSON 输出进行美化排版。'],
  ['+cl_liveapi_use_protobuf', 'Live API', 'Protobuf 序列化', sw('1'), false, 'Live API 使用 protobuf 作为序列化格式（关闭则为 JSON）。'],
  ['+cl_liveapi_ws_keepalive', 'Live API', 'WebSocket Ping 间隔', free('30'), false, 'Live API WebSocket 向已连接服务器发送 Ping 的间隔（秒）。'],
  ['+cl_liveapi_ws_retry_count', 'Live API', 'WebSocket 重试次数', free('5'), false, 'Live API WebSocket 判定连接不可用前的重试次数。'],
  ['+cl_liveapi_ws_retry_time', 'Live API', 'WebSocket 重试间隔', free('30'), false, 'Live API WebSocket 每次重试前的等待时间（秒）。'],
  ['+cl_liveapi_ws_timeout', 'Live API', 'WebSocket 超时', free('300'), false, 'Live API WebSocket 的超时时间（秒）。'],
  ['+cl_liveapi_ws_lax_ssl', 'Live API', '放宽 SSL 证书校验', sw('1'), false,
    '允许 Live API 连接使用自签名证书的 wss 服务器；连接本地 ws:// 地址时无需关心此项。'],
  ['+cl_liveapi_ws_event_delay', 'Live API', '事件广播延迟', free(), false,
    'Live API 向所有连接广播事件前统一延迟的秒数；直播场景可避免观众通过数据提前看到战况。'],
  ['+cl_liveapi_requests_psk', 'Live API', '请求预共享密钥', free(), false,
    '反向请求通道的预共享密钥：设置后只有携带该密钥的请求会被游戏执行，防止本机其他程序随意指挥游戏。请妥善保密，且仅使用字母、数字、下划线或连字符。'],
  ['+cl_liveapi_requests_psk_tries', 'Live API', '密钥错误容忍次数', free('10'), false,
    '携带错误密钥的请求允许的尝试次数，超过后游戏会断开连接（最小 10）。'],
  ['+cl_liveapi_session_name', 'Live API', '会话标识名', free(), false,
    '在收数服务器端标识本次游戏客户端会话，多设备联调时用于区分事件来源；仅限字母、数字、下划线或连字符。'],
];

const EXCLUSIVE = { '-no_render_on_input_thread': ['-render_on_input_thread'], '-render_on_input_thread': ['-no_render_on_input_thread'] };

export const CATALOGUE = ROWS.map(([key, category, name, v, recommended, desc]) => ({
  key, category, name, desc, recommended,
  hasValue: v.kind !== 'switch',
  defaultVal: v.kind === 'switch' ? v.value : v.def,
  presets: v.kind === 'choice' ? v.presets.map(([value, label]) => ({ value, label })) : [],
  customInput: v.kind === 'whole',
  fovMode: v.kind === 'fov',
  risky: RISKY.has(key),
  exclusiveWith: EXCLUSIVE[key] || [],
}));
const BY_KEY = new Map(CATALOGUE.map((e) => [e.key, e]));
export const entryFor = (key) => BY_KEY.get(key);
export const enabledValue = (entry) => (entry && entry.defaultVal) || '1';

// ---- values ----

export const fovToFile = (deg) => String(Number((1 + (deg - FOV_MIN) * 0.01375).toFixed(6)));
export function fileToFov(value) {
  const v = Number(value);
  return Math.round(FOV_MIN + ((Number.isFinite(v) && String(value).trim() !== '' ? v : 1.275) - 1) / 0.01375);
}
// Degrees typed by the user: rounded and kept in range; null when not a number.
export function fovInput(text) {
  const n = Number(String(text).trim());
  if (String(text).trim() === '' || !Number.isFinite(n)) return null;
  return fovToFile(Math.min(FOV_MAX, Math.max(FOV_MIN, Math.round(n))));
}
// A whole number typed by the user, or null to refuse it.
export function wholeInput(text) {
  const t = String(text).trim();
  const n = Number(t);
  if (t === '' || !Number.isFinite(n) || n < 0) return null;
  const r = String(Math.round(n));
  return /^\d+$/.test(r) ? r : null;
}
// A value as the user reads it: degrees for the field of view, a preset's label, else as stored.
export function shownValue(key, value) {
  const e = entryFor(key);
  if (e && e.fovMode) return `${fileToFov(value)}°`;
  const preset = e && e.presets.find((p) => p.value === value);
  return preset ? preset.label : value;
}

// ---- plans ----

export const effectiveMode = (plan) => (plan && (plan.mode === 'game-default' || plan.allOff) ? 'game-default' : 'managed');

function uuid() {
  if (globalThis.crypto && crypto.randomUUID) return crypto.randomUUID();
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = Math.floor(Math.random() * 16);
    return (c === 'x' ? r : (r % 4) + 8).toString(16);
  });
}

export function newPlan(count, now = Date.now()) {
  return { id: uuid(), name: `新启动方案 ${count + 1}`, args: {}, mode: 'managed', createdAt: now, updatedAt: now, lastApplied: {} };
}

export function duplicatePlan(plan, now = Date.now()) {
  return { ...newPlan(0, now), name: `${plan.name}（副本）`, args: { ...plan.args }, mode: effectiveMode(plan) };
}

// The first of two keys that cannot be on together wins, in stored order.
export function dropExclusive(args) {
  const out = {};
  const dropped = new Set();
  for (const [k, v] of Object.entries(args)) {
    if (dropped.has(k)) continue;
    out[k] = v;
    for (const x of (entryFor(k) || {}).exclusiveWith || []) dropped.add(x);
  }
  for (const k of dropped) delete out[k];
  return out;
}

function readArgs(raw) {
  const out = {};
  if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
    for (const [k, v] of Object.entries(raw)) {
      if (typeof v === 'string') out[k] = v;
      else if (typeof v === 'number' && Number.isFinite(v)) out[k] = String(v);
    }
  }
  return dropExclusive(out);
}

// The stored list as the page works on it; nothing in it can stop the page.
export function readPlans(stored, now = Date.now()) {
  if (!Array.isArray(stored)) return [];
  return stored.map((raw, i) => {
    const p = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    const args = readArgs(p.args);
    if (p.liveapi && p.liveapi.enabled === true && !('+cl_liveapi_enabled' in args)) args['+cl_liveapi_enabled'] = '1';
    const lastApplied = {};
    for (const platform of ['steam', 'ea']) {
      const l = p.lastApplied && p.lastApplied[platform];
      if (!l || typeof l !== 'object' || typeof l.fingerprint !== 'string' || typeof l.appliedAt !== 'number') continue;
      lastApplied[platform] = {
        fingerprint: l.fingerprint, appliedAt: l.appliedAt,
        ...(typeof l.snapshotId === 'string' ? { snapshotId: l.snapshotId } : {}),
        args: readArgs(l.args), mode: l.mode === 'game-default' ? 'game-default' : 'managed',
      };
    }
    const name = typeof p.name === 'string' ? p.name.trim() : '';
    return {
      id: typeof p.id === 'string' && p.id ? p.id : uuid(),
      name: name || `启动方案 ${i + 1}`,
      args,
      mode: effectiveMode(p),
      createdAt: typeof p.createdAt === 'number' ? p.createdAt : now,
      updatedAt: typeof p.updatedAt === 'number' ? p.updatedAt : now,
      lastApplied,
    };
  });
}

// One launch argument per line, in the order the arguments were chosen.
export function argLines(plan) {
  if (!plan || effectiveMode(plan) === 'game-default') return [];
  const args = dropExclusive(plan.args || {});
  const lines = [];
  for (const [key, value] of Object.entries(args)) {
    const e = entryFor(key);
    if (key.startsWith('-')) lines.push(e && e.hasValue ? `${key} ${value}` : key);
    else if (key.startsWith('+')) lines.push(e && e.hasValue ? `${key} ${value}` : `${key} ${enabledValue(e)}`);
  }
  if ('+cl_liveapi_enabled' in args) {
    // The game then sends its live events as JSON to the local receiver.
    if (!('+cl_liveapi_use_protobuf' in args)) lines.push('+cl_liveapi_use_protobuf 0');
    lines.push(`+cl_liveapi_ws_servers ws://127.0.0.1:${LIVE_API_PORT}`);
  }
  return lines;
}

export function planFingerprint(plan) {
  const args = Object.entries(plan.args || {}).sort((a, b) => a[0].localeCompare(b[0]));
  return JSON.stringify({ mode: effectiveMode(plan), args });
}

function differingKeys(now, before) {
  const keys = [...Object.keys(now), ...Object.keys(before).filter((k) => !(k in now))];
  return keys.filter((k) => now[k] !== before[k]);
}

export function pendingCount(plan, platform) {
  if (!plan) return 0;
  const last = plan.lastApplied && plan.lastApplied[platform];
  const mode = effectiveMode(plan);
  const args = plan.args || {};
  if (!last) return Math.max(1, Object.keys(args).length + (mode === 'game-default' ? 1 : 0));
  if (last.fingerprint === planFingerprint(plan)) return 0;
  return (mode !== (last.mode || 'managed') ? 1 : 0) + differingKeys(args, last.args || {}).length;
}

// What the next apply would change, entry by entry: {type: add|remove|modify|mode, key, from, to}.
export function pendingEntries(plan, platform) {
  if (!plan) return [];
  const last = plan.lastApplied && plan.lastApplied[platform];
  const mode = effectiveMode(plan);
  const args = plan.args || {};
  if (!last) {
    const out = Object.entries(args).map(([key, to]) => ({ type: 'add', key, to }));
    if (mode === 'game-default' || !out.length) out.push({ type: 'mode', key: '', to: mode });
    return out;
  }
  if (last.fingerprint === planFingerprint(plan)) return [];
  const out = [];
  if (mode !== (last.mode || 'managed')) out.push({ type: 'mode', key: '', to: mode });
  const before = last.args || {};
  for (const key of differingKeys(args, before)) {
    if (!(key in before)) out.push({ type: 'add', key, to: args[key] });
    else if (!(key in args)) out.push({ type: 'remove', key, from: before[key] });
    else out.push({ type: 'modify', key, from: before[key], to: args[key] });
  }
  return out;
}

export const ENTRY_SIGN = { add: '+', remove: '−', mode: '◆', modify: '±' };
export function entryText(e) {
  if (e.type === 'mode') return '移除工具管理的启动参数（用户已有参数保留）';
  if (e.type === 'add') return `${e.key} · 写入 ${shownValue(e.key, e.to)}`;
  if (e.type === 'remove') return `${e.key} · 移除 ${shownValue(e.key, e.from)}`;
  return `${e.key} · ${shownValue(e.key, e.from)} → ${shownValue(e.key, e.to)}`;
}
export const entryName = (e) => (e.type === 'mode' ? '启动模式' : (entryFor(e.key) || {}).name || e.key);

// ---- plan changes ----

const touched = (plan, args, mode = plan.mode, now = Date.now()) => ({ ...plan, args, mode, updatedAt: now });

export function toggleArg(plan, entry, on) {
  if (effectiveMode(plan) === 'game-default') return plan;
  const args = { ...plan.args };
  if (on) {
    args[entry.key] = enabledValue(entry);
    for (const k of entry.exclusiveWith) delete args[k];
  } else {
    delete args[entry.key];
  }
  return touched(plan, args);
}

export function setArgValue(plan, key, value) {
  if (effectiveMode(plan) === 'game-default') return plan;
  const args = { ...plan.args };
  const v = String(value).trim();
  if (v) args[key] = v; else delete args[key];
  return touched(plan, args);
}

export function addRecommended(plan) {
  const args = { ...plan.args };
  let added = 0;
  for (const e of CATALOGUE) {
    if (e.recommended && !(e.key in args)) {
      args[e.key] = enabledValue(e);
      added += 1;
    }
  }
  return { plan: touched(plan, dropExclusive(args)), added };
}

export function resetRecommended(plan) {
  const args = { ...plan.args };
  for (const e of CATALOGUE) if (e.recommended) args[e.key] = enabledValue(e);
  return touched(plan, dropExclusive(args), 'managed');
}

export const clearAll = (plan) => touched(plan, {}, 'managed');
export const resetToGameDefault = (plan) => touched(plan, {}, 'game-default');

// After deleting plan `id`: the list left (never empty) and the plan now current.
export function deletePlan(plans, id, now = Date.now()) {
  const at = plans.findIndex((p) => p.id === id);
  const left = plans.filter((p) => p.id !== id);
  if (!left.length) left.push(newPlan(0, now));
  const current = left[Math.min(Math.max(at, 0), left.length - 1)];
  return { plans: left, currentId: current.id };
}

// ---- the argument editor ----

export function isOn(plan, key) {
  return !!plan && effectiveMode(plan) === 'managed' && key in (plan.args || {});
}

export function matches(entry, query) {
  const q = query.trim().toLowerCase();
  return !q || `${entry.key} ${entry.name} ${entry.desc}`.toLowerCase().includes(q);
}

// The tab sections: the recommended entries, then each non-empty category in catalogue order.
export function tabSections() {
  const out = [{ id: 'recommended', name: '推荐', entries: CATALOGUE.filter((e) => e.recommended) }];
  CATEGORIES.forEach((c, i) => {
    const entries = CATALOGUE.filter((e) => e.category === c);
    if (entries.length) out.push({ id: `cat-${i}`, name: c, entries });
  });
  return out;
}

export function filtered(plan, query, onlyOn) {
  return CATALOGUE.filter((e) => matches(e, query) && (!onlyOn || isOn(plan, e.key)));
}

// The tab a key press moves to, or null when the key does not move.
export function tabAfterKey(index, count, key) {
  if (key === 'ArrowRight' || key === 'ArrowDown') return (index + 1) % count;
  if (key === 'ArrowLeft' || key === 'ArrowUp') return (index - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

// ---- status ----

const pad = (n) => String(n).padStart(2, '0');
export function stamp(ms) {
  const d = new Date(ms);
  return `${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The sidebar badge of a plan for the target platform: {text, tone, badge}.
export function planStatus(plan, platform, live) {
  const last = plan.lastApplied && plan.lastApplied[platform];
  if (live && live.externally_modified && last && last.appliedAt === live.last_applied_at) {
    return { text: `${PLATFORM_NAME[platform]} 侧已被外部修改`, tone: 'external', badge: '外部' };
  }
  if (effectiveMode(plan) === 'game-default') return { text: '使用游戏默认', tone: 'default', badge: '默认' };
  const n = pendingCount(plan, platform);
  if (n > 0) return { text: `${n} 项待应用`, tone: 'pending', badge: String(n) };
  return { text: '上次由工具应用', tone: 'saved', badge: '✓' };
}

export function planTooltip(plan, platform, live) {
  const last = plan.lastApplied && plan.lastApplied[platform];
  const s = `${Object.keys(plan.args || {}).length} 项参数 · ${planStatus(plan, platform, live).text}`;
  return last ? `${s} · 上次应用 ${stamp(last.appliedAt)}` : s;
}

// The platform choice after detection.
export function choosePlatform(stored, d) {
  if (stored === 'steam' && d.steam_installed) return 'steam';
  if (stored === 'ea' && d.ea_installed) return 'ea';
  if (d.varo_in_steam) return 'steam';
  if (d.ea_installed && !d.steam_installed) return 'ea';
  return 'steam';
}

export function tileState(platform, d) {
  if (!d) return '正在检测…';
  if (platform === 'steam') {
    if (!d.steam_installed) return '未检测到 Steam';
    return d.varo_in_steam ? '已检测 · 库内有 Varo' : '已安装 · 未确认 Varo 位置';
  }
  if (!d.ea_installed) return '未检测到 EA app';
  return d.varo_in_ea ? '已检测 · 已记录游戏目录' : '已安装 · 游戏位置待确认';
}

// ---- the pre-launch checklist ----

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

// ---- the review dialog ----

export function reviewBlocked(i) {
  return !!i && (!i.can_apply || i.risks.some((r) => r.severity === 'blocking'));
}

export function confirmLabel(i, platform, busy) {
  if (busy) return '正在应用…';
  const changes = i.changes.some((c) => c.action !== 'none') || i.current_options !== i.desired_options;
  if (i.can_apply && changes) {
    return i.risks.some((r) => r.code === 'steam-running') ? '确认并退出 Steam 后写入' : `确认写入 ${PLATFORM_NAME[platform]}`;
  }
  return '确认（无变化，仅刷新快照）';
}

// ---- secrets ----

// Values that must not stand in profiles.json in the clear: the page keeps them in a sealed store
// and leaves the key with an empty value in the plan, its applied copies and their fingerprints.
export const SECRET_KEYS = ['+cl_liveapi_requests_psk'];
const SEP = '\u0000';

function blankSecrets(args, where, secrets) {
  if (!args || typeof args !== 'object') return args;
  const out = { ...args };
  for (const k of SECRET_KEYS) {
    if (typeof out[k] === 'string' && out[k] !== '') {
      secrets[`${where}${SEP}${k}`] = out[k];
      out[k] = '';
    }
  }
  return out;
}

function fillSecrets(args, where, secrets) {
  if (!args || typeof args !== 'object') return args;
  const out = { ...args };
  for (const k of SECRET_KEYS) {
    const s = secrets[`${where}${SEP}${k}`];
    if (k in out && out[k] === '' && typeof s === 'string') out[k] = s;
  }
  return out;
}

// The fingerprint is the JSON text of {mode, args as pairs}: its secret values are treated alike.
function mapFingerprint(text, fn) {
  try {
    const fp = JSON.parse(text);
    if (!fp || !Array.isArray(fp.args)) return text;
    return JSON.stringify({ ...fp, args: Object.entries(fn(Object.fromEntries(fp.args))) });
  } catch {
    return text;
  }
}

// A plan as profiles.json keeps it, and its secret values.
export function splitSecrets(plan) {
  const secrets = {};
  const lastApplied = {};
  for (const [p, l] of Object.entries(plan.lastApplied || {})) {
    lastApplied[p] = {
      ...l, args: blankSecrets(l.args, `applied:${p}`, secrets),
      fingerprint: mapFingerprint(l.fingerprint, (a) => blankSecrets(a, `fp:${p}`, secrets)),
    };
  }
  return { plan: { ...plan, args: blankSecrets(plan.args, 'args', secrets), lastApplied }, secrets };
}

export function joinSecrets(plan, secrets) {
  if (!secrets || typeof secrets !== 'object') return plan;
  const lastApplied = {};
  for (const [p, l] of Object.entries(plan.lastApplied || {})) {
    lastApplied[p] = {
      ...l, args: fillSecrets(l.args, `applied:${p}`, secrets),
      fingerprint: mapFingerprint(l.fingerprint, (a) => fillSecrets(a, `fp:${p}`, secrets)),
    };
  }
  return { ...plan, args: fillSecrets(plan.args, 'args', secrets), lastApplied };
}
