// The About view's own rules: the log size text, the release notes shown and their lines.

export const MAX_NOTES = 5;
const CATEGORIES = ['新功能', '产品调整', '体验优化', 'Bug 修复'];

// The release notes of this build, newest first. An entry with `since` stands for every version
// from `since` to `ver`.
export const RELEASE_NOTES = [
  {
    ver: '0.3.43', date: '2026-11-04', summary: '签名更新：后台下载、校验后安装，启动失败自动回退',
    highlights: [
      '新功能 | 后台更新 — 新版本在后台下载，校验签名后在下次启动时安装',
      '新功能 | 启动看门狗 — 新版本未能正常启动时自动切回上一版本',
      '体验优化 | 关于页 — 版本、诊断日志与更新日志集中在一处',
      '产品调整 | 关于页 — 不再称数据不离开这台电脑，改为写明设置同步、战绩云同步与日志上传各在何时发送什么',
    ],
  },
  {
    ver: '0.3.42', date: '2026-10-30', summary: '账号设置云同步与离线使用',
    highlights: ['新功能 | 设置同步 — 登录后自动同步侧栏、主题与数据源设置'],
  },
  {
    ver: '0.3.41', date: '2026-10-24', summary: 'ALGS 赛程、比分与小组赛视图',
    highlights: ['新功能 | 电竞视图 — 赛历、实时比分与小组积分'],
  },
  {
    ver: '0.3.40', date: '2026-10-17', summary: '画面滤镜与自定义分辨率',
    highlights: ['Bug 修复 | 滤镜还原 — 退出时总是还原显示器的颜色设置'],
  },
  { ver: '0.3.39', date: '2026-10-10', summary: '准星叠加与分享码' },
  {
    ver: '0.3.38', since: '0.3.32', date: '2026-10-03', summary: '录制、回放缓存与屏幕共享的一系列改进',
    highlights: ['体验优化 | 屏幕共享 — 观看端只需浏览器打开链接'],
  },
  { ver: '0.3.31', date: '2026-09-12', summary: '战绩查询与猎杀雷达' },
];

export function formatLogSize(size) {
  if (!size) return '暂无';
  if (typeof size !== 'number' || !Number.isFinite(size) || !(size > 0)) return '0 B';
  const k = size / 1024;
  return k < 1024 ? `${Math.round(k)} KB` : `${(k / 1024).toFixed(1)} MB`;
}

export function versionValue(ver) {
  return String(ver).split('.').reduce((acc, piece) => acc * 1000 + Number(piece), 0);
}

export function shownNotes(table = RELEASE_NOTES) {
  const rollup = table.find((e) => e.since);
  if (!rollup || !rollup.since) return { rows: table.slice(0, MAX_NOTES), rollup: false };
  const lo = versionValue(rollup.since);
  const hi = versionValue(rollup.ver);
  const rows = table
    .filter((e) => e === rollup || versionValue(e.ver) < lo || versionValue(e.ver) > hi)
    .sort((a, b) => versionValue(b.ver) - versionValue(a.ver))
    .slice(0, MAX_NOTES);
  return { rows, rollup: true };
}

export function notesCountText({ rows, rollup }) {
  return rollup ? `${rows.length} 条记录` : `最近 ${rows.length} 个版本`;
}

export function highlightText(line) {
  for (const c of CATEGORIES) {
    const prefix = `${c} | `;
    if (line.startsWith(prefix)) return line.slice(prefix.length).trim().replace(' — ', '：');
  }
  return line;
}

export function shortDate(date) {
  return String(date).slice(5);
}
