import { safeLocalStorage } from './safeLocalStorage.js';

export const THEME_KEY = 'varotoolkit_theme';

export const THEMES = [
  { id: 'daylight', name: '白昼战场', nameEn: 'Daylight', description: '暖白基底 + 深色文字，竞技红在白昼下依然醒目。',
    layout: 'classic', layoutLabel: '白昼', preview: ['#f4f1ec', '#f8f6f1', '#d63c2f', '#e8893a'] },
  { id: 'varo', name: '猩红战场', nameEn: 'Varo Crimson', description: '经典布局：全宽侧边栏 + 猩红强调。',
    layout: 'classic', layoutLabel: '经典侧栏', preview: ['#070a0f', '#131a24', '#ff5c4a', '#ffa14f'] },
  { id: 'varo-steel', name: '枪钢', nameEn: 'Varo Steel', description: '猩红 + 金黄 + 深黑，Varo 武器级视觉语言。',
    layout: 'classic', layoutLabel: '硬核', preview: ['#0a0a0c', '#0e0e12', '#da3832', '#e8b830'] },
];

const byId = (id) => THEMES.find((t) => t.id === id);

export const themeStore = {
  list: () => THEMES,
  current() {
    const id = safeLocalStorage.read(THEME_KEY);
    return byId(id) ? id : THEMES[0].id;
  },
  apply(id) {
    const theme = byId(id) || THEMES[0];
    const root = document.documentElement;
    root.setAttribute('data-theme', theme.id);
    root.setAttribute('data-layout', theme.layout);
    safeLocalStorage.write(THEME_KEY, theme.id);
    return theme.id;
  },
};
