// The share view in chromium against serve-ui with the real share commands and capture helper.
// Started by run-share-browser.sh; argument: the web UI folder (for its node_modules).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const server = JSON.parse(process.env.VARO_SERVE_UI);
const artifacts = process.env.VARO_ARTIFACTS;
const base = server.url;
const appUrl = `${base}?varo_token=${encodeURIComponent(server.token)}`;

const { api, invoke, calls } = testServer(server);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required'],
});
const { test, failures } = caseRunner(browser, { width: 1280, height: 1600 });

async function openShare(context) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="share"]').click();
  await page.locator('[data-card="status"]').waitFor();
  return page;
}

if (process.env.VARO_SHARE_PHASE === 'ready') {
await test('share_stop without a session answers the idle status of the golden file', async () => {
  const golden = JSON.parse(readFileSync(path.join(process.env.VARO_GOLDEN_DIR, 'idle_status.json'), 'utf8'));
  const r = await invoke('share_stop');
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value, golden);
  assert.equal(JSON.stringify(r.value), JSON.stringify(golden), 'every key in the record\'s order');
});

await test('capabilities: presets in order; twice within a minute from one probe', async () => {
  const probes = () => (readFileSync(process.env.VARO_APP_LOG, 'utf8').match(/lumo-capture --probe/g) || []).length;
  const before = probes();
  const a = await invoke('share_capabilities');
  const b = await invoke('share_capabilities');
  assert.equal(a.ok, true, a.error);
  assert.deepEqual(a.value, b.value);
  await new Promise((r) => setTimeout(r, 1000));  // the log writer is behind by a moment
  assert.ok(probes() - before <= 1, 'the second call within the minute starts no helper');
  assert.deepEqual(a.value.presets.map((p) => `${p.id} ${p.width}x${p.height}`),
    ['480p 854x480', '720p 1280x720', '1080p 1920x1080', '1440p 2560x1440']);
  assert.equal(a.value.recommendedCodec, 'auto');
});

await test('sources with thumbnails; one complete start; the QR code reads back; a friend watches until the view stops', async (context) => {
  const page = await openShare(context);
  await api('POST', '/__varo/test/reset', {});
  // Real sources from the capture helper: the display first, with its preview image.
  await page.locator('[data-source="display"]').first().waitFor({ timeout: 20000 });
  await page.locator('[data-source="display"] img[data-thumb]').first().waitFor({ timeout: 20000 });
  const src = await page.locator('[data-source="display"] img[data-thumb]').first().getAttribute('src');
  assert.match(src, /^data:image\/bmp;base64,Qk/);
  assert.ok(await page.locator('[data-source="window"]').count() >= 1, 'the test window is listed');
  // Settings: the balanced preset, no public link (no tunnel service here).
  await page.locator('[data-card="settings"] .card__toggle').click();
  await page.locator('[data-quality="balanced"]').click();
  await page.getByText('公网快速链接（云朵隧道 + 点对点）').click();
  await page.locator('[data-source="display"]').first().click();
  const start = page.locator('[data-action="start"]');
  await assert.doesNotReject(page.waitForFunction(() => !document.querySelector('[data-action="start"]').disabled, null, { timeout: 20000 }));
  await start.dblclick();
  await page.locator('[data-link="main"]').waitFor({ timeout: 30000 });
  const starts = await calls('share_start');
  assert.equal(starts.length, 1, 'a double click starts once');
  const req = starts[0].args.request;
  assert.deepEqual(Object.keys(req).sort(), ['adapterIndex', 'audio', 'bindAddress', 'bitrate', 'codec', 'creationTime', 'displayIndex',
    'encoder', 'fps', 'kind', 'microphone', 'microphoneDevice', 'mftIndex', 'pauseWhenIdle', 'pid', 'preference', 'publicLink',
    'resolution', 'sourceId', 'sourceTitle', 'videoSource'].sort());
  assert.deepEqual([req.kind, req.resolution, req.fps, req.bitrate, req.publicLink, req.adapterIndex, req.mftIndex, req.displayIndex],
    ['display', '1080p', 30, 8000000, false, 0, 0, 0]);
  const link = await page.locator('[data-link="main"]').inputValue();
  assert.match(link, /^http:\/\/[0-9.]+:\d+\/r\/\d{4}$/);
  assert.match(await page.locator('[data-status-text]').textContent(), /共享中/);
  const shot = path.join(artifacts, 'share-qr.png');
  await page.locator('[data-qr]').screenshot({ path: shot });
  const decoded = execFileSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  assert.equal(decoded, link);
  // A friend opens the invite link in a second browser and watches; the view counts one viewer.
  const friend = await browser.newContext();
  const viewer = await friend.newPage();
  await viewer.goto(link);
  await viewer.waitForFunction(() => window.__share && window.__share.frames > 0, null, { timeout: 45000 });
  await page.waitForFunction(() => document.querySelector('[data-status-text]').textContent.includes('共享中 · 1 人在看'),
    null, { timeout: 30000 });
  await page.screenshot({ path: path.join(artifacts, 'share-running.png'), fullPage: true });
  await viewer.screenshot({ path: path.join(artifacts, 'share-viewer.png') });
  // The encoder line: one sentence; the trials of the encoders that failed fold away.
  const running = (await invoke('share_status')).value;
  if (running.videoSource === 'self' && /试编码/.test(running.selfEncoderReason || '')) {
    const reason = page.locator('[data-encoder-reason]');
    const sentence = await reason.locator('[data-error-summary]').textContent();
    assert.ok(!/试编码|\[h264_| \| /.test(sentence), `one sentence: ${sentence}`);
    if (/^没有可用硬件编码器（/.test(running.selfEncoderReason)) assert.equal(sentence, '没有可用硬件编码器，改用软件编码');
    const fold = reason.locator('[data-error-details]');
    assert.equal(await fold.locator('summary').textContent(), '详情');
    assert.equal(await fold.evaluate((d) => d.open), false);
    assert.ok((await fold.locator('li').count()) >= 1);
  } else {
    console.log(`note: no failed encoder trials to fold here (${running.videoSource}: ${running.selfEncoderReason})`);
  }
  // The count is who is connected. A reload: the old page says goodbye on its socket, so the view
  // never counts it beside the new one.
  await viewer.reload();
  await viewer.waitForFunction(() => window.__share && window.__share.frames > 0, null, { timeout: 45000 });
  const reloaded = (await invoke('share_status')).value;
  assert.deepEqual([reloaded.viewers, reloaded.connectedViewers], [1, 1], 'one viewer after a reload');
  // A second viewer comes and goes: once the server has seen the page go, it is no longer counted.
  const departures = () => (readFileSync(process.env.VARO_APP_LOG, 'utf8').match(/的页面已关闭，移出观众表/g) || []).length;
  const second = await friend.newPage();
  await second.goto(link);
  await second.waitForFunction(() => window.__share && window.__share.frames > 0, null, { timeout: 45000 });
  await page.waitForFunction(() => document.querySelector('[data-status-text]').textContent.includes('共享中 · 2 人在看'),
    null, { timeout: 30000 });
  const gone = departures();
  await second.close();
  for (let i = 0; i < 100 && departures() <= gone; i += 1) await sleep(200);
  assert.ok(departures() > gone, 'the server saw the page go');
  assert.equal((await invoke('share_status')).value.connectedViewers, 1, 'the page that left is not counted');
  await page.waitForFunction(() => document.querySelector('[data-status-text]').textContent.includes('共享中 · 1 人在看'),
    null, { timeout: 15000 });
  // One count of people on the whole card: the row and the sound lines say what the status says.
  const card = await page.locator('[data-card="status"]').textContent();
  const counts = (re) => [...card.matchAll(re)].map((m) => Number(m[1]));
  assert.deepEqual(counts(/观众 (\d+)/g), [1], card);
  assert.ok(counts(/(\d+) 人在听/g).every((n) => n <= 1), card);
  // Stop from the view: the viewer's stream ends, and the page returns to the picker.
  await page.locator('[data-action="stop"]').dblclick();
  await page.locator('[data-card="sources"]').waitFor({ timeout: 20000 });
  // "已停止" until the next status poll answers the idle status.
  assert.match(await page.locator('[data-status-text]').textContent(), /已停止|未开始/);
  assert.equal((await invoke('share_status')).value.phase, 'idle');
  await viewer.waitForFunction(() => !window.__share.connected, null, { timeout: 30000 });
  // The page keeps retrying and zeroes its counters on each attempt, so a picture after the stop shows
  // as a count above the one at the stop, or as a connection again.
  const frames = await viewer.evaluate(() => window.__share.frames);
  await new Promise((r) => setTimeout(r, 1500));
  const after = await viewer.evaluate(() => ({ frames: window.__share.frames, connected: window.__share.connected }));
  assert.ok(after.frames <= frames && !after.connected, `no picture arrives after the stop (${frames} → ${JSON.stringify(after)})`);
  await friend.close();
});

await test('bad input: an invalid stored profile falls back to the defaults; an invalid request leaves no session', async (context) => {
  const page = await context.newPage();
  await page.goto(appUrl);
  await page.evaluate(() => localStorage.setItem('varo-toolkit:share-settings:v1',
    JSON.stringify({ quality: 'custom', custom: { resolution: '1080p', fps: 61, bitrate: 8000000 } })));
  await page.reload();
  await page.locator('[data-nav="share"]').click();
  await page.locator('[data-card="settings"] .card__toggle').click();
  assert.equal(await page.locator('[data-quality="sharp"]').getAttribute('aria-pressed'), 'true');
  const bad = await invoke('share_start', { request: { kind: 'display', sourceId: '0', resolution: '1080P', fps: 30,
    bitrate: 8000000, preference: 'balanced', codec: 'auto' } });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /分辨率档位不支持：1080P/);
  assert.equal((await invoke('share_status')).value.phase, 'idle', 'a refused start leaves no session');
});

} else {
  await test('without the tunnel: the card names it, a LAN share starts all the same, the public-link switch says what it needs', async (context) => {
    const page = await openShare(context);
    const card = page.locator('[data-card="components"]');
    await card.waitFor({ timeout: 20000 });
    await page.waitForFunction(() => document.querySelector('[data-card="components"]').textContent.includes('还缺 隧道组件'),
      null, { timeout: 20000 });
    assert.match(await card.textContent(), /隧道组件（约 55 MB）.*状态：未安装/);
    assert.equal((await page.locator('[data-action="download-all"]').textContent()).trim(), '下载共享组件（还缺 隧道组件，约 55 MB）');
    await page.locator('[data-source="display"]').first().waitFor({ timeout: 20000 });
    await page.locator('[data-source="display"]').first().click();
    const start = page.locator('[data-action="start"]');
    await page.waitForFunction(() => !document.querySelector('[data-action="start"]').disabled, null, { timeout: 20000 });
    assert.equal(await start.getAttribute('title'), '');
    // The switch of the one feature that uses the tunnel says so; off, nothing is said.
    await page.locator('[data-card="settings"] .card__toggle').click();
    const publicSwitch = page.getByLabel('公网快速链接（云朵隧道 + 点对点）');
    await publicSwitch.waitFor();
    if (await publicSwitch.isChecked()) await publicSwitch.uncheck();
    assert.equal(await page.locator('[data-public-needs-tunnel]').count(), 0);
    await publicSwitch.check();
    await page.locator('[data-public-needs-tunnel]', { hasText: '公网快速链接需要隧道组件' }).waitFor();
    await publicSwitch.uncheck();
    const r = await invoke('share_start', { request: { kind: 'display', sourceId: '0', resolution: '1080p', fps: 30,
      bitrate: 8000000, preference: 'balanced', codec: 'auto', publicLink: false } });
    assert.equal(r.ok, true, r.error);
    assert.equal((await invoke('share_status')).value.phase, 'sharing');
    await invoke('share_stop');
    assert.equal((await invoke('share_status')).value.phase, 'idle');
    await page.screenshot({ path: path.join(artifacts, 'share-missing-component.png'), fullPage: true });

    // A download that fails says so, and the text stays after the view has read the status again.
    await page.locator('[data-action="download-all"]').click();
    const error = page.locator('[data-download-error]');
    await error.waitFor({ timeout: 120000 });
    await page.waitForFunction(() => !document.querySelector('[data-action="download-all"]')?.disabled, null, { timeout: 120000 });
    await sleep(1500);
    assert.equal(await error.count(), 1, 'the failure is still shown');
    assert.match(await error.textContent(), /^隧道组件下载失败：下载隧道组件失败（共尝试 4 条通道，全部失败/);
    await page.screenshot({ path: path.join(artifacts, 'share-download-failed.png'), fullPage: true });
  });
}

await browser.close();
process.exit(failures() ? 1 : 0);
