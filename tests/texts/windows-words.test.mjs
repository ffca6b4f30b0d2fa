// Every string a player can read (tests/texts/user-strings.mjs) is checked for the words of Windows
// mechanisms this build does not use: a text says what the program really does on Linux, or that
// Linux has no such thing. The few texts that speak of Windows on purpose are allowed below, each
// with its reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { relative } from 'node:path';
import { sourceFiles } from '../source/tree.mjs';
import { cppStrings, jsStrings, userStrings, vueStrings } from './user-strings.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

export const WORDS = [
  ['Win32', /win32/i],
  ['HKLM', /HKLM|HKEY_LOCAL_MACHINE/i],
  ['HKCU', /HKCU|HKEY_CURRENT_USER/i],
  // The program's own store may be named, as long as the text says it is the program's.
  ['注册表', /(?<!本程序的)注册表|注册表(?!存储)/],
  ['组策略', /组策略/],
  ['资源管理器', /资源管理器/],
  ['Program Files', /Program Files/i],
  ['.exe', /\.exe\b/i],
  ['D3D', /D3D|Direct3D/],
  ['DXGI', /DXGI/i],
  ['NVAPI', /NVAPI/i],
  ['N 卡', /N\s?卡/],
  ['WMI', /\bWMI\b/i],
  ['powercfg', /powercfg/i],
  ['schtasks', /schtasks/i],
  ['MMCSS', /MMCSS/i],
  ['EcoQoS', /EcoQoS/i],
  ['FTH', /\bFTH\b/],
  ['UserGpuPreferences', /UserGpuPreferences/i],
  ['事件查看器', /事件查看器/],
  ['Defender', /Defender/i],
  ['ipconfig', /ipconfig/i],
  ['UAC', /\bUAC\b/],
  ['管理员身份', /管理员身份/],
  ['Win as a key', /(?<![A-Za-z])Win(?![A-Za-z0-9])/],
  // What this build does its own way on Linux, told as if it did Windows' thing: colour
  // management, power schemes (the cpufreq governor here), priority classes (nice values here),
  // DirectX components (Proton's own under Proton), the game's graphics settings file.
  ['自动管理颜色', /自动管理颜色/],
  ['电源方案', /高性能方案|原方案/],
  ['优先级类', /ABOVE_NORMAL|BELOW_NORMAL|_PRIORITY_CLASS\b/],
  ['DirectX 组件', /DirectX\s*(组件|运行库|运行时)|(安装|更新|修复)\s*DirectX/],
  ['录像配置', /录像配置/],
  // A fixed text cannot have measured anything on the player's machine.
  ['本机实测', /本机实测/],
  // What the program says of itself and breaks: the tuner reads the game's /proc entry and changes
  // its scheduling, the game-config views write the game's own files.
  ['不读游戏进程', /不读(取)?游戏进程/],
  ['不改游戏文件', /不(改|修改|改动)游戏(的)?(配置)?文件/],
  ['只改本地配置', /只改本地配置/],
];

// The game's own process names: a game under Proton keeps them, and the player meets them there.
const GAME_NAMES = /\br5varo(_dx12)?\.exe\b/gi;

const KNOWLEDGE = 'ui/web/src/views/fix/knowledge.js';
export const ALLOWED = [
  {
    why: 'a step or one-click action of the knowledge base marked "仅适用于 Windows", kept in its place for players who know it from there',
    file: KNOWLEDGE,
    when: (s) => s.text.includes('仅适用于 Windows') || /\bWIN(_LABEL)?\(\s*$/.test(s.before),
  },
  {
    why: 'the game\'s own crash message: under Proton it reports the same DXGI error, and players search for it by that name',
    file: KNOWLEDGE,
    when: (s) => /^(crash-dxgi|DXGI|DXGI_ERROR_DEVICE_REMOVED \/ HUNG（0x887A0005）|游戏中突然崩溃并提示 DXGI 错误。)$/.test(s.text),
  },
  {
    why: 'a text that says Linux has no counterpart of the Windows mechanism it names',
    when: (s) => s.text.includes('Linux 上没有对应的'),
  },
  {
    why: 'the file-name rule of per-game bindings: a program\'s name is stored with ".exe", as every copy of the settings reads it',
    file: /^ui\/web\/src\/views\/(crosshair\/glyph|color\/logic)\.js$/,
    when: (s) => /^(\{\})?\.exe$/.test(s.text),
  },
  {
    why: 'the stored hotkey text names the key "Win", as every copy of the settings reads it; the page shows it as Super',
    file: 'ui/web/src/views/crosshair/glyph.js',
    when: (s) => s.text === 'Win',
  },
];

const fileMatches = (rule, file) =>
  rule.file === undefined || (typeof rule.file === 'string' ? rule.file === file : rule.file.test(file));

export function findings(strings) {
  const found = [];
  for (const s of strings) {
    const text = s.text.replace(GAME_NAMES, '');
    const words = WORDS.filter(([, re]) => re.test(text)).map(([w]) => w);
    if (!words.length) continue;
    if (ALLOWED.some((rule) => fileMatches(rule, s.file) && rule.when(s))) continue;
    found.push(`${s.file}:${s.line}: [${words.join(', ')}] ${s.text}`);
  }
  return found;
}

test('the readers find the strings a player reads', () => {
  const cpp = cppStrings([
    '// 注释里的 Win32 不算',
    'auto a = "打开" "资源管理器";',
    "char c = '\"'; int n = 1'000;",
    'auto b = R"x(原始 "HKLM" 文本)x";',
    'auto e = "no Chinese: HKLM";',
    'auto f = u8"宽 \\"DXGI\\" 字符";',
  ].join('\n'));
  assert.deepEqual(cpp.map((s) => [s.line, s.text]), [[2, '打开资源管理器'], [4, '原始 "HKLM" 文本'], [6, '宽 \\"DXGI\\" 字符']]);

  const js = jsStrings("const r = /'/g; const t = `按 ${x ? 'Win' : \"Ctrl\"} 键`; // 'Defender'\nconst d = a / b / 'c';");
  assert.deepEqual(js.map((s) => s.text).sort(), ['Ctrl', 'Win', 'c', '按 {} 键']);

  const vue = vueStrings([
    '<template>',
    '  <!-- 注释：事件查看器 -->',
    '  <button :title="on ? \'关闭到托盘\' : \'最小化\'" aria-label="关闭">{{ label }} 文字 N 卡</button>',
    '  <template v-if="x"><p>内层</p></template>',
    '</template>',
    '<script setup>',
    "const k = 'Win';",
    '</script>',
  ].join('\n'));
  const texts = vue.map((s) => s.text.trim()).filter(Boolean);
  for (const want of ['关闭到托盘', '最小化', '关闭', '文字 N 卡', '内层', 'Win']) assert.ok(texts.includes(want), want);
  assert.ok(!texts.some((t) => t.includes('事件查看器')));
});

test('the word list and its allowances', () => {
  const s = (text, file = 'app/x.cpp', before = '') => ({ file, line: 1, text, before });
  const cases = [
    [s('已在资源管理器中打开日志目录 {}'), 1],
    [s('（Win32 错误 {}）'), 1],
    [s('必须带修饰键（Ctrl / Alt / Shift / Win）'), 1],
    [s('Windows 日志'), 0],
    [s('读取注册表设置失败'), 1],
    [s('未配置（本程序的注册表存储中无该值）'), 0],
    [s('未检测到可信 r5varo.exe 身份'), 0],
    [s('找不到采集组件 lumo-capture.exe'), 1],
    [s('Linux 上没有对应的多媒体调度服务（MMCSS），不做体检'), 0],
    [s('打开事件查看器', KNOWLEDGE), 1],
    [s('打开事件查看器', KNOWLEDGE, "label: WIN_LABEL("), 0],
    [s('仅适用于 Windows：以管理员身份运行 ipconfig', 'app/x.cpp'), 1],
    [s('.exe', 'ui/web/src/views/crosshair/glyph.js'), 0],
    [s('如 chrome.exe', 'ui/web/src/views/crosshair/glyph.js'), 1],
    [s('系统上报高级色彩（HDR 或 Windows「自动管理颜色」）'), 1],
    [s('已启用：仅临时切换现有高性能方案，并保存原方案供恢复'), 1],
    [s('已启用：仅临时把各 CPU 的频率调速器（cpufreq governor）切换到 performance'), 0],
    [s('对局中识别帧工作线程并提升到 ABOVE_NORMAL'), 1],
    [s('显卡驱动或 DirectX 组件缺失', KNOWLEDGE), 1],
    [s('Proton 把 DirectX 转译到 Vulkan', KNOWLEDGE), 0],
    [s('删除录像配置文件', KNOWLEDGE), 1],
    [s('硬件编码器不接受实时码率调整（本机实测 Intel QSV H.264 必然失败）'), 1],
    [s('只查公开数据、改本地配置；不读游戏进程，也不改游戏文件。', 'ui/web/src/components/account/AuthGate.vue'), 1],
    [s('账号只保存邮箱；不读取游戏进程数据'), 1],
    [s('只查公开数据、只改本地配置'), 1],
    [s('性能优化读取游戏进程的状态；不读写游戏内存，也不改游戏本体。'), 0],
    // True negations and the knowledge base's Windows-only steps stay allowed for the new words too.
    [s('Linux 上没有对应的 DirectX 窗口化交换链升级设置，不写入'), 0],
    [s('仅适用于 Windows：安装 DirectX 运行库', KNOWLEDGE), 0],
    [s('仅适用于 Windows：安装 DirectX 运行库'), 1],
  ];
  for (const [str, n] of cases) assert.equal(findings([str]).length, n, str.text);
});

test('no user-facing string names a Windows mechanism this build does not use', () => {
  const strings = [...userStrings(ROOT)];
  // A walk that found nothing would pass without looking.
  assert.ok(strings.some((s) => s.file === 'app/autostart.cpp'), `no C++ strings under ${ROOT}`);
  assert.ok(strings.some((s) => s.file === KNOWLEDGE), `no web strings under ${ROOT}`);
  assert.deepEqual(findings(strings), []);
});

// Texts mended before, named exactly: none of them may come back anywhere in the sources.
const GONE = [
  'Windows 拒绝对进程', 'UAC 弹窗被拒绝', 'Windows 错误码', 'services.msc', 'Windows 指针加速',
  'Windows 最佳性能滑块', '0.5ms 系统计时器', 'WMI 无返回', 'nvapi64.dll', 'NVIDIA 数字震动', 'N 卡直连', '蓝屏',
  'Windows OCR', 'Windows 版本', 'MODIFICATION-NOTICE', 'RoamingAppData', '以管理员身份运行', '首次应用将清空平台启动项',
  '设备管理器', 'Invalid Parameters', 'EasyAntiCheat.sys',
  '%USERPROFILE%\\Saved Games', 'D:\\Games\\Saved Games', '清空平台启动项（对齐为空）', '用 WGC 采集同一块屏',
  '系统采集接口（Windows Runtime）',
  '不读游戏进程，也不改游戏文件', 'Intel QSV H.264 必然失败', 'Windows「自动管理颜色」',
];

test('the texts mended before stay gone', () => {
  const TEXT = /\.(c|cc|cpp|h|hpp|js|mjs|vue|json|html|css|md|sh|cmake|txt|in|py)$|^CMakeLists\.txt$/;
  const files = [...sourceFiles(ROOT, (name) => TEXT.test(name) && !/_test\.(cpp|hpp)$|\.test\.mjs$/.test(name),
    new Set(['tests', 'fuzz']))];
  const found = [];
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    for (const gone of GONE) if (text.includes(gone)) found.push(`${relative(ROOT, file)}: ${gone}`);
  }
  assert.deepEqual(found, []);
});
