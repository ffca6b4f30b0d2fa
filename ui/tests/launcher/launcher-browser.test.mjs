// The launch page in chromium against `varo-vodorez --serve-ui` with the real launcher commands, a
// fake Steam tree and a recording URL opener. Started by run-launcher-browser.sh; argument: the web
// UI folder.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const opened = path.join(process.env.VARO_TMP, 'opened');
const localconfig = path.join(process.env.VARO_STEAM, 'userdata', '1001', 'config', 'localconfig.vdf');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1400, height: 1600 }, process.env.VARO_LAUNCHER_ONLY);
const v = (sel) => `[data-view="profiles"] ${sel}`;

async function open(context) {
  await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="profiles"]').click();
  await page.locator(v('[data-testid="checklist-state"]')).waitFor({ timeout: 20000 });
  return page;
}
async function openedLines() {
  for (let i = 0; i < 200 && !existsSync(opened); i += 1) await new Promise((r) => setTimeout(r, 50));
  return readFileSync(opened, 'utf8').trim().split('\n');
}
const toggle = (page, key) => page.locator(v(`[data-key="${key}"] input[type="checkbox"]`)).check();

await test('launch with two arguments sends both, each encoded, in one address', async (context) => {
  rmSync(opened, { force: true });
  const page = await open(context);
  await toggle(page, '-novid');
  await toggle(page, '+fps_max');
  assert.equal((await page.locator(v('[data-testid="launch-lines"]')).textContent()).trim(), '-novid +fps_max 144');
  await page.getByRole('button', { name: '启动 VARO' }).click();
  await page.locator(v('[data-testid="launch-message"]')).filter({ hasText: '启动请求已发送' }).waitFor();
  assert.deepEqual(await openedLines(), ['steam://rungameid/1172470//-novid%20%2Bfps_max%20144']);
  // A fresh app folder holds no performance transaction: the checklist says nothing is left over.
  await page.locator(v('[data-testid="checklist"]')).filter({ hasText: '性能优化无遗留事务' }).waitFor();
  await page.screenshot({ path: path.join(artifacts, 'launched.png'), fullPage: true });
});

await test('review then confirm writes Steam options behind a snapshot', async (context) => {
  const before = readFileSync(localconfig, 'utf8');
  const page = await open(context);
  await toggle(page, '-novid');
  await page.getByRole('button', { name: '应用启动项' }).click();
  const dialog = page.locator(v('[data-testid="review-dialog"]'));
  await dialog.waitFor();
  assert.equal((await dialog.locator('[data-testid="review-current"]').textContent()).trim(), '-high');
  assert.ok((await dialog.locator('[data-testid="review-desired"]').textContent()).includes('-novid'));
  assert.equal(readFileSync(localconfig, 'utf8'), before, 'the review writes nothing');
  await dialog.locator('[data-testid="review-confirm"]').click();
  await page.locator(v('[data-testid="launch-message"]')).filter({ hasText: '启动方案已安全应用。' }).waitFor({ timeout: 30000 });
  assert.ok(readFileSync(localconfig, 'utf8').includes('"LaunchOptions"\t\t"-high'), readFileSync(localconfig, 'utf8'));
  await page.screenshot({ path: path.join(artifacts, 'applied.png'), fullPage: true });
});

await browser.close();
process.exit(failures() ? 1 : 0);
