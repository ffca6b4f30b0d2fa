// Drawing of the share card on a canvas (card pixels: 1080 × 1200).
export const W = 1080;
export const H = 1200;
const M = 56;
const CW = 968;
const FONT = "'Segoe UI', 'Microsoft YaHei', 'PingFang SC', 'Noto Sans CJK SC', sans-serif";
const PALETTES = {
  crimson: { scrim: [5, 7, 12], top: [5, 7, 12], text: '#f4f6fa', muted: '#aab3c2', faint: '#7b8496', accent: '#ff5c4a',
    gold: '#e8b830', up: '#5fe09a', down: '#ff7a6b', watermark: '#9aa3b8', grad: ['#0a0d14', '#05070c'], bg: '/varo-assets/card-bg.jpg',
    filter: 'saturate(1.12) brightness(0.99)', topAlpha: 0.82 },
  daylight: { scrim: [250, 249, 246], top: [252, 251, 248], text: '#171a21', muted: '#59626f', faint: '#8b93a1', accent: '#d63c2f',
    gold: '#b8860b', up: '#16814b', down: '#c43a2f', watermark: '#8d8779', grad: ['#fbfaf7', '#efeae1'], bg: '/varo-assets/card-bg-light.jpg',
    filter: 'saturate(0.92) brightness(1.02)', topAlpha: 0.6, wash: 0.32 },
};
const rgba = ([r, g, b], a) => `rgba(${r}, ${g}, ${b}, ${a})`;
const grouped = (n) => Math.round(n).toLocaleString('zh-CN');

// A picture, or null when it does not load (missing pictures are skipped).
export function loadImage(src) {
  return new Promise((resolve) => {
    if (!src) { resolve(null); return; }
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}
async function firstImage(list) {
  for (const src of list) {
    const img = await loadImage(src);
    if (img) return img;
  }
  return null;
}

const opaqueCache = new Map();
function opaqueBox(img, url) {
  if (opaqueCache.has(url)) return opaqueCache.get(url);
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const x = c.getContext('2d');
  let box = { x: 0, y: 0, w: img.naturalWidth, h: img.naturalHeight };
  if (x) {
    x.drawImage(img, 0, 0);
    const d = x.getImageData(0, 0, c.width, c.height).data;
    let x0 = c.width; let y0 = c.height; let x1 = -1; let y1 = -1;
    for (let y = 0; y < c.height; y += 2) for (let xx = 0; xx < c.width; xx += 2) {
      if (d[(y * c.width + xx) * 4 + 3] > 24) { x0 = Math.min(x0, xx); y0 = Math.min(y0, y); x1 = Math.max(x1, xx); y1 = Math.max(y1, y); }
    }
    if (x1 >= 0) box = { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
  }
  opaqueCache.set(url, box);
  return box;
}

function fitText(ctx, text, max) {
  if (ctx.measureText(text).width <= max) return text;
  let t = text;
  while (t.length > 1 && ctx.measureText(`${t}…`).width > max) t = t.slice(0, -1);
  return `${t}…`;
}

export async function drawCard(canvas, m) {
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('无法创建画布上下文。');
  const pal = PALETTES[m.style] || PALETTES.crimson;
  const P = !!m.portraitUrl;
  const [bg, portrait, badge] = await Promise.all([loadImage(pal.bg), loadImage(m.portraitUrl), firstImage(m.badges)]);
  const tierColor = m.progress?.tier?.color || pal.gold;

  let g = ctx.createLinearGradient(0, 0, 0, H);
  g.addColorStop(0, pal.grad[0]); g.addColorStop(1, pal.grad[1]);
  ctx.fillStyle = g; ctx.fillRect(0, 0, W, H);
  if (bg) {
    const s = Math.max(W / bg.naturalWidth, H / bg.naturalHeight);
    ctx.save(); ctx.filter = pal.filter;
    ctx.drawImage(bg, (W - bg.naturalWidth * s) / 2, 0, bg.naturalWidth * s, bg.naturalHeight * s);
    ctx.restore();
  }
  if (pal.wash) { ctx.fillStyle = rgba(pal.scrim, pal.wash); ctx.fillRect(0, 0, W, H); }
  g = ctx.createLinearGradient(0, 0, 0, 320);
  g.addColorStop(0, rgba(pal.top, pal.topAlpha)); g.addColorStop(1, rgba(pal.top, 0));
  ctx.fillStyle = g; ctx.fillRect(0, 0, W, 320);
  if (!P) {
    ctx.strokeStyle = pal.accent; ctx.lineWidth = 2; ctx.globalAlpha = 0.5;
    for (let i = 0; i < 3; i += 1) { ctx.beginPath(); ctx.moveTo(W - 40 - i * 26, 40); ctx.lineTo(W - 160 - i * 26, 300); ctx.stroke(); }
    ctx.globalAlpha = 1;
    g = ctx.createLinearGradient(M, 0, M + CW, 0);
    g.addColorStop(0, pal.gold); g.addColorStop(0.5, pal.accent); g.addColorStop(1, 'rgba(0,0,0,0)');
    ctx.fillStyle = g; ctx.fillRect(M, 232, CW, 3);
  }
  if (P && portrait) {
    const box = opaqueBox(portrait, m.portraitUrl);
    const s = Math.min(548 / box.h, 940 / box.w);
    const dx = (W - box.w * s) / 2 - box.x * s;
    const dy = 52 - box.y * s;
    const layer = document.createElement('canvas');
    layer.width = W; layer.height = H;
    const lx = layer.getContext('2d');
    lx.drawImage(portrait, dx, dy, portrait.naturalWidth * s, portrait.naturalHeight * s);
    lx.globalCompositeOperation = 'destination-in';
    const fg = lx.createLinearGradient(0, 52 + 448, 0, 52 + 600);
    fg.addColorStop(0, 'rgba(0,0,0,1)'); fg.addColorStop(1, 'rgba(0,0,0,0)');
    lx.fillStyle = fg; lx.fillRect(0, 0, W, 52 + 448); lx.fillRect(0, 52 + 448, W, 152);
    ctx.save(); ctx.shadowColor = 'rgba(0,0,0,0.35)'; ctx.shadowBlur = 24; ctx.drawImage(layer, 0, 0); ctx.restore();
  }
  const sy = P ? 500 : 470;
  g = ctx.createLinearGradient(0, sy, 0, H);
  g.addColorStop(0, rgba(pal.scrim, 0)); g.addColorStop(0.3, rgba(pal.scrim, 0.85)); g.addColorStop(1, rgba(pal.scrim, 0.97));
  ctx.fillStyle = g; ctx.fillRect(0, sy, W, H - sy);

  if (m.progress?.tier) {
    g = ctx.createLinearGradient(0, 520, 0, H);
    g.addColorStop(0, 'rgba(0,0,0,0)'); g.addColorStop(0.15, tierColor); g.addColorStop(0.85, tierColor); g.addColorStop(1, 'rgba(0,0,0,0)');
    ctx.fillStyle = g; ctx.fillRect(0, 520, 6, H - 520);
    if (m.style === 'daylight' && !P) {
      ctx.save(); ctx.globalAlpha = 0.08; ctx.fillStyle = pal.text; ctx.font = `italic 800 128px ${FONT}`; ctx.textAlign = 'right';
      ctx.fillText(m.progress.tier.key.toUpperCase(), W - M, 760); ctx.restore();
    }
  }

  // Header.
  ctx.fillStyle = pal.gold; ctx.beginPath(); ctx.moveTo(M, 40); ctx.lineTo(M + 14, 26); ctx.lineTo(M + 28, 40); ctx.lineTo(M + 14, 54); ctx.fill();
  ctx.fillStyle = pal.text; ctx.textAlign = 'left'; ctx.textBaseline = 'alphabetic';
  ctx.font = `italic 800 ${P ? 50 : 58}px ${FONT}`;
  ctx.fillText(fitText(ctx, m.player, CW - (P ? 320 : 120)), M, P ? 92 : 106);
  ctx.fillStyle = pal.muted; ctx.font = `500 24px ${FONT}`;
  ctx.fillText(`${m.platform}${m.level !== null ? ` · LV ${m.level}` : ''} · ${m.timeText}`, M, P ? 128 : 146);

  // Range pill.
  const r = m.result;
  const pill = r ? `${m.range.word} · ${r.dayLabel}${r.weekday ? ` ${r.weekday}` : ''}` : '战绩档案';
  ctx.font = `600 22px ${FONT}`;
  const pw = ctx.measureText(pill).width + 32;
  const px = P ? W - M - pw : M;
  const py = P ? 40 : 166;
  ctx.fillStyle = rgba(pal.scrim, 0.6); ctx.fillRect(px, py, pw, 40);
  ctx.strokeStyle = pal.accent; ctx.strokeRect(px, py, pw, 40);
  ctx.fillStyle = pal.text; ctx.fillText(pill, px + 16, py + 28);

  // Rank block.
  const top = P ? 608 : 596;
  ctx.font = `600 24px ${FONT}`; ctx.fillStyle = pal.muted; ctx.textAlign = 'left'; ctx.fillText('当前段位', M, top);
  ctx.textAlign = 'right'; ctx.fillText(m.seasonLabel, W - M, top);
  const bx = M + 70; const by = top + 110;
  g = ctx.createRadialGradient(bx, by, 10, bx, by, 110);
  g.addColorStop(0, tierColor); g.addColorStop(1, 'rgba(0,0,0,0)');
  ctx.globalAlpha = 0.35; ctx.fillStyle = g; ctx.fillRect(bx - 110, by - 110, 220, 220); ctx.globalAlpha = 1;
  if (badge) ctx.drawImage(badge, bx - 64, by - 64, 128, 128);
  else {
    ctx.fillStyle = tierColor; ctx.beginPath(); ctx.arc(bx, by, 60, 0, Math.PI * 2); ctx.fill();
    ctx.fillStyle = '#fff'; ctx.textAlign = 'center'; ctx.font = `800 56px ${FONT}`; ctx.fillText(m.rankLabel.slice(0, 1), bx, by + 20);
  }
  ctx.textAlign = 'left'; ctx.fillStyle = pal.text;
  let size = P ? 76 : 96;
  ctx.font = `italic 800 ${size}px ${FONT}`;
  const lx0 = M + 170; const maxW = CW - 170 - 260;
  if (ctx.measureText(m.rankLabel).width > maxW) { size = P ? 60 : 76; ctx.font = `italic 800 ${size}px ${FONT}`; }
  ctx.fillText(fitText(ctx, m.rankLabel, maxW), lx0, by + 10);
  const pg = m.progress;
  let ptext;
  if (pg) {
    if (!pg.tier.hasNext) ptext = 'Varo 排位顶级段位';
    else if (pg.toNextDivision === null) ptext = '段位进度数据不足';
    else if (pg.toNextDivision > 0) ptext = `距 ${pg.divisionLabel || '下一段位'} 还差 ${grouped(pg.toNextDivision)} RP`;
    else ptext = '已达晋级分数线';
  } else ptext = m.rpKnown ? '段位进度数据不足' : '数据源未返回段位分数';
  ctx.font = `500 26px ${FONT}`; ctx.fillStyle = pal.muted; ctx.fillText(ptext, lx0, by + 52);
  ctx.textAlign = 'right'; ctx.fillStyle = pal.gold; ctx.font = `800 64px ${FONT}`;
  ctx.fillText(m.rpKnown ? grouped(m.rp) : '—', W - M - 60, by + 10);
  ctx.font = `700 26px ${FONT}`; ctx.fillText('RP', W - M, by + 10);

  // Progress bar.
  let y = by + 100;
  if (pg) {
    const bh = P ? 14 : 16;
    ctx.fillStyle = rgba(pal.scrim, 0.5); ctx.fillRect(M, y, CW, bh);
    ctx.strokeStyle = pal.faint; ctx.strokeRect(M, y, CW, bh);
    const t = pg.tier;
    const frac = t.hasNext ? Math.min(1, Math.max(0, (m.rp - t.minRp) / (t.nextRp - t.minRp))) : 1;
    const fw = Math.max(10, frac * CW);
    g = ctx.createLinearGradient(M, 0, M + fw, 0); g.addColorStop(0, pal.gold); g.addColorStop(1, pal.accent);
    ctx.fillStyle = g; ctx.fillRect(M, y, fw, bh);
    if (t.divisions && t.hasNext) {
      ctx.fillStyle = pal.faint;
      for (const d of t.divisions) if (d > t.minRp && d < t.nextRp) ctx.fillRect(M + ((d - t.minRp) / (t.nextRp - t.minRp)) * CW - 1, y - 4, 2, bh + 8);
    }
    ctx.fillStyle = pal.text; ctx.beginPath(); ctx.arc(M + fw, y + bh / 2, bh, 0, Math.PI * 2); ctx.fill();
    ctx.font = `500 20px ${FONT}`; ctx.fillStyle = pal.muted; ctx.textAlign = 'left';
    ctx.fillText(`${t.zh} ${t.minRp >= 1000 ? grouped(t.minRp) : t.minRp}`, M, y + bh + 30);
    ctx.textAlign = 'right';
    ctx.fillText(t.hasNext ? `${t.nextRp >= 1000 ? grouped(t.nextRp) : t.nextRp} 晋级` : '顶级', W - M, y + bh + 30);
    y += bh + 60;
  }

  // RP change.
  ctx.fillStyle = pal.faint; ctx.fillRect(M, y, CW, 1);
  y += 44;
  ctx.textAlign = 'left'; ctx.fillStyle = pal.muted; ctx.font = `600 24px ${FONT}`;
  ctx.fillText(`${r ? m.range.word.replace('上分', '') : '今日'} RP 变化`, M, y);
  if (r) { ctx.textAlign = 'right'; ctx.fillText(`${r.samples} 条记录 · ${new Date(r.lastTime).toTimeString().slice(0, 5)}`, W - M, y); }
  y += 80;
  ctx.textAlign = 'left'; ctx.font = `800 72px ${FONT}`;
  let big; let color = pal.muted;
  if (!r) big = '暂无快照';
  else if (r.delta === null || !r.estimable) big = '暂无基线';
  else if (r.delta > 0) { big = `+${grouped(r.delta)}`; color = pal.up; }
  else if (r.delta === 0) big = '±0';
  else { big = `\u2212${grouped(-r.delta)}`; color = pal.down; }
  ctx.fillStyle = color; ctx.fillText(big, M, y);
  ctx.font = `500 22px ${FONT}`; ctx.fillStyle = pal.muted;
  const v = (n) => (n === null ? '—' : grouped(n));
  let detail;
  if (r && r.estimable) detail = `${v(r.before)} → ${v(r.after)} RP · 基线 ${new Date(r.baselineTime).toLocaleString('zh-CN', { hour12: false })}`;
  else if (r) detail = `当前 ${v(r.after)} RP · 区间起点前无更早查询记录`;
  else detail = '所选区间内尚未查询战绩，打开工具箱查询后即可生成上分战报';
  ctx.fillText(fitText(ctx, detail, 540), M, y + 40);

  // Sparkline.
  const series = r ? [...(r.before !== null && r.estimable ? [r.before] : []), ...r.series] : [];
  if (series.length >= 2) {
    const x0 = 616; const x1 = W - M; const y0 = y - 80; const y1 = y + 10;
    const lo = Math.min(...series); const hi = Math.max(...series);
    const pts = series.map((s, i) => [x0 + (i / (series.length - 1)) * (x1 - x0), hi === lo ? (y0 + y1) / 2 : y1 - ((s - lo) / (hi - lo)) * (y1 - y0)]);
    ctx.beginPath(); pts.forEach(([a, b], i) => (i ? ctx.lineTo(a, b) : ctx.moveTo(a, b)));
    ctx.lineTo(x1, y1); ctx.lineTo(x0, y1); ctx.closePath(); ctx.fillStyle = rgba([232, 184, 48], 0.15); ctx.fill();
    g = ctx.createLinearGradient(x0, 0, x1, 0); g.addColorStop(0, pal.gold); g.addColorStop(1, pal.accent);
    ctx.beginPath(); pts.forEach(([a, b], i) => (i ? ctx.lineTo(a, b) : ctx.moveTo(a, b))); ctx.strokeStyle = g; ctx.lineWidth = 3; ctx.stroke();
    ctx.fillStyle = pal.gold; ctx.beginPath(); ctx.arc(...pts[0], 5, 0, Math.PI * 2); ctx.fill();
    ctx.save(); ctx.shadowColor = pal.accent; ctx.shadowBlur = 12; ctx.fillStyle = pal.accent; ctx.beginPath(); ctx.arc(...pts.at(-1), 6, 0, Math.PI * 2); ctx.fill(); ctx.restore();
    ctx.font = `500 18px ${FONT}`; ctx.fillStyle = pal.faint; ctx.textAlign = 'left'; ctx.fillText(`低 ${grouped(lo)}`, x0, y1 + 26);
    ctx.textAlign = 'right'; ctx.fillText(`高 ${grouped(hi)}`, x1, y1 + 26);
  }

  // Footer.
  ctx.textAlign = 'left'; ctx.fillStyle = pal.faint; ctx.fillRect(M, H - 110, CW, 1);
  ctx.fillStyle = pal.watermark; ctx.font = `800 26px ${FONT}`; ctx.fillText('Varo Vodorez', M + 40, H - 64);
  ctx.fillStyle = pal.gold; ctx.beginPath(); ctx.moveTo(M, H - 72); ctx.lineTo(M + 12, H - 84); ctx.lineTo(M + 24, H - 72); ctx.lineTo(M + 12, H - 60); ctx.fill();
  ctx.fillStyle = pal.faint; ctx.font = `500 20px ${FONT}`;
  ctx.fillText(`数据来源：${m.sourceLabel} · 依据本机快照估算，非官方对局记录`, M, H - 30);
  ctx.textAlign = 'right'; ctx.fillText(m.timeText, W - M, H - 64);
}
