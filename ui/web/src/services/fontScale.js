import { safeLocalStorage } from './safeLocalStorage.js';
import { getCurrentWebview } from '../shell/index.js';

export const FONT_SCALE_KEY = 'varotoolkit_font_scale';

export const FONT_SCALES = [
  { value: 0.9, label: '90%', hint: '小屏多显内容' },
  { value: 1, label: '100%', hint: '默认' },
  { value: 1.1, label: '110%', hint: '略微放大' },
  { value: 1.25, label: '125%', hint: '2K 屏推荐' },
  { value: 1.5, label: '150%', hint: '大屏 / 低视力' },
];

function normalize(v) {
  const n = typeof v === 'string' ? Number(v) : v;
  return FONT_SCALES.some((s) => s.value === n) ? n : 1;
}

async function applyZoom(value) {
  const root = document.documentElement;
  try {
    await getCurrentWebview().setZoom(value);
    root.style.removeProperty('zoom');
  } catch {
    root.style.zoom = String(value);
  }
}

export const fontScale = {
  list: () => FONT_SCALES,
  current() {
    const raw = safeLocalStorage.read(FONT_SCALE_KEY);
    return raw === null ? 1 : normalize(raw);
  },
  async set(value) {
    const v = normalize(value);
    if (FONT_SCALES.some((s) => s.value === (typeof value === 'string' ? Number(value) : value))) {
      safeLocalStorage.write(FONT_SCALE_KEY, String(v));
    }
    await applyZoom(v);
    return v;
  },
  apply: applyZoom,
};
