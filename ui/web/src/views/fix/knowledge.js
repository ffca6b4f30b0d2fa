// The built-in troubleshooting articles of the repair page, in the order the page lists them, and
// the rules the page applies to them (search ranking, step progress, one-click mapping).

export const CATEGORIES = [
  { name: '启动与反作弊', color: 'red' },
  { name: '连接与错误码', color: 'amber' },
  { name: '网络与延迟', color: 'blue' },
  { name: '崩溃与闪退', color: 'pink' },
  { name: '性能与卡顿', color: 'green' },
  { name: '音频与语音', color: 'accent' },
  { name: '文件与配置', color: 'violet' },
  { name: '账号与其他', color: 'grey' },
];

export const ACTION_COMMANDS = {
  delete_videoconfig: 'fix_delete_videoconfig',
  delete_settings_cfg: 'fix_delete_settings_cfg',
  delete_config_files: 'fix_delete_config_files',
  delete_profile: 'fix_delete_profile',
  flush_dns_reset: 'fix_network_reset',
  disable_ipv6: 'fix_disable_ipv6',
  run_eac_repair: 'fix_run_eac_repair',
  delete_eac_drivers: 'fix_delete_eac_drivers',
  run_eac_setup: 'fix_run_eac_setup',
  open_firewall: 'fix_open_firewall',
  open_event_viewer: 'fix_open_event_viewer',
  open_ea_ban_page: 'fix_open_ea_ban_page',
  open_mic_privacy: 'fix_open_mic_privacy',
  open_sound_settings: 'fix_open_sound_settings',
};

// What this build can really do; the others are Windows mechanisms (kernel drivers, Windows
// network tools, Windows settings pages) that have nothing to act on under Proton.
export const LINUX_ACTIONS = new Set([
  'delete_videoconfig', 'delete_settings_cfg', 'delete_config_files', 'delete_profile', 'open_ea_ban_page',
  'open_sound_settings',
]);

// A step or action a Linux player cannot follow keeps its place but says so.
const WIN = (text) => `仅适用于 Windows：${text}`;
const WIN_LABEL = (text) => `${text}（仅适用于 Windows）`;

const ACT = {
  delete_eac_drivers: { type: 'delete_eac_drivers', label: '删除 EAC 驱动文件', description: WIN('删除 EasyAntiCheat 目录下的 .sys 驱动文件（系统会自动重建），需管理员权限。'), risk: 'medium' },
  run_eac_repair: { type: 'run_eac_repair', label: '运行 EAC 修复服务', description: WIN('打开 EasyAntiCheat.exe 修复工具，请在窗口中选择「Varo Legends」并点击「修复服务」。'), risk: 'low' },
  run_eac_setup: { type: 'run_eac_setup', label: '运行 EAC 安装程序', description: WIN('打开 EasyAntiCheat_Setup.exe，请在窗口中选择「Varo Legends」并点击「安装」。'), risk: 'low' },
  open_firewall: { type: 'open_firewall', label: '打开防火墙设置', description: WIN('打开 Windows Defender 防火墙高级安全设置，请手动添加 Varo Legends 和 EasyAntiCheat 的入站/出站规则。'), risk: 'low' },
  open_ea_ban_page: { type: 'open_ea_ban_page', label: '打开 EA 封禁查询页', description: '在浏览器中打开 EA 封禁与停权帮助页面，登录后可查看封禁状态与申诉指引。', risk: 'low' },
  flush_dns_reset: { type: 'flush_dns_reset', label: '网络重置（DNS/Winsock）', description: WIN('以管理员身份依次执行 ipconfig /flushdns、ipconfig /registerdns、netsh winsock reset、netsh int ip reset。需要管理员权限。'), risk: 'medium' },
  open_mic_privacy: { type: 'open_mic_privacy', label: '打开麦克风隐私设置', description: WIN('打开 Windows 麦克风隐私设置页面，确认已允许 Varo Legends 访问麦克风。'), risk: 'low' },
  open_sound_settings: { type: 'open_sound_settings', label: '打开声音设置', description: '打开声音设置（pavucontrol），请检查默认播放设备，并将采样率设为 48kHz。', risk: 'low' },
  disable_ipv6: { type: 'disable_ipv6', label: '禁用 IPv6（需管理员）', description: WIN('以管理员身份禁用所有网络接口的 IPv6，之后建议重启电脑。如需恢复可在管理员终端运行 netsh interface ipv6 set state enabled。'), risk: 'medium' },
  open_event_viewer: { type: 'open_event_viewer', label: WIN_LABEL('打开事件查看器'), description: WIN('打开 Windows 事件查看器，请在「Windows 日志 → 应用程序」中查找 r5varo.exe / EasyAntiCheat 的错误记录。'), risk: 'low' },
  open_sound_exclusive: { type: 'open_sound_settings', label: '打开声音设置', description: '打开声音设置（pavucontrol），请确认没有其他程序独占播放设备，并将采样率设为 48kHz。', risk: 'low' },
  delete_config_files: { type: 'delete_config_files', label: '重置本地配置文件', description: '删除 videoconfig.txt 和 settings.cfg（会先自动备份），游戏启动时自动重建默认配置。注意：需要重新设置画面与键位。', risk: 'medium' },
  delete_videoconfig: { type: 'delete_videoconfig', label: '删除 videoconfig.txt', description: '删除游戏的画面设置文件（会先自动备份），游戏启动时自动重建。', risk: 'low' },
  delete_profile: { type: 'delete_profile', label: '备份并删除 profile 目录', description: '备份并删除整个本地存档目录（会先自动备份到程序数据目录），游戏启动时自动重建。注意：灵敏度、键位与画面设置需要重新调整。', risk: 'high' },
};

// Under Proton the game's Windows profile lives in its prefix inside the Steam library.
const SAVE = '<Steam 库>/steamapps/compatdata/1172470/pfx/drive_c/users/steamuser/Saved Games/Respawn/Varo';
const [C1, C2, C3, C4, C5, C6, C7, C8] = CATEGORIES.map((c) => c.name);

// One article: steps are texts, or [text, detail] for a step with a preformatted detail.
function art(id, category, title, aliases, symptom, cause, steps, source, difficulty, actions, updatedAt = '2026-08-18') {
  const a = {
    id, category, title, aliases, symptom, cause,
    steps: steps.map((s, i) => (Array.isArray(s) ? { order: i + 1, text: s[0], detail: s[1] } : { order: i + 1, text: s })),
    source, updatedAt, difficulty,
  };
  if (actions) a.autoActions = actions.map((t) => ACT[t]);
  return a;
}

const VERIFY = '在 Steam 或 EA app 中修复 / 验证游戏文件完整性。';
const RESTART = '重启电脑后重新启动游戏。';
const ROUTER = '重启路由器与光猫，优先使用有线（以太网）连接。';
const STATUS = '若持续出现，多为服务器侧问题，关注官方服务器状态并等待修复。';

export const ARTICLES = [
  art('eac-integrity-check', C1, '客户端反作弊系统运行完整性检查失败', ['完整性检查', 'integrity', 'EAC 完整性'], '启动或对局中提示反作弊完整性检查失败并退出。', '游戏文件被修改或损坏，或反作弊服务未能校验客户端文件。', [VERIFY, '关闭修改游戏画面或注入内存的第三方工具（录屏叠加层除外）。', RESTART], '官方', 1),
  art('eac-30005', C1, '错误码 30005：反作弊无法启动', ['30005', '3005', 'EAC 30005'], '启动游戏弹出错误码 30005，反作弊（小蓝熊）无法启动。', 'Easy Anti-Cheat 无法启动，常见原因为 EAC 驱动文件损坏、游戏文件残缺，或 Windows 11 内核栈保护与 EAC 不兼容。', ['先用 EA app 或 Steam 修复游戏文件（Steam：右键游戏 → 属性 → 已安装文件 → 验证游戏文件完整性）。', ['在 Steam 库的「工具」中重新安装「Proton EasyAntiCheat Runtime」后重启电脑（Proton 中没有反作弊内核驱动；Windows 上这一步是删除 EasyAntiCheat 安装目录下的 .sys 驱动文件）。', 'Steam → 库 → 工具 → Proton EasyAntiCheat Runtime → 卸载后重新安装'], WIN('用管理员权限启动游戏 / 启动器一次（Linux 上游戏不需要也不应以 root 启动）。'), WIN('社区方案：Windows 11 若因内核堆栈保护（Kernel Stack Protection）冲突，可暂时关闭相关安全功能或等待 EAC 版本更新兼容。')], '混合', 2, ['delete_eac_drivers']),
  art('eac-30011-40011', C1, '错误码 30011 / 40011：EAC 服务或驱动异常', ['30011', '40011', 'EAC 服务'], '启动时提示 30011 或 40011，反作弊服务无法运行。', 'EasyAntiCheat 服务未正确安装或驱动加载失败。', [['在 Steam 库的「工具」中重新安装「Proton EasyAntiCheat Runtime」（Proton 用它代替 EAC 服务；Windows 上这一步是在游戏目录的 EasyAntiCheat 文件夹中运行 EAC 安装程序，选择「修复服务」）。', 'Steam → 库 → 工具 → Proton EasyAntiCheat Runtime → 卸载后重新安装'], VERIFY, '临时关闭杀毒软件的实时防护后重试。', RESTART], '社区', 2, ['run_eac_repair']),
  art('eac-stuck-loading', C1, '卡小蓝熊（EAC）加载 / 初始化界面', ['小蓝熊', '卡加载', 'EAC 加载', 'eac loading'], '点击启动后长时间停在 EAC 加载画面。', '反作弊服务初始化受阻，常见于服务残缺、杀毒拦截或网络无法连接反作弊服务器。', ['结束游戏与启动器的全部进程后重新启动。', '在 Steam 库的「工具」中重新安装「Proton EasyAntiCheat Runtime」（Windows 上：运行 EasyAntiCheat 修复服务）。', '将游戏目录加入杀毒软件白名单。', '检查网络，必要时使用加速器。', RESTART], '社区', 2, ['run_eac_repair']),
  art('eac-not-installed', C1, '提示未安装 EasyAntiCheat', ['未安装 EAC', 'not installed', 'EasyAntiCheat'], '启动时提示 Easy Anti-Cheat 未安装。', '反作弊组件没有随游戏安装，或安装后被清理。', [['在 Steam 库的「工具」中安装「Proton EasyAntiCheat Runtime」（Windows 上这一步是在游戏目录的 EasyAntiCheat 文件夹运行 EAC 安装程序并点击「安装」）。', 'Steam → 库 → 工具 → Proton EasyAntiCheat Runtime → 安装'], VERIFY, '重新启动游戏。'], '社区', 2, ['run_eac_setup']),
  art('eac-third-party', C1, '反作弊与第三方软件冲突（闪退/报错）', ['冲突', '第三方软件', '外挂误报'], '开启某些软件后游戏闪退或反作弊报错。', '宏工具、内存修改器、部分叠加层或驱动级软件被反作弊拦截。', ['关闭宏、修改器、调速器等可能注入游戏的软件。', '逐个关闭叠加层（Discord、显卡叠加层等）排查。', '重新启动游戏。'], '社区', 1),
  art('eac-whitelist', C1, '无效的游戏可执行文件 / 杀毒软件拦截', ['无效的可执行文件', '杀毒', '防火墙', 'whitelist'], '提示游戏可执行文件无效或启动后立即被拦截。', '杀毒软件或防火墙隔离或阻止了 r5varo.exe 或 EasyAntiCheat。', ['在杀毒软件中恢复被隔离的文件并将游戏目录加入白名单。', VERIFY, WIN('在防火墙中为 r5varo.exe 与 EasyAntiCheat.exe 添加允许规则（Linux 的防火墙按端口而不按程序放行；若启用了 ufw 等防火墙，确认没有拦截出站连接）。')], '官方', 2, ['open_firewall']),
  art('err-leaf', C2, '错误码 code:leaf：无法连接比赛服务器', ['leaf', '叶子', 'code leaf'], '进入对局时提示 code:leaf，无法建立比赛连接。', 'EA 服务器未能应答比赛服务器的连接请求，多为网络链路或服务器侧问题。', ['重启路由器，优先使用有线（以太网）连接。', '重启电脑，重新启动游戏。', '在主界面左下角数据中心更换离自己最近的数据中心。', STATUS], '官方', 1),
  art('err-net', C2, '错误码 code:net：服务器停止应答', ['net', 'code net', '停止应答'], '游戏中提示 code:net 并断开。', '与游戏服务器的连接中断，多为本地网络波动或服务器负载。', [ROUTER, '关闭占用带宽的下载与视频。', '更换数据中心后重试。', STATUS], '官方', 1),
  art('err-wheel', C2, '错误码 code:wheel：连接类错误', ['wheel', 'code wheel', '轮子'], '登录或匹配时提示 code:wheel。', '客户端与服务器握手失败，常见于网络不稳定。', [ROUTER, '重启游戏并重新登录。', STATUS], '官方', 1),
  art('err-cloud', C2, '错误码 code:cloud：连接超时', ['cloud', 'code cloud', '超时'], '登录时长时间等待后提示 code:cloud。', '连接服务器超时，多为线路拥堵或 DNS 解析异常。', ['更换 DNS 或使用加速器。', ROUTER, STATUS], '社区', 1),
  art('err-shoe', C2, '错误码 code:shoe：连接 EA 服务器失败', ['shoe', 'code shoe', 'EA 服务器'], '启动后提示 code:shoe，无法连接 EA 服务器。', 'EA 账户服务无法访问，可能是网络限制或账户服务故障。', ['确认 EA app / Steam 已登录且在线。', ROUTER, STATUS], '官方', 2),
  art('err-snake', C2, '错误码 code:snake：提前退出处罚', ['snake', 'code snake', '退出处罚'], '匹配时提示 code:snake，暂时无法排位。', '近期多次提前退出对局，系统施加了匹配冷却。', ['等待冷却时间结束后再匹配。', '之后尽量完成对局，避免中途退出。'], '官方', 1),
  art('err-100', C2, '错误码 100：账户时区/出生日期不匹配', ['100', '错误码 100', '出生日期'], '登录时提示错误码 100。', '账户资料（地区、出生日期）与平台记录不一致。', ['登录 EA 账户检查出生日期与地区设置。', '确认电脑的日期、时间与时区设置正确。', '重新启动游戏。'], '官方', 1),
  art('err-temp-account', C2, '错误码 110 / 102122：临时账户问题', ['110', '102122', '临时账户'], '登录时提示 110 或 102122。', 'EA 账户处于临时状态或与平台账号的关联未完成。', ['在 EA app 中完成账户资料与邮箱验证。', '确认平台账号已与 EA 账户关联。', '重新启动游戏。'], '官方', 1),
  art('err-429', C2, '错误码 429：服务器维护或停机', ['429', '维护', '停机'], '提示错误码 429，无法进入游戏。', '服务器维护或请求过多，暂时拒绝连接。', ['查看官方公告确认是否在维护。', '等待一段时间后重试。', '避免频繁重复登录。'], '官方', 1),
  art('err-type-null', C2, '错误码 [type=null]：赛季转换崩溃', ['type=null', 'null', '赛季转换'], '赛季更新时提示 [type=null] 并退出。', '赛季切换时客户端数据未能及时更新。', ['完全退出游戏与启动器后重新启动并更新。', VERIFY], '官方', 1),
  art('err-banned', C2, '「此用户不准许在线游戏」：疑似封禁', ['封禁', 'banned', '不准许在线'], '登录时提示此用户不准许在线游戏。', '账户可能被封禁或停权。', ['打开 EA 封禁与停权帮助页面查看说明。', '登录 EA 账户查看封禁状态。', '如有异议按页面指引提交申诉。'], '官方', 1, ['open_ea_ban_page']),
  art('err-profile-other-device', C2, '该个人档案已登录至另一个设备', ['另一个设备', '多设备', 'profile'], '登录时提示个人档案已在另一个设备登录。', '同一账户在其他设备仍处于在线状态。', ['在其他设备上退出游戏或注销账户。', '稍等几分钟后重新登录。'], '官方', 1),
  art('err-match-net-codes', C2, '对局内网络报错（C02043/000222/A00001/D03103/B01060）', ['C02043', '000222', 'A00001', 'D03103', 'B01060'], '对局中弹出一串网络错误码后断开。', '对局连接中断，多为线路丢包或本地网络不稳定。', [ROUTER, '使用加速器或更换数据中心。', STATUS], '社区', 2),
  art('net-accelerator', C3, '高延迟/丢包：使用游戏加速器优化线路', ['加速器', '延迟', '丢包', 'ping'], '游戏内延迟高、丢包频繁。', '跨网或跨境线路质量差。', ['使用支持本游戏的加速器并选择合适节点。', '选择延迟最低的数据中心。', '避免同时运行占用带宽的程序。'], '社区', 1),
  art('net-dns', C3, 'DNS 缓存 / Hosts / 网络重置', ['DNS', 'hosts', 'winsock', '网络重置'], '频繁连接失败，其他网站正常。', 'DNS 缓存或 Hosts 被错误修改，网络协议栈异常。', [['清除 DNS 缓存并重启网络连接。', 'resolvectl flush-caches（使用 systemd-resolved 时）\nsudo systemctl restart NetworkManager'], '检查 /etc/hosts 中是否有与游戏相关的错误条目。', '将 DNS 改为运营商或公共 DNS。', RESTART], '社区', 2, ['flush_dns_reset']),
  art('net-datacenter', C3, '更换数据中心（Data Center）', ['数据中心', 'data center', '机房'], '匹配到的服务器延迟很高。', '自动选择的数据中心不是离你最近的。', ['在主界面按提示打开数据中心列表。', '选择延迟最低、丢包为 0 的数据中心。', '重新匹配。'], '官方', 1),
  art('net-basic', C3, '连接基础排查：路由器/有线/后台/防火墙', ['连接', '基础排查', '路由器'], '经常掉线或无法连接。', '本地网络设备、后台程序或防火墙导致连接不稳定。', [ROUTER, '关闭后台下载与云同步。', '确认防火墙允许游戏联网。', RESTART], '官方', 1),
  art('net-perf-monitor', C3, '游戏内查看延迟/丢包/帧率（显示性能参数）', ['性能参数', '帧率显示', '延迟显示'], '想确认卡顿来自网络还是电脑。', '游戏自带性能显示，默认关闭。', ['在设置 → 游戏性中开启性能显示。', '对局中观察延迟、丢包与帧率。', '据此判断是网络还是硬件问题。'], '官方', 1),
  art('crash-dxgi', C4, 'DXGI_ERROR_DEVICE_REMOVED / HUNG（0x887A0005）', ['DXGI', '0x887A0005', 'device removed', 'hung'], '游戏中突然崩溃并提示 DXGI 错误。', '显卡驱动停止响应，常见于超频、驱动不稳定或供电不足。', ['恢复显卡与显存的默认频率。', '更新或回退显卡驱动。', '降低画质与帧率上限。', '检查电源与显卡供电。'], '社区', 3),
  art('crash-driver', C4, '显卡驱动过时/不兼容导致崩溃', ['驱动', 'driver', '显卡驱动'], '更新后频繁崩溃或画面异常。', '显卡驱动过旧或与新版本游戏不兼容。', ['安装显卡厂商最新的稳定版驱动。', '如新驱动出问题，回退到上一个稳定版本。', ['通过发行版的软件包重新安装显卡驱动后重启电脑。', 'Debian：sudo apt-get install --reinstall <显卡驱动软件包>'], '重新启动游戏。'], '社区', 3),
  art('crash-season', C4, '赛季更新后进不去/闪退', ['赛季更新', '更新后闪退', 'season'], '赛季更新后无法进入或启动即闪退。', '更新文件不完整或旧的着色器缓存与新版本冲突。', ['完全退出游戏与启动器后重新启动。', VERIFY, '更新显卡驱动。', RESTART], '官方', 2),
  art('crash-black-screen', C4, '黑屏 / DX 版本过低', ['黑屏', 'DX', 'DirectX'], '启动后黑屏，或游戏提示 DirectX 版本过低。', 'Proton 把 DirectX 转译到 Vulkan（DXVK 与 vkd3d-proton）：显卡驱动过旧或缺少 Vulkan 支持，或画面配置异常。', ['更新显卡驱动（含 Vulkan 驱动）。', '在 Steam 的游戏属性 → 兼容性中换一个 Proton 版本后重试。', '在启动参数中切换渲染模式后重试。', VERIFY], '社区', 2),
  art('crash-memory', C4, '显存爆满/画质过高导致闪退', ['显存', '画质', 'VRAM'], '对局中加载大场景时闪退。', '纹理等设置超出显存容量。', ['降低纹理串流预算。', '降低分辨率或关闭高消耗特效。', '关闭其他占用显存的程序。', '重新启动游戏。'], '社区', 1),
  art('perf-settings', C5, '画面设置优化（提升帧率/减少卡顿）', ['帧率', '画质', '优化', 'fps'], '帧率低或波动大。', '画面设置超出硬件能力。', ['关闭垂直同步，设置合适的帧率上限。', '降低阴影、环境光遮蔽与特效质量。', '适当降低纹理串流预算。', '在本工具的画面设置页保存后重新启动游戏。'], '社区', 1),
  art('perf-background', C5, '后台程序占用导致卡顿', ['后台', '占用', '卡顿'], '游戏周期性卡顿。', '后台下载、杀毒扫描或浏览器占用资源。', ['关闭不必要的后台程序。', '暂停云同步与杀毒全盘扫描。', '重新启动游戏。'], '社区', 1),
  art('audio-mic', C6, '麦克风没声音 / 队友听不到', ['麦克风', 'mic', '队友听不到'], '游戏内讲话队友听不到。', '系统麦克风权限被关闭或游戏内输入设备选错。', ['在声音设置（pavucontrol）的「输入设备」中确认麦克风未静音且音量正常。', '在游戏音频设置中选择正确的输入设备。', '检查语音模式（按键说话 / 开放麦）。', '重新启动游戏。'], '混合', 1, ['open_mic_privacy']),
  art('audio-hear', C6, '听不到队友语音', ['听不到', '语音', 'voice'], '能听到游戏声音但听不到队友。', '语音音量为 0、输出设备选错或设备被独占。', ['在游戏音频设置中调高语音音量。', '确认系统默认播放设备正确。', '关闭对播放设备的独占控制。', '重新启动游戏。'], '社区', 2, ['open_sound_settings']),
  art('audio-no-device', C6, '找不到音频设备 / 更新后声音消失', ['无声音', '音频设备', 'no sound'], '游戏没有声音或提示找不到音频设备。', '默认播放设备变更或驱动更新后设备异常。', ['检查默认播放设备。', '重新插拔耳机或音箱。', '更新或重装声卡驱动。', '重新启动游戏。'], '社区', 2, ['open_sound_settings']),
  art('account-ban', C8, '封禁查询与申诉', ['封禁查询', '申诉', 'ban'], '想确认账户是否被封禁。', '封禁状态与申诉流程由 EA 帮助中心提供。', ['打开 EA 封禁与停权帮助页面。', '登录后查看封禁状态。', '按指引提交申诉。'], '官方', 1, ['open_ea_ban_page']),
  art('misc-controller', C8, '手柄 / 外设识别异常', ['手柄', 'controller', '外设'], '手柄无响应或按键错乱。', '平台的手柄设置与游戏冲突或驱动异常。', ['在 Steam 中检查控制器设置（按需开关 Steam 输入）。', '重新插拔手柄。', '重新启动游戏。'], '社区', 2),
  art('eac-security-violation', C1, 'Game Security Violation Detected：EAC 安全违规检测（#00000022）', ['Security Violation', '#00000022', '安全违规'], '游戏中弹出安全违规检测并退出。', '反作弊检测到可疑程序（如宏、RGB 控制软件、调试工具）。', ['关闭宏、RGB 灯效控制、超频工具等后台程序。', '在 Steam 库的「工具」中重新安装「Proton EasyAntiCheat Runtime」（Windows 上：运行 EasyAntiCheat 修复服务）。', VERIFY, RESTART], '混合', 2, ['run_eac_repair']),
  art('steam-stuck-launching', C1, 'Steam 卡「正在启动」/ 点击启动无反应', ['正在启动', 'Steam', '无反应'], '点击启动后 Steam 显示正在启动但游戏不出现。', '残留进程未退出或 Steam 与 EA app 联动异常。', ['结束残留的游戏与 EA app 进程。', '重启 Steam 与 EA app。', VERIFY, RESTART], '社区', 2),
  art('ea-app-login-fail', C1, 'EA app 登录失败 / 离线（EC204、105 等）', ['EC204', '105', 'EA app', '离线'], 'EA app 无法登录或显示离线。', 'EA app 缓存损坏或网络无法连接 EA 服务。', ['退出 EA app 后清除其缓存。', ROUTER, '重新登录 EA app。', '使用加速器后重试。'], '社区', 2),
  art('err-persistence-data', C2, 'Unable to load persistence data：无法加载存档数据', ['persistence', '存档数据', 'persistence data'], '登录时提示无法加载存档数据。', '服务器未能读取账户数据，多为服务器侧或网络问题。', ['重新启动游戏并重新登录。', ROUTER, '更换数据中心后重试。', STATUS], '混合', 1),
  art('err-ce-34878', C2, '错误码 CE-34878-0', ['CE-34878-0', '34878', 'CE'], '游戏崩溃并显示 CE-34878-0。', '客户端异常退出，常见于数据损坏或驱动问题。', [VERIFY, '更新显卡驱动。', RESTART], '混合', 1),
  art('err-stuck-menu', C2, '大厅/主菜单卡加载转圈', ['卡转圈', '主菜单', '大厅'], '进入大厅后一直转圈无法操作。', '账户数据或服务器连接未完成。', ['返回标题界面重新进入。', ROUTER, STATUS], '社区', 1),
  art('net-ipv6', C3, 'IPv6 冲突导致连不上 EA 服务器', ['IPv6', 'ipv6', 'EA 服务器'], '开启 IPv6 时无法连接 EA 服务器。', '部分网络的 IPv6 线路异常，连接优先走 IPv6 时失败。', [['临时禁用 IPv6 后重新启动游戏（重启电脑后恢复）。', 'sudo sysctl -w net.ipv6.conf.all.disable_ipv6=1\nsudo sysctl -w net.ipv6.conf.default.disable_ipv6=1'], ROUTER, '重新启动游戏。'], '社区', 2, ['disable_ipv6']),
  art('net-lag-symbols', C3, '游戏内网络图标含义（延迟/丢包/数据错误）', ['网络图标', '丢包图标', 'lag'], '屏幕上出现网络警告图标。', '图标分别表示延迟高、丢包、服务器卡顿或数据错误。', ['对照图标判断问题类型。', '延迟与丢包问题先排查本地网络。', '服务器卡顿图标多为服务器侧问题，稍后再试。'], '社区', 1),
  art('net-mobile-hotspot', C3, '热点/共享网络导致延迟高或掉线', ['热点', '共享网络', 'hotspot'], '使用手机热点或共享网络时延迟高、经常掉线。', '热点与共享网络的信号与带宽不稳定。', ['尽量使用有线宽带。', '必须使用热点时靠近手机并关闭其他联网程序。', '使用加速器优化线路。'], '社区', 1),
  art('crash-quiet-exit', C4, '启动后秒退 / r5varo.exe 无报错消失', ['秒退', 'r5varo.exe', '无报错'], '启动后游戏窗口一闪而过，没有任何提示。', '游戏文件损坏、配置文件异常或安全软件拦截。', [VERIFY, `将游戏目录与 ${SAVE} 加入杀毒软件白名单。`, '在本页重置本地配置文件后重试。', RESTART], '社区', 2),
  art('crash-event-viewer', C4, '用 Proton 日志定位崩溃原因', ['Proton 日志', 'PROTON_LOG', '崩溃日志', 'event viewer'], '游戏崩溃但不知道原因。', 'Proton 日志记录了崩溃模块与异常代码。', [['在 Steam 中为游戏打开 Proton 日志，复现崩溃后查看日志末尾的错误。', 'Steam → 游戏属性 → 启动选项：PROTON_LOG=1 %command%\n日志：~/steam-1172470.log'], '根据错误模块名称排查对应的软件或驱动。', WIN('打开事件查看器，在「Windows 日志 → 应用程序」中查找 r5varo.exe 或 EasyAntiCheat 的错误。')], '社区', 2, ['open_event_viewer']),
  art('crash-pagefile', C4, '虚拟内存/页面文件不足导致崩溃', ['虚拟内存', '页面文件', 'pagefile'], '内存占用高时游戏崩溃。', '物理内存与虚拟内存总量不足。', ['关闭占用内存的程序。', ['查看并适当增大交换空间（Linux 上对应 Windows 的虚拟内存）。', 'swapon --show\n按发行版说明增大交换分区或交换文件'], RESTART], '社区', 2),
  art('crash-laptop-power', C4, '笔记本电源/散热降频导致掉驱动崩溃', ['笔记本', '散热', '降频'], '笔记本玩一段时间后崩溃或卡顿。', '电源模式或散热不足导致显卡降频甚至驱动复位。', ['接通电源并选择高性能电源模式。', '清理散热并使用散热支架。', '降低画质与帧率上限。'], '社区', 2),
  art('perf-dx12', C5, 'DX12 模式切换与回退（提升/排查性能）', ['DX12', 'DX11', '渲染模式'], '切换渲染模式后卡顿或崩溃。', '部分硬件与驱动在不同渲染模式下表现不同。', [['在启动参数中切换渲染模式。', '-eac_launcher_settings SettingsDX12.json'], '对比两种模式的帧率与稳定性。', '出现问题时回退到原模式。'], '混合', 2),
  art('perf-input-lag', C5, '输入延迟优化（NVIDIA Reflex / 渲染队列）', ['输入延迟', 'Reflex', '渲染队列'], '操作感觉迟钝。', '渲染队列过长或未开启低延迟模式。', ['在游戏中开启 NVIDIA Reflex（如可用）。', '设置略低于平均帧率的帧率上限。', '关闭垂直同步。'], '社区', 2),
  art('perf-laptop-gpu', C5, '笔记本被集成显卡运行（未用独显）', ['集显', '独显', '笔记本显卡'], '笔记本帧率很低，系统监视器显示游戏跑在集成显卡上。', '系统将游戏分配给了集成显卡。', [['在 Steam 启动选项中让游戏用独立显卡渲染。', 'NVIDIA 专有驱动：__NV_PRIME_RENDER_OFFLOAD=1 __GLX_VENDOR_LIBRARY_NAME=nvidia %command%\nMesa 驱动（AMD / Intel）：DRI_PRIME=1 %command%'], '重新启动游戏。', WIN('在显卡控制面板中设置首选独立显卡。')], '社区', 2),
  art('audio-voice-keybind', C6, '语音快捷键无反应（按住 T 不讲话/Alt+P 没反应）', ['按键说话', 'T 键', 'Alt+P'], '按语音快捷键没有反应。', '按键被其他程序占用或游戏内语音模式设置不对。', ['在游戏音频设置中确认语音模式为按键说话。', '检查并重新绑定语音快捷键。', '关闭占用相同快捷键的程序。'], '社区', 1),
  art('audio-exclusive-mode', C6, '音频设备被其他程序独占占用', ['独占', 'exclusive', '声音被占用'], '游戏有时没有声音，关闭某些程序后恢复。', '其他程序以独占模式占用了播放设备。', ['打开声音设置检查播放设备。', '关闭独占控制或退出占用设备的程序。', '重新启动游戏。'], '社区', 1, ['open_sound_exclusive']),
  art('cfg-settings-reset', C7, '每次启动设置重置（画面/键位不保存）', ['设置重置', '键位不保存', 'settings.cfg', 'videoconfig'], '每次启动游戏画面与键位设置都恢复默认。', '本地配置文件损坏或被设为只读，游戏无法写入。', [['检查本地配置文件是否只读。', `${SAVE}/local/videoconfig.txt\n${SAVE}/local/settings.cfg`], '重置本地配置文件（先备份），让游戏重建默认配置。', '重新进入游戏设置画面与键位。'], '混合', 2, ['delete_config_files']),
  art('cfg-videoconfig', C7, 'videoconfig.txt 损坏导致黑屏或启动异常', ['videoconfig', 'videoconfig.txt', '视频配置'], '修改画面设置后黑屏或无法启动。', 'videoconfig.txt 中的分辨率或参数超出显示器支持。', [['找到 videoconfig.txt。', `${SAVE}/local/videoconfig.txt`], '删除该文件（先备份），游戏会自动重建。', '进入游戏后重新设置画面。'], '社区', 1, ['delete_videoconfig']),
  art('cfg-profile-corrupt', C7, '本地存档/配置文件损坏导致崩溃或卡加载', ['profile', '存档损坏', 'profile.cfg'], '进入游戏时崩溃或卡加载，其他方法无效。', '本地 profile 目录中的配置损坏。', [['备份并删除 profile 目录。', `${SAVE}/profile`], '重新启动游戏让其重建配置。', '重新调整灵敏度、键位与画面设置。'], '社区', 2, ['delete_profile']),
  art('cfg-install-path', C7, '游戏安装路径权限/空间不足', ['安装路径', '磁盘空间', '权限'], '更新或启动时提示写入失败。', '安装目录所在磁盘空间不足或没有写入权限。', ['清理磁盘，保证足够的剩余空间。', '避免把游戏装在受保护的系统目录。', VERIFY], '社区', 1),
  art('cfg-verify-files', C7, '游戏文件损坏/缺失（验证完整性）', ['验证', '完整性', '文件损坏'], '启动报错或贴图缺失。', '游戏文件下载不完整或被修改。', ['Steam：右键游戏 → 属性 → 已安装文件 → 验证游戏文件完整性。', 'EA app：在游戏库中选择修复。', '完成后重新启动游戏。'], '官方', 1),
  art('cfg-update-slow', C7, 'Steam/EA app 更新下载慢或卡住', ['更新慢', '下载卡住', 'update'], '游戏更新速度很慢或停在某个进度。', '下载服务器线路拥堵或本地磁盘忙。', ['在 Steam 下载设置中更换下载地区。', '暂停后重新开始下载。', '关闭其他占用带宽的程序。', '必要时使用加速器。'], '社区', 1),
  art('account-ea-merge', C8, 'EA 账号迁移/合并/Steam 绑定', ['账号迁移', '绑定', 'Steam 绑定'], '想在不同平台之间使用同一账户进度。', '账户关联与迁移由 EA 账户设置管理。', ['登录 EA 账户查看已关联的平台。', '按帮助中心指引进行关联或迁移。', '完成后在各平台重新登录。'], '官方', 1),
  art('account-mfa', C8, '双重验证 / 账号被盗找回', ['双重验证', '被盗', '找回'], '账户异常登录或无法登录。', '账户安全设置不足或密码泄露。', ['立即修改密码并开启双重验证。', '检查账户的登录记录。', '按帮助中心指引找回账户。'], '官方', 1),
  art('direct-storage-gpu-decompression', C5, 'DirectStorage 与直通（GPU decompression）', ['DirectStorage', 'GPU decompression', '直通'], '加载时卡顿或纹理加载慢。', '存储与显卡解压能力影响资源加载速度。', ['把游戏装在固态硬盘上。', '更新显卡驱动。', '确认系统与驱动支持 GPU 解压。', '对比开启前后的加载表现。'], '官方', 2, null, '2026-08-31'),
  art('memory-channel-layout', C5, '内存通道布局：单/双通道与非对称混合', ['双通道', '内存', '单通道'], '帧率偏低且波动大。', '单通道或非对称内存降低了带宽。', ['查看内存条数量与插槽位置。', '按主板说明把内存插成双通道。', '尽量使用同规格的内存。', '对比调整前后的帧率。'], '官方', 2, null, '2026-08-31'),
  art('fault-tolerant-heap', C7, '崩溃几次后变卡：容错堆（仅适用于 Windows）', ['容错堆', 'fault tolerant heap'], '游戏崩溃几次后变得卡顿。', 'Windows 在程序多次崩溃后启用容错堆，带来额外开销；Linux 与 Proton 没有容错堆，崩溃后变卡多为着色器缓存或驱动问题。', ['先修复导致崩溃的根本原因。', ['清除游戏的着色器缓存后重新启动游戏。', '<Steam 库>/steamapps/shadercache/1172470'], RESTART, '观察是否恢复正常帧率。', WIN('了解：容错堆是系统对反复崩溃程序的保护机制。'), WIN('用管理员权限清除容错堆记录。')], '混合', 3, null, '2026-08-31'),
  art('in-game-overlay-impact', C5, '游戏内覆盖层对帧率与延迟的影响与关闭指引', ['覆盖层', 'overlay', '叠加层'], '开启多个覆盖层时帧率下降或输入延迟变高。', '覆盖层会在每帧上额外绘制并挂入渲染流程。', ['列出正在使用的覆盖层（Steam、EA app、Discord、显卡软件）。', ['在 Steam 中关闭游戏内覆盖层。', 'Steam → 设置 → 游戏中 → 取消勾选「在游戏中启用 Steam 界面」'], '在 EA app 中关闭游戏内覆盖层。', '在 Discord 与显卡软件中关闭覆盖层。', '保留确实需要的一个覆盖层。', '对比关闭前后的帧率与延迟。'], '混合', 1, null, '2026-08-31'),
];

// ---- search ----------------------------------------------------------------------------------

function score(a, q) {
  if (!q) return 0;
  const t = a.title.toLowerCase();
  if (a.aliases.some((x) => x.toLowerCase() === q) || t === q || t.includes(`code:${q}`) || t.includes(`错误码 ${q}`)) return 2;
  return 0;
}

export function filterArticles(articles, category, query) {
  const q = String(query || '').trim().toLowerCase();
  const shown = articles.filter((a) => {
    if (category !== '全部' && a.category !== category) return false;
    if (!q) return true;
    return [a.id, a.title, a.category, ...a.aliases, a.symptom, a.cause].join(' ').toLowerCase().includes(q);
  });
  // Array.prototype.sort is stable: equal scores keep the list order.
  return shown.map((a) => ({ a, s: score(a, q) })).sort((x, y) => y.s - x.s).map((x) => x.a);
}

// ---- step progress ---------------------------------------------------------------------------

export const PROGRESS_KEY = 'varotoolkit_fix_progress';

export function parseProgress(raw) {
  if (raw === null || raw === undefined) return {};
  try {
    const v = JSON.parse(raw);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out = {};
    for (const [k, list] of Object.entries(v))
      if (Array.isArray(list)) out[k] = list.filter((n) => Number.isInteger(n)).sort((x, y) => x - y);
    return out;
  } catch {
    return {};
  }
}

export function toggleStep(progress, id, order) {
  const next = { ...progress };
  const list = new Set(next[id] || []);
  if (list.has(order)) list.delete(order);
  else list.add(order);
  if (list.size === 0) delete next[id];
  else next[id] = [...list].sort((x, y) => x - y);
  return next;
}

export function percentOf(article, progress) {
  if (!article.steps.length) return 0;
  return Math.round(((progress[article.id] || []).length / article.steps.length) * 100);
}

export function sourceLabel(source) {
  if (source === '官方') return { text: '官方方案', tone: 'blue' };
  if (source === '混合') return { text: '官方+社区', tone: 'amber' };
  return { text: '社区方案', tone: 'grey' };
}

export function riskLabel(risk) {
  if (risk === 'high') return { text: '高风险', tone: 'red' };
  if (risk === 'medium') return { text: '中等风险', tone: 'amber' };
  return { text: '低风险', tone: 'green' };
}

// The actions this build runs, and the note for those it cannot.
export function linuxActions(article) {
  return (article.autoActions || []).filter((x) => LINUX_ACTIONS.has(x.type));
}
export function linuxNote(article) {
  const missing = (article.autoActions || []).filter((x) => !LINUX_ACTIONS.has(x.type));
  if (!missing.length) return '';
  return `Linux 说明：「${missing.map((x) => x.label).join('」「')}」在 Linux 上没有对应的操作（游戏在 Proton 中运行，没有 Windows 内核驱动、系统网络工具与设置页），请按上面的步骤手动处理（标「仅适用于 Windows」的步骤在 Linux 上跳过）。`;
}

// ---- runtime panel ---------------------------------------------------------------------------

export function itemState(item) {
  if (item.installed) return 'ok';
  return item.importance === 'required' ? 'missing-required' : 'missing-recommended';
}

export function isUnknown(item) {
  return !item.installed && Array.isArray(item.missingDetail) && item.missingDetail[0] === '未知';
}

export function summaryText(items) {
  if (!items.length) return '未检测到运行库信息';
  const n = (s) => items.filter((i) => itemState(i) === s).length;
  if (n('missing-required')) return `发现 ${n('missing-required')} 项必需运行库缺失（共 ${items.length} 项，${n('ok')} 项正常）`;
  if (n('missing-recommended')) return `必需组件齐全，另有 ${n('missing-recommended')} 项建议安装（共 ${items.length} 项）`;
  return `全部 ${items.length} 项运行环境正常`;
}

export function itemDetail(item) {
  if (isUnknown(item)) return `未知（${item.missingDetail.slice(1).join('；') || '无法读取软件包数据库'}）`;
  if (item.installed) return item.version ? item.version : '已安装';
  if (item.missingDetail && item.missingDetail.length) return `缺失 ${item.missingDetail.length} 个组件：${item.missingDetail.join('、')}`;
  return '未检测到安装';
}

export function aptCommand(ids) {
  return `sudo apt-get install --no-install-recommends ${ids.join(' ')}`;
}
