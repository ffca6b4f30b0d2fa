// The sidebar editor's row building and drop position, apart from the component so they can be
// checked without a page.
export const DRAG_THRESHOLD = 6;

// One row per allowed entry (the pinned "settings" excluded): visible entries in their stored
// order, hidden ones after them in table order.
export function buildRows(items, prefs, isShown) {
  const orderable = items.filter((n) => n.id !== 'settings');
  const beyond = orderable.length + 1;
  return orderable
    .filter((n) => isShown(n.id))
    .map((n, tableIndex) => {
      const at = prefs.order.indexOf(n.id);
      return { id: n.id, label: n.label, section: n.section, visible: at >= 0, key: at >= 0 ? at : beyond, tableIndex };
    })
    .sort((a, b) => a.key - b.key || a.tableIndex - b.tableIndex)
    .map(({ id, label, section, visible }) => ({ id, label, section, visible }));
}

// The row index a dragged row would land before, for the pointer at `y` over rows with these
// bounding boxes (top to bottom); the row count below all of them.
export function dropIndexAt(rects, y) {
  for (let i = 0; i < rects.length; i += 1) {
    const r = rects[i];
    if (r.top > y) return i;
    if (y >= r.top && y <= r.bottom) return y < r.top + r.height / 2 ? i : i + 1;
  }
  return rects.length;
}

// A proxy address the network layer can use, or an empty text (no proxy). Checked before it is
// sent so a typo never replaces a working setting; the text itself is never logged.
export function proxyProblem(text) {
  const v = String(text ?? '').trim();
  if (!v) return '';
  const m = /^(https?|socks5h?|socks4a?):\/\/(?:[^@/\s]+@)?(\[[0-9a-fA-F:.]+\]|[A-Za-z0-9.-]+):(\d{1,5})\/?$/.exec(v);
  if (!m) return '代理地址格式不正确，示例：http://127.0.0.1:7897 或 socks5://127.0.0.1:10808';
  const port = Number(m[3]);
  if (port < 1 || port > 65535) return '代理端口需在 1–65535 之间';
  return '';
}

// Which statistics key is in effect: the user's, the build's default, or none.
export function keySource(input, defaultKey) {
  if (String(input ?? '').trim()) return 'user';
  return defaultKey ? 'default' : 'none';
}

// Autostart uses the desktop's XDG autostart entry; the texts name the log-in, not a system.
export function autostartHeader(record, readFailed) {
  if (readFailed) return '无法读取启动项';
  if (!record) return '正在检查启动项…';
  if (!record.supported) return '当前系统不支持开机自启';
  if (record.stale) return '启动项指向其他程序位置';
  if (record.enabled) return record.silent !== false ? '已开启：开机后静默驻留托盘' : '已开启：开机后显示主窗口';
  return '未开启';
}

// The desktop's indicator service delivers no click on the tray icon itself, only its menu: the
// texts name the menu entry and the second start that shows the running window.
export function autostartDescription(record, readFailed) {
  if (readFailed) return '未能读取系统启动项（环境受限或被安全软件拦截），页面显示的状态不代表真实结果。';
  if (!record) return '';
  if (!record.supported) return '开机自启仅在支持 XDG 自启动的桌面上提供。';
  if (record.stale) return `检测到指向其他位置的启动项：${record.registeredCommand}。多为更换安装目录或旧版本残留所致，重新开启一次即可修正。`;
  if (!record.enabled) return '开启后将在你登录桌面时自动启动，用于托盘驻留与自动战绩快照；不影响手动双击打开。';
  const t = record.silent !== false
    ? '登录后只在系统托盘显示图标，不会弹出窗口；要打开时在托盘图标的菜单里选「显示 Varo Vodorez」，或再启动一次程序。'
    : '登录后会直接打开主窗口；关闭窗口只会回到托盘，不会退出程序。';
  return record.devBuild ? `当前运行的是开发构建（${record.currentExe}），开启后开机启动的也是这个调试版程序。${t}` : t;
}

export function autostartMessage(record) {
  if (!record || !record.enabled) return '已关闭开机自启：下次开机需手动打开工具箱。';
  return record.silent !== false ? '已开启开机自启：登录桌面后静默驻留托盘。' : '已开启开机自启：登录桌面后自动打开主窗口。';
}
