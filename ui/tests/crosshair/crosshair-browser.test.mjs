// The crosshair page and the overlay page in chromium against `varo-vodorez --serve-ui` with the real
// crosshair commands. Started by run-crosshair-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, pagePixels, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const server = JSON.parse(process.env.VARO_SERVE_UI);
const { appUrl, base, invoke, fixtures, calls, reset } = testServer(server);
const artifacts = process.env.VARO_ARTIFACTS;
const tmp = process.env.VARO_TMP;
const crosshairJson = path.join(process.env.APPDATA, 'com.varotoolkit.desktop', 'crosshair.json');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1300, height: 1800 }, process.env.VARO_CROSSHAIR_ONLY);
const v = (sel) => `[data-view="crosshair"] ${sel}`;

// The program's clipboard and the game in front are the desktop's; here they are stand-ins.
await fixtures({
  clipboard_write_text: { replace: true, value: null },
  crosshair_foreground_app: { replace: true, value: { exe: 'r5varo.exe', rawExe: 'r5varo.exe', resolution: '1920x1080' } },
});

async function open(context) {
  await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await context.newPage();
  page.log = [];
  page.on('console', (m) => page.log.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.log.push(`pageerror: ${e.message}`));
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="crosshair"]').click();
  await page.locator(v('[data-designer]')).waitFor({ timeout: 20000 });
  return page;
}
const text = async (page, sel) => (await page.locator(sel).first().textContent()).trim();
const stored = async () => (await invoke('crosshair_get_config')).value;
// Waits (bounded) until `probe` gives a truthy value, and returns it.
async function until(probe, tries = 400) {
  for (let i = 0; i < tries; i++) {
    const got = await probe();
    if (got) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for the stored configuration');
}
async function designerSays(page, expected) {
  await page.waitForFunction(([sel, t]) => document.querySelector(sel)?.textContent.trim() === t,
    [v('[data-designer-msg]'), expected], { timeout: 20000 });
}

// Pixels of a screenshot as the browser decodes them: the box around those of one colour.
async function colourBox(page, png, want) {
  const { width, height, rgba: d } = await pagePixels(page, `data:image/png;base64,${png.toString('base64')}`);
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1, n = 0, opaque = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      if (d[i + 3] > 0) opaque++;
      if (Math.abs(d[i] - want[0]) < 40 && Math.abs(d[i + 1] - want[1]) < 40 && Math.abs(d[i + 2] - want[2]) < 40 && d[i + 3] > 200) {
        n++;
        x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
      }
    }
  }
  return { n, opaque, w: x1 - x0 + 1, h: y1 - y0 + 1, cx: (x0 + x1) / 2, cy: (y0 + y1) / 2, width, height };
}

await test('a preset chip switches the preset; a share code comes in, goes out, and the overlay draws it', async (context) => {
  const page = await open(context);
  await page.locator(v('[data-preset-chip="builtin-t-shape"]')).click();
  await designerSays(page, '已切换预设');
  assert.equal((await stored()).activePresetId, 'builtin-t-shape');
  assert.equal(JSON.parse(readFileSync(crosshairJson, 'utf8')).activePresetId, 'builtin-t-shape');

  await page.locator(v('[data-action="open-code"]')).click();
  await page.locator(v('[data-code-input]')).fill('vrx2-0189');
  await page.locator(v('[data-action="import-code"]')).click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '分享码含有无效字符', v('[data-designer-msg]'));
  await page.locator(v('[data-code-input]')).fill('  vrx2-aibbiaaebdeab7yaf4 ');
  await page.locator(v('[data-action="import-code"]')).click();
  await designerSays(page, '分享码已导入并选中');
  const cfg = await stored();
  const imported = cfg.presets.at(-1);
  assert.equal(imported.name, '导入准星');
  assert.equal(cfg.activePresetId, imported.id);
  assert.deepEqual(imported.shape.arms, { length: 10, width: 2, gap: 4, color: '#00ff00', opacity: 100 });
  assert.equal(await text(page, v('[data-designer] h3')), '当前预设：导入准星');

  await reset();
  await page.locator(v('[data-action="copy-code"]')).click();
  await designerSays(page, '分享码已复制：vrx2-aibbiaaebdeab7yaf4');
  assert.deepEqual((await calls('clipboard_write_text')).map((c) => c.args), [{ text: 'vrx2-aibbiaaebdeab7yaf4' }]);

  // The overlay page: the same markup, the same pixels, nothing else opaque.
  const overlay = await context.newPage();
  overlay.log = [];
  overlay.on('console', (m) => overlay.log.push(`${m.type()}: ${m.text()}`));
  await overlay.setViewportSize({ width: 640, height: 480 });
  await overlay.goto(`${base}overlay.html?varo_token=${encodeURIComponent(server.token)}`);
  await overlay.locator(`.xo-root[data-preset="${imported.id}"] svg`).waitFor({ state: 'attached', timeout: 20000 });
  const markup = (p, sel) => p.locator(sel).evaluate((e) => e.innerHTML);
  assert.equal(await markup(overlay, '.xo-root svg'), await markup(page, v('[data-preview] svg')));
  const overlayShot = await overlay.screenshot({ path: path.join(artifacts, 'overlay.png'), omitBackground: true });
  const viewShot = await page.locator(v('[data-preview]')).screenshot({ path: path.join(artifacts, 'view-preview.png') });
  await page.screenshot({ path: path.join(artifacts, 'view.png'), fullPage: true });
  const a = await colourBox(page, overlayShot, [0, 255, 0]);
  const b = await colourBox(page, viewShot, [0, 255, 0]);
  // Arms of 10 around a gap of 4, 2 wide: a 28 × 28 cross in both, centred on the overlay.
  assert.deepEqual([a.w, a.h], [28, 28], JSON.stringify(a));
  assert.deepEqual([b.w, b.h], [28, 28], JSON.stringify(b));
  assert.equal(a.n, b.n);
  assert.equal(a.opaque, a.n, 'only the crosshair is opaque on the overlay');
  assert.deepEqual([a.cx, a.cy], [(a.width - 1) / 2, (a.height - 1) / 2]);

  // A configuration the program pushes redraws the overlay, with the offset.
  const moved = { ...cfg, offsetX: 50 };
  assert.equal((await invoke('crosshair_save_config', { config: moved })).ok, true);
  await overlay.waitForFunction(() => /translate\(50px/.test(document.querySelector('.xo-root svg')?.style.transform || ''));
  const shifted = await colourBox(page, await overlay.screenshot({ omitBackground: true }), [0, 255, 0]);
  assert.equal(shifted.cx, a.cx + 50);
  assert.deepEqual(overlay.log.filter((l) => l.startsWith('error')), []);
  await overlay.close();
  assert.deepEqual(page.log.filter((l) => l.startsWith('error') || l.startsWith('pageerror')), []);
});

await test('the game in front is bound with the current preset and the monitor size', async (context) => {
  const page = await open(context);
  await page.locator(v('[data-filter]')).focus();
  await page.locator(v('[data-action="toggle-background"]')).click();
  // The stand-in runs without a window, so it is a background program; the one in front is marked.
  const chip = page.locator(v('[data-proc="r5varo.exe"]'));
  await chip.first().waitFor({ timeout: 20000 });
  assert.match(await chip.first().textContent(), /前台/);
  await chip.first().click();
  await page.locator(v('[data-action="save-binding"]')).click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '已为 r5varo.exe 保存绑定（当前预设 + 位置微调）', v('[data-bind-msg]'));
  const cfg = await stored();
  assert.equal(cfg.perGame['r5varo.exe'].presetId, cfg.activePresetId);
  const row = page.locator(v('[data-binding="r5varo.exe"]'));
  assert.match(await row.textContent(), new RegExp(`偏移 ${cfg.offsetX},${cfg.offsetY} · 分辨率未知`));

  // A path is refused with the key rule's text; removing a binding takes it out.
  await page.locator(v('[data-filter]')).fill('C:\\Games\\x.exe');
  await page.locator(v('[data-action="save-binding"]')).click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '请填写进程名（如 r5varo.exe），不要填完整路径', v('[data-bind-msg]'));
  await page.screenshot({ path: path.join(artifacts, 'bindings.png'), fullPage: true });
  await row.locator('[data-action="remove-binding"]').click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '已删除 r5varo.exe 的绑定', v('[data-bind-msg]'));
  assert.deepEqual((await stored()).perGame, {});
});

await test('a picture becomes an image preset; an SVG with a script only shows; an oversize one is refused', async (context) => {
  const svg = path.join(tmp, 'cross.SVG');
  writeFileSync(svg, '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect x="18" y="0" width="4" height="40" fill="#ff00ff"/>'
    + '<script>console.error("svg script ran"); parent.document.title = "pwned";</script></svg>');
  const big = path.join(tmp, 'big.png');
  writeFileSync(big, Buffer.alloc(2 * 1024 * 1024 + 1, 1));
  await fixtures({ 'plugin:dialog|open': { value: svg } });
  const page = await open(context);
  const title = await page.title();
  await page.locator(v('[data-action="import-image"]')).click();
  await designerSays(page, '图片已导入');
  const cfg = await stored();
  const p = cfg.presets.at(-1);
  assert.equal(p.kind, 'image');
  assert.equal(p.name, '图片准星 1');
  assert.match(p.image, /[/\\]crosshair[/\\][0-9a-f]{10}\.svg$/);
  const img = page.locator(v('[data-preview] img'));
  await page.waitForFunction((sel) => document.querySelector(sel)?.naturalWidth > 0, v('[data-preview] img'));
  assert.equal(await img.getAttribute('alt'), '');
  // Natural width 40 at scale 1.
  assert.equal(await img.evaluate((e) => e.style.width), '40px');
  await page.locator(v('[data-designer]')).screenshot({ path: path.join(artifacts, 'image-preset.png') });
  assert.equal(await page.title(), title);
  assert.deepEqual(page.log.filter((l) => /svg script ran|pwned/.test(l) || l.startsWith('pageerror')), []);

  await fixtures({ 'plugin:dialog|open': { value: big } });
  await page.locator(v('[data-action="import-image"]')).click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '图片超过 2 MB 限制', v('[data-designer-msg]'));
  assert.equal((await stored()).presets.length, cfg.presets.length);
  await fixtures({ 'plugin:dialog|open': null });
});

await test('sliders save once after the drag; the dot comes and goes; hotkeys and the ignore list keep their rules', async (context) => {
  const page = await open(context);
  await page.locator(v('[data-preset-chip="builtin-cross-medium"]')).click();
  await designerSays(page, '已切换预设');
  await reset();
  // Six steps of a drag: one save, 350 ms after the last.
  const length = page.locator(v('[data-slider="length"]'));
  for (const n of [17, 18, 19, 20, 21, 22]) await length.fill(String(n));
  await designerSays(page, '已保存并生效');
  assert.equal((await calls('crosshair_save_config')).length, 1);
  const medium = (c) => c.presets.find((p) => p.id === 'builtin-cross-medium');
  assert.equal(medium(await stored()).shape.arms.length, 22);

  // The dot: created in the arm colour at full opacity, removed again at size 0.
  await page.locator(v('[data-slider="dot"]')).fill('4');
  assert.deepEqual(await until(async () => medium(await stored()).shape.dot), { size: 4, color: '#ffffff', opacity: 100 });
  await page.locator(v('[data-slider="dot"]')).fill('0');
  assert.equal(await until(async () => medium(await stored()).shape.dot === null), true);

  // Recording the other hotkey's combination is refused by name; a new one is stored.
  await page.locator(v('[data-hotkey="toggle"]')).click();
  assert.equal(await text(page, v('[data-hotkey="toggle"]')), '按下组合键…');
  await page.keyboard.press('Alt+C');
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '该组合键已被另一个热键占用（Alt+C）', v('[data-hotkey-msg]'));
  await page.locator(v('[data-hotkey="toggle"]')).click();
  await page.keyboard.press('Control+Shift+F10');
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '热键已更新', v('[data-hotkey-msg]'));
  assert.equal((await stored()).hotkeys.toggle, 'Ctrl+Shift+F10');

  // The ignore list: the game refused in any spelling, a bare name stored with ".exe".
  const input = page.locator(v('[data-ignore-input]'));
  const msg = v('[data-ignore-msg]');
  await input.fill('R5VARO_DX12');
  await page.locator(v('[data-action="add-ignore"]')).click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === 'r5varo_dx12.exe 是游戏本体，加进忽略名单会让准星在游戏里不显示', msg);
  await input.fill('Danmu');
  await page.locator(v('[data-action="add-ignore"]')).click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '已将 danmu.exe 加入前台忽略名单', msg);
  assert.deepEqual((await stored()).ignoreForeground, ['danmu.exe']);
  await input.fill('danmu.exe');
  await page.locator(v('[data-action="add-ignore"]')).click();
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === 'danmu.exe 已在名单中', msg);
  await page.screenshot({ path: path.join(artifacts, 'designer-hotkeys-ignore.png'), fullPage: true });
});

await browser.close();
if (failures() > 0) process.exit(1);
