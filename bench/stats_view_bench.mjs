// The statistics view with 500 stored snapshots and 20 favourites in chromium: time to the first
// drawn trend after opening the view, and the trend's redraw on switching metric (alternating RP
// and kills), as medians. Beside it, in the same browser, a plain page draws the same favourites,
// history rows and polyline with hand-written DOM calls: the floor a view of this size can reach.
// Started by ui/tests/stats/run-stats-browser.sh <bin> <artifacts> bench.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { testServer } from '../ui/tests/lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, invoke, fixtures } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

const now = Date.now();
const snapshots = Array.from({ length: 500 }, (_, i) => ({ player: i % 2 ? 'Wraith' : `P${i % 20}`, platform: 'PC',
  ts: now - (500 - i) * 3600000, rankScore: 10000 + ((i * 37) % 400) + i * 5, rankScoreKnown: true, totalKills: 1000 + i, rankName: 'Diamond' }));
const favorites = Array.from({ length: 20 }, (_, i) => ({ player: `P${i}`, platform: 'PC', note: '', tags: ['上分'], addedAt: i }));
const rid = (await invoke('plugin:store|load', { path: 'stats.json', options: {} })).value;
// Every run starts from the same store (the lookup the view makes on opening adds one snapshot).
async function seed() {
  await invoke('plugin:store|set', { rid, key: 'snapshots', value: snapshots });
  await invoke('plugin:store|set', { rid, key: 'favorites', value: favorites });
  await invoke('plugin:store|save', { rid });
}
await fixtures({ player_stats: { value: { source: 'mozambique', data: { global: { name: 'Wraith', rank: { rankName: 'Diamond', rankDiv: 3, rankScore: 13500 } } } }, replace: true } });

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const first = [];
const redraw = [];
for (let run = 0; run < 7; run += 1) {
  await seed();
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  await context.addInitScript(() => { localStorage.setItem('varotoolkit_api_key', 'K1'); localStorage.setItem('varotoolkit_my_id', 'Wraith'); });
  const page = await context.newPage();
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  const t0 = await page.evaluate(() => performance.now());
  await page.locator('[data-nav="stats"]').click();
  await page.locator('.tc-svg .tc-line').waitFor();
  first.push((await page.evaluate(() => performance.now())) - t0);
  assert.equal(await page.locator('.fav-item').count(), 20);
  // The view's own lookup lands as the 251st snapshot of the player.
  await page.waitForFunction(() => document.querySelector('.tc-heading')?.textContent.trim() === '战绩走势（251）', null, { timeout: 30000 });
  for (let k = 0; k < 6; k += 1) {
    const metric = k % 2 ? 'RP' : '击杀';
    const ms = await page.evaluate(async (label) => {
      const b = [...document.querySelectorAll('.tc-metric')].find((x) => x.textContent.trim() === label);
      const before = document.querySelector('.tc-line').getAttribute('points');
      const s = performance.now();
      b.click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector('.tc-line')?.getAttribute('points') !== before) return performance.now() - s;
        if (performance.now() - s > 10000) throw new Error('no redraw');
      }
    }, metric);
    redraw.push(ms);
  }
  await context.close();
}
// The plain page: the same 250 points, 5 history rows and 20 favourites, then the same redraws.
const mine = snapshots.filter((x) => x.player === 'Wraith');
const peerFirst = [];
const peerRedraw = [];
for (let run = 0; run < 7; run += 1) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const page = await context.newPage();
  await page.setContent('<!doctype html><body></body>');
  const r = await page.evaluate(({ mine, favorites }) => {
    const line = (field) => {
      const v = mine.map((x) => x[field]);
      const lo = Math.min(...v); const hi = Math.max(...v);
      return v.map((y, i) => `${(8 + (i / (v.length - 1)) * 80).toFixed(2)},${(4 + (1 - (y - lo) / (hi - lo)) * 88).toFixed(2)}`).join(' ');
    };
    const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
    const s = performance.now();
    const ul = document.createElement('ul');
    for (const f of favorites) { const li = document.createElement('li'); li.textContent = `★ ${f.player} ${f.platform}`; ul.append(li); }
    const table = document.createElement('table');
    for (const x of mine.slice(-5).reverse()) { const tr = table.insertRow(); for (const c of [x.ts, x.rankName, x.rankScore, x.totalKills]) tr.insertCell().textContent = String(c); }
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 100 100');
    const pl = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
    pl.setAttribute('points', line('rankScore'));
    svg.append(pl);
    document.body.append(ul, table, svg);
    return frame().then(async () => {
      const first = performance.now() - s;
      const redraws = [];
      for (let k = 0; k < 6; k += 1) {
        const t = performance.now();
        pl.setAttribute('points', line(k % 2 ? 'rankScore' : 'totalKills'));
        await frame();
        redraws.push(performance.now() - t);
      }
      return { first, redraws, points: pl.getAttribute('points').split(' ').length, items: ul.children.length };
    });
  }, { mine, favorites });
  assert.equal(r.points, 250);
  assert.equal(r.items, 20);
  peerFirst.push(r.first);
  peerRedraw.push(...r.redraws);
  await context.close();
}
await browser.close();
console.log(`stats view, 500 snapshots / 20 favourites: first render median ${median(first).toFixed(1)} ms (${first.length} runs); trend redraw median ${median(redraw).toFixed(1)} ms (${redraw.length} switches)`);
console.log(`plain DOM page, same 250 points / 20 favourites: first render median ${median(peerFirst).toFixed(1)} ms (${peerFirst.length} runs); redraw median ${median(peerRedraw).toFixed(1)} ms (${peerRedraw.length} switches)`);
