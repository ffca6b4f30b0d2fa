// Driven by bench/news_views/run.sh through the news views' browser harness; argument: the web UI folder.
// Each figure is printed only after its run showed what it should (39 cards, the article's text,
// the ranked card); a failed run prints no figure.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { testServer } from '../../ui/tests/lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, calls, reset } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const fw = `http://127.0.0.1:${process.env.VARO_FW_HTTP}`;
const T0 = 1797500000;
// The program's own requests; the page's own loads of remote pictures carry the browser's agent.
const own = async () => (await (await fetch(`${fw}/_fw/requests`)).json())
  .filter((r) => !String(r.headers['User-Agent'] || '').includes('HeadlessChrome'));
const pictureDownloads = async () => (await own()).filter((r) => r.path.startsWith('/maps/')).length;
const clearPictures = () => fs.rmSync(process.env.VARO_MAP_ASSETS, { recursive: true, force: true });

const pin = execFileSync('sh', ['-c', `openssl x509 -in '${process.env.VARO_FW_CERT}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`]).toString().trim();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', `--host-resolver-rules=MAP * 127.0.0.1:${process.env.VARO_FW_HTTPS}, EXCLUDE 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${pin}`] });
let context = await browser.newContext({ viewport: { width: 1280, height: 900 } });

async function page() {
  const p = await context.newPage();
  await p.clock.setFixedTime(T0 * 1000);
  await p.goto(appUrl);
  await p.locator('.sidebar').waitFor();
  return p;
}
async function measure(name, fn) {
  await fetch(`${fw}/_fw/clear`);
  const t = performance.now();
  await fn();
  const ms = performance.now() - t;
  const seen = await own();
  if (process.env.VARO_BENCH_VERBOSE) console.log(name, seen.map((r) => r.path));
  const requests = seen.length;
  return { name, ms: Math.round(ms), requests };
}

// The key, once.
{
  await reset();
  const p = await page();
  await p.locator('[data-nav="settings"]').click();
  await p.locator('[data-field="api-key"]').fill('MAPKEY');
  const end = performance.now() + 15000;
  while (!(await calls('plugin:store|set')).some((c) => c.args.key === 'varotoolkit_api_key')) {
    assert.ok(performance.now() < end, 'the key was not stored');
    await new Promise((r) => setTimeout(r, 100));
  }
  await p.close();
}

async function mapLoaded(p, pictures) {
  await p.locator('[data-mode="ranked"] .map-name', { hasText: '风暴点' }).waitFor();
  const endAt = performance.now() + 30000;
  while ((await calls('cache_map_assets')).length === 0 || (pictures && (await pictureDownloads()) < pictures)) {
    assert.ok(performance.now() < endAt, 'the map pictures were not resolved');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const rows = [];
for (const round of ['cold', 'warm']) {
  if (round === 'cold') {
    // A first start: no local storage, no picture copies.
    await context.close();
    context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    clearPictures();
  }
  await reset();
  let p;
  rows.push(await measure(`${round} map panel`, async () => {
    p = await page();
    await mapLoaded(p, round === 'cold' ? 6 : 0);
  }));
  rows.push(await measure(`${round} news list`, async () => {
    await p.locator('[data-nav="datalib"]').click();
    // The data library groups its tabs: the news tab is shown once its group is chosen.
    await p.locator('[data-group="feed"]').click();
    await p.locator('[data-tab="news"]').click();
    await p.locator('.card[data-slug]').nth(38).waitFor();
    assert.equal(await p.locator('.card[data-slug]').count(), 39);
  }));
  rows.push(await measure(`${round} article`, async () => {
    await p.locator('.card[data-slug="news-01"]').click();
    await p.getByTestId('article-body').getByText('最后一段文字。').waitFor();
  }));
  await p.close();
}

// Picture cache over 20 loads of the map panel from no copies: pictures asked for vs downloaded.
await fetch(`${fw}/_fw/clear`);
clearPictures();
let asked = 0;
for (let i = 0; i < 20; i++) {
  await reset();
  const p = await page();
  await p.locator('[data-mode="ranked"] .map-name', { hasText: '风暴点' }).waitFor();
  const endAt = performance.now() + 30000;
  let c;
  while (!(c = await calls('cache_map_assets')).length) {
    assert.ok(performance.now() < endAt);
    await new Promise((r) => setTimeout(r, 50));
  }
  asked += c.reduce((n, x) => n + x.args.urls.length, 0);
  await p.close();
}
const downloaded = await pictureDownloads();
assert.equal(downloaded, 6);
await browser.close();

for (const r of rows) console.log(`${r.name.padEnd(18)} ${String(r.ms).padStart(6)} ms  ${r.requests} requests by the program`);
console.log(`map pictures over 20 loads: ${asked} asked, ${downloaded} downloaded, hit ratio ${((asked - downloaded) / asked).toFixed(3)}`);
