// The esports view in chromium against serve-ui and the fake world, at a set clock. Started by
// run-algs-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, calls, reset } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 30000) {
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
const { test, failures } = caseRunner(browser, { width: 1280, height: 1000 });

async function openAlgs(context, at) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') console.log(`console: ${m.text()}`); });
  await page.clock.install({ time: new Date(at) });
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="algs"]').click();
  await page.locator('.algs').waitFor();
  return page;
}
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

await test('the verified pack picks the live event, region and day by the clock; matrix scores and landing spots follow', async (context) => {
  await reset();
  // 09:00 UTC on the first league Saturday: the NA day (08:00-12:00 UTC) is running, EMEA's has not begun.
  const page = await openAlgs(context, '2026-03-07T09:00:00Z');
  await until('the pack is applied', async () => (await page.getByTestId('calendar-source').textContent()).includes('r7'));
  assert.equal(await page.locator('[data-event].on').getAttribute('data-event'), 'y6s1-pl');
  assert.equal(await page.locator('[data-region].on').getAttribute('data-region'), 'NA');
  assert.equal(await page.locator('[data-slot].on').getAttribute('data-slot'), 'na-w1');
  assert.equal(await page.locator('[data-region="NA"] .dot').count(), 1);
  assert.equal(await page.locator('[data-region="EMEA"] .dot').count(), 0);
  const rows = page.getByTestId('standings').locator('tbody tr');
  await until('the matrix standings', async () => (await rows.count()) === 3);
  assert.match(await rows.first().textContent(), /Alpha/);
  const matrices = await calls('algs_matrix');
  assert.deepEqual({ ...matrices.at(-1).args }, { league: 'Pro League', split: 'Y6-Split2', region: 'NA', stage: 'Day1', day: 'AvB' });
  await shot(page, 'scores');
  // After game 1 alone the order is the one of that game.
  await page.getByTestId('games').getByRole('button', { name: '第 1 局' }).click();
  const afterOne = await rows.allTextContents();
  await page.getByTestId('games').getByRole('button', { name: '第 3 局' }).click();
  assert.notDeepEqual(afterOne, await rows.allTextContents());

  // The prefetch asks for every begun day of every region in one batch.
  await page.getByTestId('prefetch').click();
  await until('the batch', async () => (await calls('algs_matrix_batch')).length === 1);
  const batch = (await calls('algs_matrix_batch'))[0].args;
  assert.deepEqual(batch.queries.map((q) => `${q.region}/${q.stage}/${q.day}/${q.immutable}`), ['NA/Day1/AvB/false']);

  const poi = page.getByTestId('poi');
  await until('the landing spots', async () => (await poi.textContent()).includes('Fragment East'));
  assert.match(await poi.textContent(), /A vs B · 世界边缘 \/ 风暴点/);
  await poi.scrollIntoViewIfNeeded();
  await shot(page, 'landing-spots');

  // The playoffs event: its group days and the qualified teams.
  await page.locator('[data-event="y6s1-playoffs"]').click();
  assert.equal(await page.getByTestId('series').locator('button').count(), 2);
  assert.match(await page.getByTestId('teams').textContent(), /入围队伍名单 · 2 队/);
  const bracket = page.getByTestId('bracket');
  await until('the group board', async () => (await bracket.locator('tbody tr').count()) > 0);
  await bracket.getByTestId('board-mode').selectOption('A');
  assert.deepEqual((await bracket.locator('tbody tr td:nth-child(2)').allTextContents()), ['Alpha', 'Apex']);  // equal points: more wins first
  await shot(page, 'group-stage');

  await page.getByTestId('champions').locator('summary').click();
  await until('the champions', async () => (await page.getByTestId('champions').textContent()).includes('2023 世界冠军赛'));
  assert.match(await page.getByTestId('champions').textContent(), /2026 S1 季后赛 · Alpha · 亚军 · Bravo/);
  await shot(page, 'champions');
});

await test('offline with no pack: the built-in calendar with a sync error, never a blank view', async (context) => {
  process.kill(Number(process.env.VARO_FW_PID), 'SIGTERM');
  fs.rmSync(path.join(process.env.VARO_APP_ROAMING, 'algs-calendar-v1.json'), { force: true });
  await reset();
  const page = await openAlgs(context, '2026-10-29T03:00:00Z');
  await until('the sync error', async () => (await page.getByTestId('sync-error').count()) === 1, 60000);
  assert.match(await page.getByTestId('calendar-source').textContent(), /内置赛历/);
  // Inside the built-in S2 playoffs window its first group day is live.
  assert.equal(await page.locator('[data-event].on').getAttribute('data-event'), 'po-s2');
  assert.equal(await page.locator('[data-slot].on').getAttribute('data-slot'), 'po-s2-d1');
  assert.ok((await page.locator('[data-event]').count()) >= 8);
  await shot(page, 'offline');
});

await browser.close();
process.exit(failures() ? 1 : 0);
