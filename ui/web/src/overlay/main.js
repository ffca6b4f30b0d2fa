// The crosshair overlay page: draws the active preset at the screen's centre (moved by the
// configuration's offset) and redraws only when the program sends "crosshair-config". It never
// animates; the window above the game stays idle between changes.
import './overlay.css';
import { invoke, listen } from '../shell/index.js';

const root = document.getElementById('overlay');
const canvas = document.createElement('canvas');
root.appendChild(canvas);

function colour(hex, opacity) {
  const h = /^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$/.test(hex || '') ? hex : '#ffffff';
  const alpha = (h.length === 9 ? parseInt(h.slice(7, 9), 16) / 255 : 1) * Math.max(0, Math.min(100, opacity ?? 100)) / 100;
  return `rgba(${parseInt(h.slice(1, 3), 16)},${parseInt(h.slice(3, 5), 16)},${parseInt(h.slice(5, 7), 16)},${alpha})`;
}

// The rectangles of a builtin shape around (0, 0), grown by `grow` on every side (the outline).
function rects(shape, grow) {
  const out = [];
  const a = shape.arms;
  if (a && a.length > 0) {
    const w = Math.max(1, a.width), l = a.length, g = a.gap;
    const half = w / 2;
    out.push([g, -half, l, w], [-g - l, -half, l, w], [-half, g, w, l]);
    if (!shape.tShapeTop) out.push([-half, -g - l, w, l]);
  }
  const d = shape.dot;
  if (d && d.size > 0) out.push([-d.size / 2, -d.size / 2, d.size, d.size]);
  return out.map(([x, y, w, h]) => [x - grow, y - grow, w + 2 * grow, h + 2 * grow]);
}

function draw(config) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(window.innerWidth * ratio);
  canvas.height = Math.round(window.innerHeight * ratio);
  canvas.style.width = `${window.innerWidth}px`;
  canvas.style.height = `${window.innerHeight}px`;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  root.querySelectorAll('img').forEach((img) => img.remove());
  if (!config || !Array.isArray(config.presets)) return;
  const preset = config.presets.find((p) => p.id === config.activePresetId) || config.presets[0];
  if (!preset) return;
  const cx = Math.round(window.innerWidth / 2 + (config.offsetX || 0));
  const cy = Math.round(window.innerHeight / 2 + (config.offsetY || 0));
  if (preset.kind === 'image' && preset.image) {
    const img = document.createElement('img');
    img.src = 'asset://localhost/' + encodeURIComponent(preset.image);
    img.style.position = 'fixed';
    img.onload = () => {
      const s = preset.imageScale || 1;
      img.style.width = `${img.naturalWidth * s}px`;
      img.style.left = `${cx - (img.naturalWidth * s) / 2}px`;
      img.style.top = `${cy - (img.naturalHeight * s) / 2}px`;
    };
    root.appendChild(img);
    return;
  }
  ctx.setTransform(ratio, 0, 0, ratio, cx * ratio, cy * ratio);
  const shape = preset.shape || {};
  const o = shape.outline;
  if (o && o.width > 0) {
    ctx.fillStyle = colour(o.color, o.opacity);
    for (const [x, y, w, h] of rects(shape, o.width)) ctx.fillRect(x, y, w, h);
  }
  if (shape.arms) {
    ctx.fillStyle = colour(shape.arms.color, shape.arms.opacity);
    for (const [x, y, w, h] of rects({ arms: shape.arms, tShapeTop: shape.tShapeTop }, 0)) ctx.fillRect(x, y, w, h);
  }
  if (shape.dot) {
    ctx.fillStyle = colour(shape.dot.color, shape.dot.opacity);
    for (const [x, y, w, h] of rects({ dot: shape.dot }, 0)) ctx.fillRect(x, y, w, h);
  }
}

let last = null;
window.addEventListener('resize', () => draw(last));
listen('crosshair-config', (e) => {
  last = e.payload;
  draw(last);
}).then(() => invoke('crosshair_overlay_ready').catch(() => {}));
root.setAttribute('data-ready', '1');
