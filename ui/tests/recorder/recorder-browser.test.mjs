// The recorder view in chromium against `varo-vodorez --serve-ui` with the real recorder commands,
// capture helper and ffmpeg. Started by run-recorder-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { api, appUrl, invoke, allCalls, calls, reset, fixtures } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const videos = process.env.VARO_VIDEOS;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Capture helpers of this run's program (its private app folder is in their environment).
function helpers(arg) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (!cmd[0].endsWith('lumo-capture') || !cmd.includes(arg)) continue;
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`LOCALAPPDATA=${process.env.LOCALAPPDATA}`)) out.push(cmd);
    } catch { /* gone meanwhile */ }
  }
  return out;
}
async function until(what, fn, ms = 20000) {
  const end = performance.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(200);
  }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1400, height: 1800 }, process.env.VARO_RECORDER_ONLY);
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

async function openRecorder(context) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') console.log(`console: ${m.text()}`); });
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="recorder"]').click();
  await page.locator('[data-rail]').waitFor();
  await page.locator('[data-source-kind="display"]').first().waitFor({ timeout: 30000 });
  return page;
}
const v = (page, sel) => page.locator(`[data-view="recorder"] ${sel}`);
const text = async (page, sel) => (await v(page, sel).textContent()).trim();
const message = (page) => text(page, '[data-message]');
async function setInput(page, sel, value) {
  const el = v(page, sel);
  await el.fill(String(value));
  await el.dispatchEvent('change');
}
const stored = async () => (await invoke('recorder_settings')).value;

if (process.env.VARO_RECORDER_PHASE === 'main') {
await test('rail order, a snapshot then the live preview, one preview stream after quick switches, none after the page', async (context) => {
  const page = await openRecorder(context);
  await v(page, '[data-source-kind="window"]').first().waitFor({ timeout: 30000 });
  const groups = await v(page, '.rail__group').allTextContents();
  assert.deepEqual(groups, ['显示器', '窗口']);
  const windows = await v(page, '[data-source-kind="window"]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.equal(windows[0], 'varo-test-window', `the game's window first: ${windows}`);
  assert.ok(windows.includes('Game'));
  const varo = v(page, '[data-source-kind="window"]').first();
  await reset();
  await varo.click();
  assert.equal(await varo.getAttribute('aria-pressed'), 'true');
  // The large snapshot is asked at 960×540, then the preview stream runs at 8 fps.
  await until('snapshot asked', async () => (await calls('share_source_thumbnail')).some((c) => c.args.width === 960 && c.args.height === 540));
  await page.waitForFunction(() => document.querySelector('[data-canvas-caption]').textContent === '实时预览 · 8 fps', null, { timeout: 30000 });
  const starts = await calls('start_recorder_preview_stream');
  assert.equal(starts.length, 1);
  assert.deepEqual(Object.keys(starts[0].args), ['kind', 'sourceId', 'pid', 'creationTime', 'width', 'height', 'fps']);
  assert.deepEqual([starts[0].args.kind, starts[0].args.width, starts[0].args.height, starts[0].args.fps], ['window', 960, 540, 8]);
  const img = v(page, '[data-canvas-image]');
  const first = await img.getAttribute('src');
  assert.match(first, /^data:image\/jpeg;base64,/);
  await page.waitForFunction((s) => document.querySelector('[data-canvas-image]').getAttribute('src') !== s, first, { timeout: 20000 });
  assert.equal(await img.evaluate((i) => `${i.naturalWidth}x${i.naturalHeight}`), '960x540');
  assert.equal(await text(page, '[data-canvas-name]'), 'varo-test-window');
  await shot(page, 'live-preview');
  // Three quick switches: one stream, for the last source. A stream for a source clicked on the way
  // may run for a moment while the switches are still being applied (the canvas is busy then).
  const display = v(page, '[data-source-kind="display"]').first();
  const game = v(page, '[data-source-kind="window"][aria-label="Game"]');
  await display.click();
  await game.click();
  await varo.click();
  await game.click();
  const gameId = await until('preview of the last source', async () => {
    if (await v(page, '[data-canvas]').getAttribute('aria-busy') !== 'false') return null;
    const last = (await calls('start_recorder_preview_stream')).at(-1);
    const list = helpers('--preview-stream');
    return list.length === 1 && last.args.sourceId === list[0][3] && list[0][2] === 'window' ? last.args.sourceId : null;
  }).catch(async (e) => {
    // What the page asked, in order, beside the streams that run.
    const asked = (await allCalls()).filter((c) => /preview_stream|recorder_save_settings/.test(c.cmd))
      .map((c) => (c.cmd === 'recorder_save_settings' ? `save ${JSON.stringify(c.args.settings.source)}` : `${c.cmd} ${c.args.sourceId ?? ''}`));
    console.log('diagnostics:', JSON.stringify({ asked, running: helpers('--preview-stream').map((c) => c.slice(1, 4)),
      pressed: await v(page, '[aria-pressed="true"][data-source-kind]').evaluateAll((els) => els.map((x) => x.getAttribute('aria-label'))),
      busy: await v(page, '[data-canvas]').getAttribute('aria-busy') }));
    throw e;
  });
  await sleep(1500);
  assert.equal(helpers('--preview-stream').length, 1, 'still one stream');
  assert.equal(helpers('--preview-stream')[0][3], gameId);
  assert.equal(await game.getAttribute('aria-pressed'), 'true');
  // Hiding the view stops the stream; showing it again restarts it.
  await page.locator('[data-nav="about"]').click();
  await until('stream stopped when hidden', () => helpers('--preview-stream').length === 0);
  await page.locator('[data-nav="recorder"]').click();
  await until('stream again when shown', () => helpers('--preview-stream').length === 1);
  await page.close();
  await until('no stream after the page', () => helpers('--preview-stream').length === 0);
});

await test('file name and hotkeys: unknown token refused, aliases stored, a bad hotkey restored', async (context) => {
  const page = await openRecorder(context);
  const before = (await stored()).fileNameTemplate;
  await setInput(page, '[data-input="template"]', '{foo}');
  assert.equal(await text(page, '[data-template-preview]'), '不认识这个占位符「{foo}」；可用的有 {产品名} {日期} {时间} {编码} {分辨率} {帧率} 等');
  await sleep(300);
  assert.equal((await stored()).fileNameTemplate, before, 'an invalid template is not saved');
  await shot(page, 'template-problem');
  await setInput(page, '[data-input="template"]', '{name}_{date}');
  await until('template stored', async () => (await stored()).fileNameTemplate === '{产品名}_{日期}');
  assert.match(await text(page, '[data-template-preview]'), /^生成：VT_\d{8}\.mp4$/);
  assert.equal(await v(page, '[data-input="template"]').inputValue(), '{产品名}_{日期}');
  await setInput(page, '[data-input="hotkey-stop"]', 'Ctrl+Shift+F25');
  assert.equal(await message(page), '热键「Ctrl+Shift+F25」无法解析（需修饰键+字母/数字/F1-F24），已恢复原值');
  assert.equal(await v(page, '[data-input="hotkey-stop"]').inputValue(), 'Ctrl+Alt+S');
  await setInput(page, '[data-input="hotkey-pause"]', 'ctrl+alt+f9');
  await until('hotkey stored as typed', async () => (await stored()).hotkeyPause === 'ctrl+alt+f9');
  // Width "abc" keeps the old value; 1921 is stored as 1920.
  await setInput(page, '[data-input="width"]', '1921');
  await until('width stored even', async () => (await stored()).width === 1920 && (await stored()).sizeAuto === false);
  await v(page, '[data-input="width"]').evaluate((el) => { el.type = 'text'; el.value = 'abc'; el.dispatchEvent(new Event('input')); el.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => document.querySelector('[data-input="width"]').value === '1920');
  assert.equal(await v(page, '[data-input="width"]').inputValue(), '1920');
  await shot(page, 'hotkey-refused');
  await setInput(page, '[data-input="template"]', '{产品名}_{日期}_{时间}');
});

await test('microphone test with the 440 Hz source; switching the microphone off and on', async (context) => {
  const page = await openRecorder(context);
  const mics = (await invoke('recorder_microphones')).value;
  const mic = mics.find((m) => m.id === 'mic');
  assert.ok(mic, JSON.stringify(mics));
  await v(page, '[data-input="mic-device"]').selectOption('mic');
  await until('device stored', async () => (await stored()).microphoneDevice === 'mic');
  await v(page, '[data-action="mic-test"]').click();
  // A 50 ms window in which no sound arrived reads as silence, so the text and the meter are
  // judged from one reading of the page, never from two moments apart.
  const reading = () => page.evaluate(() => ({
    text: document.querySelector('[data-mic-test-text]').textContent,
    width: Number(document.querySelector('.meter__bar').getAttribute('data-width')),
  }));
  await page.waitForFunction(() => document.querySelector('[data-mic-test-text]').textContent === '已采到声音 · -6 dBFS', null, { timeout: 20000 });
  let seen;
  await until('text and meter of one level', async () => {
    seen = await reading();
    return seen.text === '已采到声音 · -6 dBFS';
  });
  assert.ok(seen.width > 85 && seen.width < 95, `meter ${seen.width} % beside「${seen.text}」`);
  await shot(page, 'mic-test');
  await v(page, '[data-input="mic-on"]').uncheck();
  assert.equal(await text(page, '[data-mic-hint]'), '只录游戏声音（单轨）');
  assert.equal(await text(page, '[data-action="mic-test"]'), '测试麦克风');
  assert.equal(await v(page, '.meter__bar').first().getAttribute('data-width'), '0.0');
  assert.ok((await calls('recorder_mic_test_stop')).length >= 1);
  await until('off stored', async () => (await stored()).microphoneDevice === '');
  await v(page, '[data-input="mic-on"]').check();
  await until('device restored', async () => (await stored()).microphoneDevice === 'mic');
  assert.equal(await v(page, '[data-input="mic-device"]').inputValue(), 'mic');
  assert.match(await text(page, '[data-mic-hint]'), new RegExp(`^游戏声音 \\+ ${mic.label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}，`));
});

await test('a recording from the page: one start, HUD and telemetry, pause, stop, the saved file listed', async (context) => {
  const page = await openRecorder(context);
  const display = v(page, '[data-source-kind="display"]').first();
  await display.click();
  await setInput(page, '[data-input="width"]', 1280);
  await setInput(page, '[data-input="height"]', 720);
  await setInput(page, '[data-input="fps"]', 30);
  await setInput(page, '[data-input="hotkey-pause"]', 'Ctrl+Alt+P');
  await v(page, '[data-container="split"]').click();
  await v(page, '[data-input="software"]').check();
  await v(page, '[data-input="mic-device"]').selectOption('__default__');
  // The folder picker answers with the test's folder.
  await fixtures({ 'plugin:dialog|open': { value: videos } });
  await v(page, '[data-action="record-pick-dir"]').click();
  await page.waitForFunction((d) => document.querySelector('[data-resolved-dir]').textContent === d, videos, { timeout: 10000 });
  await v(page, '[data-disk]').waitFor();
  assert.match(await text(page, '[data-disk]'), /^录制保存目录 · (⚠ )?剩余 /);
  const pick = (await calls('plugin:dialog|open')).at(-1);
  assert.equal(pick.args.options.directory, true);
  await page.evaluate(() => {
    window.__seen = new Set();
    new MutationObserver(() => { window.__seen.add(document.querySelector('[data-view="recorder"]').innerText.includes('正在合并…')); })
      .observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await reset();
  await v(page, '[data-action="record-start"]').dblclick();
  await v(page, '[data-hud]').waitFor({ timeout: 30000 });
  const starts = await calls('recorder_start');
  assert.equal(starts.length, 1, 'a double click starts once');
  const label = await display.getAttribute('aria-label');
  assert.deepEqual(starts[0].args, { settings: {
    source: { kind: 'display', index: 0, label: (await stored()).source.label }, width: 1280, height: 720, fps: 30, sizeAuto: false, bitrateMbps: 20,
    rateControl: 'vbr', microphoneDevice: null, hotkeyStop: 'Ctrl+Alt+S', hotkeyPause: 'Ctrl+Alt+P', saveDir: videos,
    container: 'split', encoder: null, codec: 'h264', allowSoftwareCodec: true, fileNameTemplate: '{产品名}_{日期}_{时间}',
  } });
  assert.equal(await text(page, '[data-hud-phase]'), '录制中');
  const clock = await text(page, '[data-hud-clock]');
  assert.match(clock, /^\d\d:\d\d$/);
  await page.waitForFunction((c) => document.querySelector('[data-hud-clock]').textContent !== c, clock, { timeout: 10000 });
  assert.equal(await text(page, '[data-tele="encoder"]'), 'H.264 · 软件编码 (x264)');
  const mb = async () => Number((await text(page, '[data-tele="file"]')).replace(' MB', ''));
  const size = await until('a file', async () => { const m = await mb(); return m > 0 ? m : null; });
  await until('a growing file', async () => (await mb()) > size);
  assert.equal(await text(page, '[data-canvas-caption]'), '录制中 · 预览已暂停');
  assert.equal(helpers('--preview-stream').length, 0, 'no preview while recording');
  assert.equal(await v(page, '[data-source-kind="window"]').first().isDisabled(), true, 'other sources locked while recording');
  await shot(page, 'recording');
  await v(page, '[data-action="record-pause"]').click();
  await page.waitForFunction(() => document.querySelector('[data-hud-phase]').textContent === '已暂停', null, { timeout: 10000 });
  assert.equal(await text(page, '[data-action="record-pause"]'), '继续录制');
  await shot(page, 'paused');
  await v(page, '[data-action="record-pause"]').click();
  await page.waitForFunction(() => document.querySelector('[data-hud-phase]').textContent === '录制中', null, { timeout: 10000 });
  await sleep(1500);
  const mark = (await api('GET', '/__varo/events?after=now')).next;
  await v(page, '[data-action="record-stop"]').dblclick();
  await v(page, '[data-recent-item]').first().waitFor({ timeout: 90000 });
  const recent = (await invoke('recorder_recent')).value;
  assert.ok(recent.length >= 1);
  assert.ok(recent[0].startsWith(videos), recent[0]);
  assert.equal(await v(page, '[data-recent-item]').first().textContent(), path.basename(recent[0]));
  const finalized = await until('the finalized event', async () =>
    (await api('GET', `/__varo/events?after=${mark}`)).events.find((e) => e.event === 'recorder:finalized'));
  if (finalized.payload.error) {
    // The back end judged the file (a machine too loaded to keep picture and sound together): the
    // view shows its text beside where the kept file is, and announces nothing.
    console.log(`note: the recording finished with "${finalized.payload.error}"`);
    const kept = finalized.payload.phase !== 'failed' && finalized.payload.outputPath;
    const want = kept ? `已保存：${finalized.payload.outputPath}（注意：${finalized.payload.error}）` : finalized.payload.error;
    await page.waitForFunction((t) => document.querySelector('[data-message]')?.textContent === t, want, { timeout: 10000 });
    await sleep(2500);
    assert.deepEqual(await calls('recorder_notify_saved'), []);
  } else {
    await until('notify once', async () => (await calls('recorder_notify_saved')).length === 1);
    // The line under the form says that the file was saved, and where.
    await page.waitForFunction((t) => document.querySelector('[data-message]')?.textContent === t, `已保存：${recent[0]}`, { timeout: 10000 });
    await sleep(2500);
    assert.deepEqual(await calls('recorder_notify_saved'), [{ cmd: 'recorder_notify_saved', args: { path: recent[0] } }], 'announced once');
    assert.equal(await message(page), `已保存：${recent[0]}`, 'the saved line stays');
  }
  assert.equal((await calls('recorder_stop')).length, 1, 'a double click stops once');
  assert.equal(await page.evaluate(() => window.__seen.has(true)), true, '"正在合并…" was shown');
  await page.waitForFunction(() => document.querySelector('[data-canvas-caption]').textContent === '实时预览 · 8 fps', null, { timeout: 30000 });
  await shot(page, 'saved');
});

await test('a stop by button or hotkey brings the saved line into view; a missing notice service is told once', async (context) => {
  const page = await openRecorder(context);
  // The window of the player the fault was seen in: the line lies screens below the buttons.
  await page.setViewportSize({ width: 1920, height: 1080 });
  await v(page, '[data-source-kind="display"]').first().click();
  await setInput(page, '[data-input="width"]', 1280);
  await setInput(page, '[data-input="height"]', 720);
  await setInput(page, '[data-input="fps"]', 30);
  await v(page, '[data-container="split"]').click();
  await v(page, '[data-input="software"]').check();
  await v(page, '[data-input="mic-device"]').selectOption('');
  await fixtures({ 'plugin:dialog|open': { value: videos } });
  await v(page, '[data-action="record-pick-dir"]').click();
  await page.waitForFunction((d) => document.querySelector('[data-resolved-dir]').textContent === d, videos, { timeout: 10000 });
  // Inside the window and inside every box around it that scrolls or clips.
  const inView = (sel) => v(page, sel).evaluate((el) => {
    const r = el.getBoundingClientRect();
    let top = 0, bottom = innerHeight;
    for (let a = el.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      top = Math.max(top, b.top);
      bottom = Math.min(bottom, b.bottom);
    }
    return { top: Math.round(r.top), bottom: Math.round(r.bottom), shown: [Math.round(top), Math.round(bottom)],
      inside: r.height > 0 && r.top >= top - 1 && r.bottom <= bottom + 1 };
  });
  const record = async (how) => {
    await v(page, '[data-action="record-start"]').evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await v(page, '[data-action="record-start"]').click();
    await v(page, '[data-hud]').waitFor({ timeout: 60000 });
    await until('two seconds recorded, the keys registered', async () => {
      const st = (await invoke('recorder_status')).value;
      return st.elapsedSecs >= 2 && st.hotkeyReady;
    }, 60000);
    const mark = (await api('GET', '/__varo/events?after=now')).next;
    if (how === 'button') await v(page, '[data-action="record-stop"]').click();
    else execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+s'], { timeout: 10000 });
    // A stop by button ends in the finalized event; one by hotkey in the recording's own last status.
    const p = how === 'button'
      ? (await until('the finalized event', async () =>
        (await api('GET', `/__varo/events?after=${mark}`)).events.find((e) => e.event === 'recorder:finalized'), 120000)).payload
      : await until('the recording ended', async () => {
        const st = (await invoke('recorder_status')).value;
        return st.phase === 'idle' || st.phase === 'failed' ? st : null;
      }, 120000);
    const want = p.outputPath && p.phase !== 'failed' ? `已保存：${p.outputPath}${p.error ? `（注意：${p.error}）` : ''}` : p.error;
    await page.waitForFunction((t) => document.querySelector('[data-message]')?.textContent === t, want, { timeout: 10000 });
    // The form is back above it, a screen and more of it: the line is below where the buttons were.
    await until(`the line in view after the ${how}`, async () => (await inView('[data-message]')).inside, 5000)
      .catch(async (e) => { console.log('diagnostics:', JSON.stringify(await inView('[data-message]'))); throw e; });
    await shot(page, `stopped-by-${how}`);
    return p;
  };
  // This run's desktop has no session bus, so no notice service: the first stop that saves a file
  // without a warning (a loaded machine may put one beside the first) says so beside the line.
  let told = false;
  const noticeTold = async (p) => {
    if (p.error || told) {
      assert.equal(await v(page, '[data-notice-note]').count(), 0, 'the missing service is told once');
      return;
    }
    await v(page, '[data-notice-note]').waitFor({ timeout: 5000 });
    assert.equal(await text(page, '[data-notice-note]'), '这台电脑的桌面没有通知服务，录制保存的提示只显示在这里');
    assert.equal((await inView('[data-notice-note]')).inside, true, 'the note is in view with the line');
    told = true;
  };
  await noticeTold(await record('button'));
  await noticeTold(await record('hotkey'));
});

await test('the rail holds still when the listing ends: the first source stays where it appeared', async (context) => {
  await context.addInitScript(() => {
    window.__railTops = [];
    new MutationObserver(() => {
      const first = document.querySelector('[data-rail] .rail__item');
      if (first) window.__railTops.push(Math.round(first.getBoundingClientRect().top));
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await reset();
  const page = await openRecorder(context);
  await v(page, '[data-source-kind="window"]').first().waitFor({ timeout: 30000 });
  // The listing has ended once the process list that follows it was asked for.
  await until('the listing ended', async () => (await calls('recorder_process_sources')).length >= 1);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const tops = await page.evaluate(() => window.__railTops);
  assert.ok(tops.length > 0);
  assert.deepEqual([...new Set(tops)], [tops[0]], `the first source moved: ${tops.join(' ')}`);
  assert.equal(await v(page, '.rail__empty').count(), 0);
});

await test('no hardware encoder: one sentence beside the start button, the trials folded, and 用软件编码开始 starts it', async (context) => {
  const page = await openRecorder(context);
  await v(page, '[data-source-kind="display"]').first().click();
  await setInput(page, '[data-input="width"]', 1280);
  await setInput(page, '[data-input="height"]', 720);
  await setInput(page, '[data-input="fps"]', 30);
  await v(page, '[data-input="mic-device"]').selectOption('');
  const software = v(page, '[data-input="software"]');
  if (await software.isChecked()) await software.uncheck();
  await until('software encoding off', async () => (await stored()).allowSoftwareCodec === false && (await stored()).width === 1280);
  // The warning about the hotkeys must not show while they are being registered and work.
  await page.evaluate(() => {
    window.__hotkeyAlert = false;
    new MutationObserver(() => { if (document.querySelector('[data-hotkey-alert]')) window.__hotkeyAlert = true; })
      .observe(document.body, { subtree: true, childList: true });
  });
  await reset();
  await v(page, '[data-action="record-start"]').click();
  const refusal = v(page, '[data-start-error]');
  await refusal.waitFor({ timeout: 90000 });
  const direct = await invoke('recorder_start', (await calls('recorder_start'))[0].args);
  assert.equal(direct.ok, false);
  assert.match(direct.error, /没有可用的编码器（已逐个试过：/, 'this machine lists hardware encoders that cannot open');
  const button = await v(page, '[data-action="record-start"]').boundingBox();
  const box = await refusal.boundingBox();
  assert.ok(box.y >= button.y + button.height && box.y - (button.y + button.height) < 40, `beside the button: ${JSON.stringify([button, box])}`);
  assert.equal(await refusal.locator('[data-error-summary]').textContent(), '本机没有可用的 H.264 硬件编码器，只能用软件编码：会占用 CPU，可能影响游戏帧率。');
  const fold = refusal.locator('[data-error-details]');
  assert.equal(await fold.locator('summary').textContent(), '详情');
  assert.equal(await fold.evaluate((d) => d.open), false, 'the trials start folded');
  assert.equal(await fold.locator('li').first().isVisible(), false);
  const lines = await fold.locator('li').allTextContents();
  assert.ok(lines.length >= 2 && lines.some((l) => /试编码(失败|超时|退出码)/.test(l)), lines.join('\n'));
  assert.ok(lines.every((l) => !l.includes(' | ')), 'one line per line ffmpeg printed');
  assert.equal(await v(page, '[data-message]').count(), 0, 'the refusal is not repeated below the form');
  await shot(page, 'start-refused-no-hardware');
  // Ticking the switch by hand clears the refusal: it no longer holds.
  await software.check();
  await refusal.waitFor({ state: 'detached', timeout: 5000 });
  await software.uncheck();
  await until('software off again', async () => (await stored()).allowSoftwareCodec === false);
  await v(page, '[data-action="record-start"]').click();
  await refusal.waitFor({ timeout: 90000 });
  await v(page, '[data-action="record-start-software"]').click();
  await v(page, '[data-hud]').waitFor({ timeout: 60000 });
  assert.equal((await stored()).allowSoftwareCodec, true, 'the offer ticks 允许软件编码');
  await until('…for the replay buffer too: the consent is asked once for both',
    async () => (await invoke('replay_settings_get')).value.allowSoftwareCodec === true);
  assert.equal((await calls('recorder_start')).at(-1).args.settings.allowSoftwareCodec, true);
  // Some seconds into the recording (its keys registered by then), no hotkey warning ever showed.
  await until('three seconds recorded', async () => (await invoke('recorder_status')).value.elapsedSecs >= 3, 60000);
  assert.equal((await invoke('recorder_status')).value.hotkeyReady, true);
  assert.equal(await page.evaluate(() => window.__hotkeyAlert), false, '"全局热键未生效" while the keys work');
  await v(page, '[data-action="record-stop"]').click();
  await until('the recording finished', async () => (await invoke('recorder_status')).value.phase === 'idle', 90000);
});

await test('a vanished source: the message, the form stays usable; texts render as text', async (context) => {
  const title = '<b>varo-gone</b>';
  const w = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-window_title', title, '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10'],
    { stdio: 'ignore' });
  try {
    const page = await openRecorder(context);
    const item = v(page, `[data-source-kind="window"][aria-label="${title}"]`);
    await item.waitFor({ timeout: 30000 });
    assert.equal(await item.locator('b').count(), 0, 'a window title is never HTML');
    assert.equal(await item.locator('.rail__label').textContent(), title);
    await item.click();
    await until('source stored', async () => (await stored()).source && (await stored()).source.title === title).catch(async (e) => {
      console.log('diagnostics:', JSON.stringify(await stored()), await item.getAttribute('aria-pressed'));
      throw e;
    });
    // The window is gone once its program has ended. A refresh pressed while the view's own
    // listing still runs is that listing's, which may have seen the window yet: press until one
    // lists without it.
    const ended = new Promise((resolve) => w.once('exit', resolve));
    w.kill();
    await Promise.race([ended, sleep(10000)]);
    await until('the vanished source named', async () => {
      const shown = await page.evaluate(() => document.querySelector('[data-message]')?.textContent);
      if (shown === '上次选择的录制源已关闭，请重新选择') return true;
      await v(page, '[data-action="refresh"]').click();
      return false;
    }, 30000);
    await until('the cleared source stored', async () => (await stored()).source === null);
    assert.equal(await item.count(), 0);
    await shot(page, 'source-vanished');
    await v(page, '[data-source-kind="display"]').first().click();
    assert.equal(await v(page, '[data-action="record-start"]').isDisabled(), false, 'the form stays usable');
  } finally {
    w.kill();
  }
});

}
if (process.env.VARO_RECORDER_PHASE === 'replay') {
await test('replay tab: estimate, length field, and the buffer from start to a saved file with the hotkey warning', async (context) => {
  let page = await openRecorder(context);
  await v(page, '[data-tab="replay"]').click();
  await v(page, '[data-panel="replay"]').waitFor();
  assert.equal(await text(page, '.rail__title'), '回放源');
  await setInput(page, '[data-input="replay-width"]', 1920);
  await setInput(page, '[data-input="replay-height"]', 1080);
  await setInput(page, '[data-input="replay-fps"]', 60);
  await v(page, '[data-replay-rate="vbr"]').click();
  // The answer to the preset's save arrives while the user is typing in the minutes field: what
  // they typed must survive it.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/__varo/invoke', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'replay_settings_save') await held;
    await route.continue();
  });
  await v(page, '[data-preset="60"]').click();
  assert.equal(await text(page, '[data-estimate]'), '60 秒 · 约占用 120 MB（循环覆盖，不会持续增长）');
  await v(page, '[data-input="minutes"]').fill('0.1');
  const answered = page.waitForResponse((r) => r.url().includes('/__varo/invoke') && r.request().postDataJSON()?.cmd === 'replay_settings_save');
  release();
  await answered;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  await page.unroute('**/__varo/invoke');
  assert.equal(await v(page, '[data-input="minutes"]').inputValue(), '0.1', 'typing survives the answer');
  await v(page, '[data-input="minutes"]').dispatchEvent('change');
  assert.equal(await v(page, '[data-input="minutes"]').inputValue(), '0.25');
  assert.match(await text(page, '[data-estimate]'), /^15 秒 · /);
  await setInput(page, '[data-input="minutes"]', '45');
  assert.equal(await v(page, '[data-input="minutes"]').inputValue(), '30');
  const bound = (await invoke('replay_status')).ok;
  if (bound) {
    await until('15 s then 1800 s stored', async () => (await invoke('replay_settings_get')).value.seconds === 1800);
  }
  await shot(page, 'replay-form');
  if (!bound) {
    // The replay commands are not built into this program yet: the tab says so and stays usable.
    await v(page, '[data-source-kind="display"]').first().click();
    await v(page, '[data-action="replay-start"]').click();
    await page.waitForFunction(() => document.querySelector('[data-replay-message]')?.textContent === '功能尚未实现：replay_start', null, { timeout: 10000 });
    assert.equal(await v(page, '[data-action="replay-start"]').isDisabled(), false);
    await shot(page, 'replay-not-built');
    return;
  }
  // Software encoding off on a machine whose hardware encoders cannot open: the refusal beside the
  // button, and gone once the switch it names is ticked.
  await v(page, '[data-source-kind="display"]').first().click();
  const replaySoftware = v(page, '[data-input="replay-software"]');
  if (await replaySoftware.isChecked()) await replaySoftware.uncheck();
  await until('replay software off', async () => (await invoke('replay_settings_get')).value.allowSoftwareCodec === false);
  await v(page, '[data-action="replay-start"]').click();
  const refusal = v(page, '[data-replay-start-error]');
  await refusal.waitFor({ timeout: 90000 });
  const button = await v(page, '[data-action="replay-start"]').boundingBox();
  const box = await refusal.boundingBox();
  assert.ok(box.y >= button.y + button.height && box.y - (button.y + button.height) < 40, `beside the button: ${JSON.stringify([button, box])}`);
  assert.equal(await refusal.locator('[data-error-summary]').textContent(), '本机没有可用的 H.264 硬件编码器，只能用软件编码：会占用 CPU，可能影响游戏帧率。');
  assert.equal(await v(page, '[data-action="replay-start-software"]').textContent(), '用软件编码开始');
  assert.equal(await refusal.locator('[data-error-details] summary').textContent(), '详情');
  await shot(page, 'replay-refused-no-hardware');
  await replaySoftware.check();
  await refusal.waitFor({ state: 'detached', timeout: 5000 });
  assert.equal(await v(page, '[data-replay-error]').count(), 0, 'no stale error after the switch');
  const holder = spawn('python3', [path.join(path.dirname(new URL(import.meta.url).pathname), 'hold-hotkey.py'), 'F10', 'F11'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await new Promise((r, j) => { holder.stdout.once('data', r); holder.once('exit', j); });
    await v(page, '[data-action="process-toggle"]').click();
    const list = v(page, '[data-process-list]');
    await list.waitFor();
    assert.equal(await list.getAttribute('aria-label'), '运行中的进程');
    await list.locator('button').first().click();
    await v(page, '[data-bound-process]').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-process-running]').textContent === '运行中', null, { timeout: 10000 });
    await setInput(page, '[data-input="replay-width"]', 1280);
    await setInput(page, '[data-input="replay-height"]', 720);
    await setInput(page, '[data-input="replay-fps"]', 30);
    await v(page, '[data-input="replay-software"]').check();
    await v(page, '[data-preset="30"]').click();
    await until('settings stored', async () => {
      const s = (await invoke('replay_settings_get')).value;
      return s.seconds === 30 && s.allowSoftwareCodec && s.source && s.source.kind === 'process';
    });
    await reset();
    await v(page, '[data-action="replay-start"]').dblclick();
    await page.waitForFunction(() => document.querySelector('[data-replay-phase]').textContent === '已就绪', null, { timeout: 60000 });
    assert.equal((await calls('replay_start')).length, 1, 'a double click starts once');
    await page.waitForFunction(() => /^正在填充：已有 \d+ 秒 \/ 目标 30 秒 · \d+ MB$/.test(document.querySelector('[data-replay-buffer]').textContent),
      null, { timeout: 30000 });
    // Ctrl+Shift+F10 is held by another client: the warning, dismissed until the hotkey changes.
    await v(page, '[data-hotkey-warning]').waitFor({ timeout: 20000 });
    assert.match(await text(page, '[data-hotkey-warning]'), /^热键 Ctrl\+Shift\+F10 未生效（可能被其他软件占用/);
    await shot(page, 'replay-hotkey-warning');
    const saveBox = async () => JSON.stringify(await v(page, '[data-action="replay-save"]').boundingBox());
    const withWarning = await saveBox();
    // The hotkey field shows the whole default, not "Ctrl+Shift+F1(".
    assert.ok(await v(page, '[data-input="hotkey-save"]').evaluate((el) => el.scrollWidth <= el.clientWidth),
      'the hotkey field shows Ctrl+Shift+F10 whole');
    await v(page, '[data-action="dismiss-warning"]').click();
    assert.equal(await v(page, '[data-hotkey-warning]').count(), 0);
    assert.equal(await saveBox(), withWarning, 'the warning line coming and going does not move the buttons');
    assert.equal(await page.evaluate(() => localStorage.getItem('varo.replay.hotkeyWarnDismissed')), 'Ctrl+Shift+F10');
    await page.reload();
    await page.locator('[data-nav="recorder"]').click();
    await v(page, '[data-tab="replay"]').click();
    await page.waitForFunction(() => document.querySelector('[data-replay-phase]')?.textContent === '已就绪', null, { timeout: 20000 });
    await sleep(1500);
    assert.equal(await v(page, '[data-hotkey-warning]').count(), 0, 'still dismissed after a reload');
    await sleep(8000);  // some seconds in the buffer
    await v(page, '[data-action="replay-save"]').click();
    await page.waitForFunction(() => document.querySelector('[data-replay-message]')?.textContent.startsWith('已保存：'), null, { timeout: 60000 });
    // The saved file's path, with the export's warnings after it when it had some.
    const saved = (await text(page, '[data-replay-message]')).slice('已保存：'.length).split('（注意：')[0];
    // The save's warnings, when it has some, show once: after the path.
    if ((await text(page, '[data-replay-message]')).includes('（注意：')) {
      await sleep(1500);  // a status poll or two
      const status = (await invoke('replay_status')).value;
      if (status.error && (await text(page, '[data-replay-message]')).includes(status.error))
        assert.equal(await v(page, '[data-replay-error]').count(), 0, 'the warnings are not shown a second time');
    }
    assert.ok(saved.includes('VT回放_'), saved);
    await page.waitForFunction((n) => [...document.querySelectorAll('[data-replay-recent-item]')].some((e) => e.textContent === n),
      path.basename(saved), { timeout: 10000 }).catch(async (e) => {
      console.log('diagnostics:', saved, JSON.stringify(await invoke('replay_recent')), await text(page, '[data-replay-recent]'));
      throw e;
    });
    await shot(page, 'replay-saved');
    // A new hotkey restarts the buffer; it is held too, so the warning shows again.
    await setInput(page, '[data-input="hotkey-save"]', 'Ctrl+Shift+F11');
    await page.waitForFunction(() => /Ctrl\+Shift\+F11/.test(document.querySelector('[data-hotkey-warning]')?.textContent || ''), null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('varo.replay.hotkeyWarnDismissed')), '');
    // A save by a free hotkey is listed under 最近保存 like one by the button, without a reload.
    await setInput(page, '[data-input="hotkey-save"]', 'Ctrl+Shift+F9');
    await until('the new hotkey is live', async () => {
      const st = (await invoke('replay_status')).value;
      return st.hotkey === 'Ctrl+Shift+F9' && st.hotkeyReady === true && st.phase === 'ready' && st.bufferedSeconds >= 1;
    });
    const listed = await v(page, '[data-replay-recent-item]').allTextContents();
    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+F9'], { timeout: 10000 });
    await page.waitForFunction((old) => [...document.querySelectorAll('[data-replay-recent-item]')].some((e) => !old.includes(e.textContent)),
      listed, { timeout: 60000 }).catch(async (e) => {
      console.log('diagnostics:', JSON.stringify((await invoke('replay_status')).value), await text(page, '[data-replay-recent]'));
      throw e;
    });
    await v(page, '[data-action="replay-stop"]').click();
    await page.waitForFunction(() => document.querySelector('[data-replay-phase]').textContent === '未开启', null, { timeout: 30000 });
  } finally {
    holder.kill();
    await invoke('replay_stop');
  }
});
}
if (process.env.VARO_RECORDER_PHASE === 'replay-step') {
// The program runs with the test build's hooks: the writer stalls 2 s just before a step down once
// 8 s are on disk. The microphone is a null source: there and quiet.
await test('replay after a step down that caught up says it keeps up; a quiet microphone is no capture fault', async (context) => {
  const page = await openRecorder(context);
  await v(page, '[data-tab="replay"]').click();
  await v(page, '[data-panel="replay"]').waitFor();
  // Each setting stored before the next, as a user would set them: the form itself is another case's.
  const replaySettings = async () => (await invoke('replay_settings_get')).value;
  const settle = (what, fn) => until(what, async () => fn(await replaySettings())).catch(async (e) => {
    console.log('diagnostics:', JSON.stringify(await replaySettings()));
    throw e;
  });
  await v(page, '[data-source-kind="display"]').first().click();
  await settle('source stored', (s) => s.source?.kind === 'display');
  // Small and slow: after its step down the encoder must really keep up, on a loaded machine too.
  await setInput(page, '[data-input="replay-width"]', 640);
  await setInput(page, '[data-input="replay-height"]', 360);
  await settle('size stored', (s) => s.width === 640 && s.height === 360);
  await setInput(page, '[data-input="replay-fps"]', 15);
  await settle('rate stored', (s) => s.fps === 15);
  const software = v(page, '[data-input="replay-software"]');
  if (!(await software.isChecked())) await software.check();
  await settle('software allowed', (s) => s.allowSoftwareCodec);
  await v(page, '[data-preset="30"]').click();
  await settle('30 s stored', (s) => s.seconds === 30);
  await v(page, 'select[aria-label="回放麦克风设备"]').selectOption('quiet');
  await settle('the quiet microphone stored', (s) => s.microphoneDevice === 'quiet');
  const all = await replaySettings();
  assert.deepEqual([all.source.kind, all.width, all.height, all.fps, all.seconds, all.allowSoftwareCodec], ['display', 640, 360, 15, 30, true]);
  // Every status line the page shows, in order.
  await page.evaluate(() => {
    window.__errors = [];
    const note = () => {
      const t = document.querySelector('[data-replay-error]')?.textContent.trim();
      if (t && window.__errors.at(-1) !== t) window.__errors.push(t);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const seen = () => page.evaluate(() => window.__errors);
  try {
    await v(page, '[data-action="replay-start"]').click();
    await page.waitForFunction(() => document.querySelector('[data-replay-phase]').textContent === '已就绪', null, { timeout: 60000 });
    // The step down's new writer works off what the stalled one left; a whole window after the
    // step the status says so, while the 30 s the buffer holds still carry the stall.
    await page.waitForFunction(() => /^编码已跟上实时/.test(document.querySelector('[data-replay-error]')?.textContent.trim() ?? ''),
      null, { timeout: 90000 }).catch(async (e) => {
      console.log('diagnostics:', JSON.stringify(await seen()), JSON.stringify((await invoke('replay_status')).value));
      throw e;
    });
    const kept = await text(page, '[data-replay-error]');
    assert.match(kept, /^编码已跟上实时（已把(编码预设降为 \S+|帧率降为 \d+fps)）；最近 \d+ 秒共写出 \d+\.\d\d 倍实时，\d+\.\d% 的画面是重复帧、\d+\.\d% 被丢弃，都出在较早的一段（\d+fps）$/, kept);
    assert.ok(!kept.includes('编码跟不上') && !kept.includes('请降低'), kept);
    await shot(page, 'replay-kept-up');
    await v(page, '[data-action="replay-save"]').click();
    await page.waitForFunction(() => document.querySelector('[data-replay-message]')?.textContent.trim().startsWith('已保存：'), null, { timeout: 60000 });
    // The save's own warnings follow its path; the status line shows the session's.
    await sleep(1500);  // a status poll or two
    const saved = await text(page, '[data-replay-message]');
    const line = (await v(page, '[data-replay-error]').count()) ? await text(page, '[data-replay-error]') : '';
    const status = (await invoke('replay_status')).value;
    for (const shown of [saved, line, status.error ?? '', ...(await seen())])
      assert.ok(!/未收到采集投递|排查采集组件/.test(shown), `a quiet microphone read as a capture fault: ${shown}`);
    await shot(page, 'replay-quiet-mic-saved');
    await v(page, '[data-action="replay-stop"]').click();
    await page.waitForFunction(() => document.querySelector('[data-replay-phase]').textContent === '未开启', null, { timeout: 30000 });
  } finally {
    await invoke('replay_stop');
  }
});
}
if (process.env.VARO_RECORDER_PHASE === 'refused') {
  await test('a refused start shows the back end\'s text and leaves the form usable', async (context) => {
    const page = await openRecorder(context);
    await v(page, '[data-source-kind="display"]').first().click();
    await reset();
    await v(page, '[data-action="record-start"]').click();
    await until('refused', async () => (await calls('recorder_start')).length === 1);
    // The page's own start must have answered before the same request is sent directly: a start still
    // under way would answer the direct one with a different text.
    await page.waitForFunction(() => (document.querySelector('[data-start-error]')?.textContent ?? '').includes('编码器'), null, { timeout: 60000 });
    const shown = await page.locator('[data-start-error] [data-error-summary]').first().textContent();
    const args = (await calls('recorder_start'))[0].args;
    const direct = await invoke('recorder_start', args);
    assert.equal(direct.ok, false);
    assert.equal(shown, direct.error);
    assert.match(direct.error, /编码器/);
    assert.equal(await v(page, '[data-action="record-start"]').isDisabled(), false);
    assert.equal(await v(page, '[data-hud]').count(), 0);
    // Without any encoder there is nothing to offer.
    assert.equal(await v(page, '[data-action="record-start-software"]').count(), 0);
    await shot(page, 'start-refused');
  });
}

await browser.close();
process.exit(failures() ? 1 : 0);
