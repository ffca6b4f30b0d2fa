// The colour filter page in chromium against `varo-vodorez --serve-ui` with the real colour
// commands on a private Xvfb. Started by run-color-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, calls, reset } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const entry = (i) => execFileSync(process.env.VARO_GAMMA_DUMP, ['--entry', String(i)], { timeout: 10000 }).toString().trim();
// What the ramp formula gives for a gamma-only filter at entry i.
const gammaEntry = (i, g) => {
  const v = Math.round((i / 255) ** (2 ** (g / 100)) * 65535);
  return `red=${v} green=${v} blue=${v}`;
};
const identity = (i) => `red=${i * 257} green=${i * 257} blue=${i * 257}`;

async function waitFor(fn, what, tries = 100) {
  for (let i = 0; i < tries; i += 1) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${typeof what === 'function' ? await what() : what}`);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1300, height: 1800 }, process.env.VARO_COLOR_ONLY);
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

async function open(context, stored) {
  await context.addInitScript((s) => {
    localStorage.setItem('varotoolkit_logupload_notice_v1', '1');
    if (s) localStorage.setItem('varo.color-filter.settings.v1', s);
  }, stored ? JSON.stringify(stored) : null);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="color"]').click();
  await page.locator('[data-view="color"] [data-color-page]').waitFor({ timeout: 20000 });
  await page.waitForFunction(() => !document.querySelector('[data-view="color"] [data-status-sentence]')?.textContent.includes('正在检测'));
  return page;
}
const v = (sel) => `[data-view="color"] ${sel}`;
const text = async (page, sel) => (await page.locator(v(sel)).first().textContent()).trim();

await test('switching on applies the sliders, a slider change applies by itself, "恢复默认" puts the display back', async (context) => {
  await reset();
  const page = await open(context);
  assert.equal(await text(page, '[data-dot-label]'), '已关闭');
  assert.ok(await page.locator(v('[data-action="apply"]')).isDisabled());
  // No driver on Xvfb: the saturation slider is off, the rest works.
  await page.locator(v('[data-action="master"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="color"] [data-message]')?.textContent.trim() === '滤镜已开启');
  assert.equal(await text(page, '[data-dot-label]'), '数字震动不可用');
  assert.ok(await page.locator(v('[data-slider="vibrance"]')).isDisabled());
  // A disabled range input looks like an active one: the field is dimmed and says so.
  assert.equal(await text(page, '[data-value="vibrance"]'), '不可用');
  assert.ok(await page.locator(v('.gc-field.is-unavailable [data-slider="vibrance"]')).count() === 1);
  assert.notEqual(entry(128), identity(128));
  // Sliders to a gamma-only filter: the change goes out once the slider rests.
  for (const f of ['shadows', 'gamma']) {
    await page.locator(v(`[data-slider="${f}"]`)).evaluate((el, val) => {
      el.value = val;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, f === 'gamma' ? '40' : '0');
  }
  assert.equal(await text(page, '[data-value="gamma"]'), '+40');
  await waitFor(() => entry(128) === gammaEntry(128, 40),
    async () => `the gamma-40 ramp (now ${entry(128)}; applies ${JSON.stringify(await calls('filter_apply'))}; message ${await page.locator(v('[data-message]')).allTextContents()})`);
  const applies = (await calls('filter_apply')).filter((c) => c.args.params.gamma === 40);
  assert.equal(applies.length, 1);
  await shot(page, 'filter-on');
  await page.locator(v('[data-action="reset"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="color"] [data-message]')?.textContent.trim() === '已恢复系统原状');
  assert.equal(entry(128), identity(128));
  assert.equal(await text(page, '[data-value="gamma"]'), '0（默认）');
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('varo.color-filter.settings.v1')));
  assert.equal(stored.enabled, true);
  assert.deepEqual(stored.current, { vibrance: 0, brightness: 0, gamma: 0, shadows: 0, warmth: 0 });
});

await test('a scheme, a custom scheme and a binding with the automatic switch', async (context) => {
  await reset();
  const page = await open(context, { enabled: true, current: { gamma: 0 } });
  await page.locator(v('[data-scheme="night"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="color"] [data-message]')?.textContent.trim() === '已应用「夜间暖色」');
  assert.match(await page.locator(v('[data-scheme="night"]')).getAttribute('class'), /is-active/);
  await page.locator(v('[data-action="new-scheme"]')).click();
  await page.locator(v('[data-input="scheme-name"]')).fill('我的夜间');
  await page.locator(v('[data-input="scheme-name"]')).press('Enter');
  assert.equal(await text(page, '[data-message]'), '已保存方案「我的夜间」（当前滑杆即其内容）');
  assert.equal(await page.locator(v('[data-custom="我的夜间"]')).count(), 1);
  await page.locator(v('[data-input="bind-name"]')).fill('R5Varo');
  await page.locator(v('[data-input="bind-scheme"]')).selectOption('competitive-shadows');
  await page.locator(v('[data-action="bind"]')).click();
  assert.equal(await page.locator(v('[data-binding="r5varo.exe"]')).count(), 1);
  await page.locator(v('[data-action="auto"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="color"] [data-message]')?.textContent.trim() === '自动切换已开启');
  const sent = (await calls('filter_autoswitch')).at(-1).args.config;
  assert.equal(sent.enabled, true);
  assert.deepEqual(sent.per_game['r5varo.exe'], { vibrance: 35, brightness: 0, gamma: -10, shadows: 45, warmth: 0 });
  await shot(page, 'bindings');
  // Switching everything off puts the display back.
  await page.locator(v('[data-action="master"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="color"] [data-message]')?.textContent.trim() === '滤镜已关闭，系统已还原');
  assert.equal(entry(128), identity(128));
});

await test('a filter left on is laid again when the window opens; the process picker lists what shows a window', async (context) => {
  await reset();
  await context.addInitScript(() => {
    localStorage.setItem('varotoolkit_logupload_notice_v1', '1');
    localStorage.setItem('varo.color-filter.settings.v1', JSON.stringify({ enabled: true, current: { gamma: 30 } }));
  });
  const page = await context.newPage();
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  // Nothing clicked: the start-up re-apply lays the stored filter.
  await waitFor(() => entry(128) === gammaEntry(128, 30), 'the stored gamma-30 filter');
  assert.deepEqual((await calls('filter_apply')).map((c) => c.args.params.gamma), [30]);
  await page.locator('[data-nav="color"]').click();
  await page.locator(v('[data-action="picker"]')).click();
  await page.locator(v('[data-process-list]')).waitFor();
  assert.equal(await page.locator(v('[data-process-list]')).textContent(), '没有匹配的进程（已排除已绑定的）');
  assert.equal(await text(page, '[data-action="picker"]'), '收起列表');
  await page.locator(v('[data-action="reset"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="color"] [data-message]')?.textContent.trim() === '已恢复系统原状');
  assert.equal(entry(128), identity(128));
});

await browser.close();
if (failures()) {
  console.log(`${failures()} failing`);
  process.exit(1);
}
