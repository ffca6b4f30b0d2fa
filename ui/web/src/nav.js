// The navigation entries in their built-in order, and the sections they are grouped into.
export const SECTIONS = ['情报', '配置', '系统'];

export const NAV_ITEMS = [
  { id: 'data', label: '地图轮换', section: '情报', icon: 'map', component: 'DataPanel', lazy: false },
  { id: 'datalib', label: '资料查询', section: '情报', icon: 'library', component: 'DataLibraryView', lazy: true },
  { id: 'stats', label: '战绩查询', section: '情报', icon: 'chart-column', component: 'StatsView', lazy: false },
  { id: 'matches', label: '逐局战绩', section: '情报', icon: 'clipboard-list', component: 'MatchesView', lazy: false },
  { id: 'packs', label: '开箱统计', section: '情报', icon: 'pack-pod', component: 'PacksView', lazy: true },
  { id: 'predator', label: '猎杀雷达', section: '情报', icon: 'crown', component: 'PredatorView', lazy: false },
  { id: 'algs', label: 'ALGS', section: '情报', icon: 'trophy', component: 'AlgsView', lazy: false },
  { id: 'streams', label: '主播直播', section: '情报', icon: 'radio-tower', component: 'StreamView', lazy: true },
  { id: 'share', label: '屏幕共享', section: '情报', icon: 'screen-share', component: 'ShareView', lazy: true },
  { id: 'recorder', label: '屏幕录制', section: '情报', icon: 'disc', component: 'RecorderView', lazy: true },
  { id: 'video', label: '画面设置', section: '配置', icon: 'monitor', component: 'VideoConfigView', lazy: false },
  { id: 'profilecfg', label: '玩家设置', section: '配置', icon: 'gamepad', component: 'ProfileCfgView', lazy: true },
  { id: 'profiles', label: '启动管理', section: '配置', icon: 'sliders-horizontal', component: 'ProfilesView', lazy: false },
  { id: 'color', label: '画面滤镜', section: '配置', icon: 'palette', component: 'ColorFilterView', lazy: false },
  { id: 'crosshair', label: '游戏准星', section: '配置', icon: 'crosshair', component: 'CrosshairView', lazy: true },
  { id: 'settings', label: '设置', section: '系统', icon: 'settings', component: 'SettingsView', lazy: false },
  { id: 'performance', label: '性能优化', section: '系统', icon: 'shield-check', component: 'PerformanceView', lazy: true },
  { id: 'fix', label: '问题修复', section: '系统', icon: 'life-buoy', component: 'FixView', lazy: true },
  { id: 'about', label: '关于', section: '系统', icon: 'info', component: 'AboutView', lazy: false },
];

export const DEFAULT_VIEW = 'data';

const CJK = /[\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF]/;
export const isLatinLabel = (label) => !CJK.test(label);
