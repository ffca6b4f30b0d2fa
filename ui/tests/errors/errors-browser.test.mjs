// A failed network request, a damaged file and a full disk, each where the player meets it: the
// view says in Chinese what happened, and the words of the library that reported it (libcurl, the
// JSON reader, the C library) appear only behind "详情". Started by run-errors-browser.sh;
// argument: the web UI folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const save = process.env.VARO_SAVE_DIR;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1300, height: 1400 }, process.env.VARO_ERRORS_ONLY);
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

// Letters of a library's English: a run of Latin words the Chinese sentence must not hold.
const ENGLISH = /[A-Za-z]{3,}(?: [A-Za-z]{2,}){2,}/;

async function open(context, nav, ready) {
  // The once-per-installation log-upload notice would sit over the buttons.
  await context.addInitScript(() => {
    localStorage.setItem('varotoolkit_logupload_notice_v1', '1');
    // The match history is one of the preview views.
    localStorage.setItem('varotoolkit_preview_views', '1');
  });
  const page = await context.newPage();
  // Every error the page reports counts, its own handler's console lines included.
  page.reported = [];
  page.on('pageerror', (e) => page.reported.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') page.reported.push(`console: ${m.text()}`); });
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator(`[data-nav="${nav}"]`).click();
  if (ready) await page.locator(`[data-view="${nav}"] ${ready}`).first().waitFor({ timeout: 30000 });
  return page;
}

// The sentence and the fold of the first error box under `box`.
async function errorBox(page, box, expected) {
  const root = page.locator(`${box} .error-details`).first();
  await root.waitFor({ timeout: 30000 });
  const summary = (await root.locator('[data-error-summary]').textContent()).trim();
  const fold = root.locator('details[data-error-details]');
  assert.equal(await fold.count(), 1, `no 详情 fold under "${summary}"`);
  assert.equal((await fold.locator('summary').textContent()).trim(), '详情');
  assert.equal(await fold.evaluate((d) => d.open), false, 'the fold starts closed');
  const lines = (await fold.locator('li').allTextContents()).map((l) => l.trim());
  assert.match(summary, /[\u4e00-\u9fff]/, 'the sentence is Chinese');
  assert.doesNotMatch(summary, ENGLISH, `the sentence holds no library English: ${summary}`);
  assert.ok(summary.includes(expected.sentence), `"${summary}" says ${expected.sentence}`);
  assert.ok(lines.some((l) => expected.detail.test(l)), `the fold holds the library's words: ${JSON.stringify(lines)}`);
  return { summary, lines };
}

function noReportedErrors(page, allowed) {
  const left = page.reported.filter((l) => !allowed.some((a) => a.test(l)));
  assert.deepEqual(left, [], 'the page reported errors');
}

await test('a network request that cannot reach its server', async (context) => {
  const page = await open(context, 'datalib');
  await page.locator('[data-group="feed"]').click();
  await page.locator('[data-tab="news"]').click();
  await errorBox(page, '.alert[role="alert"]', { sentence: '找不到服务器的地址', detail: /Could not resolve host/ });
  await shot(page, 'network');
  // The failed call itself is the page's answer, not an error of its own.
  noReportedErrors(page, []);
});

await test('a damaged file', async (context) => {
  writeFileSync(path.join(process.env.VARO_MATCH_DATA_DIR, 'matches.json'), '{"schema_version":1,"records":[{"id":');
  const page = await open(context, 'matches');
  await errorBox(page, '[data-view="matches"] .mv-load-error', { sentence: '逐局记录文件损坏', detail: /while parsing|expected/ });
  await shot(page, 'damaged-file');
  // The view's call log names the two calls the damaged file refused, with the same text; nothing else.
  noReportedErrors(page, [/^console: \[matches-ipc\] matches_(status|list) failed 逐局记录文件损坏/]);
});

await test('a full disk', async (context) => {
  const local = path.join(save, 'local');
  writeFileSync(path.join(local, 'videoconfig.txt'),
    '"VideoConfig"\r\n{\r\n\t"setting.mat_picmip"\t\t"1"\r\n\t"setting.defaultres"\t\t"1920"\r\n\t"setting.defaultresheight"\t\t"1080"\r\n}\r\n');
  const free = Number(execFileSync('df', ['--output=avail', '-B1', local]).toString().trim().split('\n').pop());
  execFileSync('fallocate', ['-l', String(free), path.join(local, 'filler')]);
  const page = await open(context, 'video', '[data-input="setting.mat_picmip"]');
  await page.locator('[data-view="video"] [data-input="setting.mat_picmip"]').selectOption('3');
  await page.locator('[data-view="video"] [data-action="save"]').click();
  await errorBox(page, '[data-view="video"] [data-error]', { sentence: '磁盘空间不足', detail: /No space left on device/ });
  await shot(page, 'full-disk');
  noReportedErrors(page, []);
});

await browser.close();
process.exit(failures() ? 1 : 0);
