// The repair page in chromium against `varo-vodorez --serve-ui` with the real runtime check and
// fix commands and stand-in tools on PATH. Started by run-fix-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const save = process.env.VARO_SAVE_DIR;
const bin = process.env.VARO_FIX_BIN;
const backups = path.join(process.env.APPDATA, 'com.varotoolkit.desktop', 'fix-backups');
const PACKAGES = ['libwebkit2gtk-4.1-0', 'gstreamer1.0-plugins-base', 'gstreamer1.0-plugins-good', 'gstreamer1.0-plugins-bad',
  'gstreamer1.0-nice', 'ffmpeg', 'tesseract-ocr-chi-sim', 'libayatana-appindicator3-1', 'libsecret-1-0'];

function dpkgState(missing) {
  // dpkg-query prints in its own order: reversed here on purpose.
  writeFileSync(process.env.VARO_DPKG_STATE, [...PACKAGES].reverse()
    .map((p) => (p === missing ? `${p} un ` : `${p} ii 1.2-${p.length}`)).join('\n') + '\n');
}
function resetTools() {
  for (const f of readdirSync(bin)) if (f.endsWith('.argv')) rmSync(path.join(bin, f));
}
const started = () => readdirSync(bin).filter((f) => f.endsWith('.argv')).map((f) => f.slice(0, -5)).sort();

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1300, height: 1400 }, process.env.VARO_FIX_ONLY);
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const v = (sel) => `[data-view="fix"] ${sel}`;

async function open(context) {
  await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="fix"]').click();
  // Until the summary is there, there is nothing to wait on: an absent one is not a finished check.
  await page.waitForFunction(() => {
    const summary = document.querySelector('[data-view="fix"] [data-runtime-summary]');
    return summary && summary.textContent.trim() !== '正在检测…';
  });
  return page;
}
const text = async (page, sel) => (await page.locator(sel).first().textContent()).trim();

async function runOneClick(page, search, article) {
  await page.locator(v('[data-fix-search]')).fill(search);
  await page.locator(v(`[data-article="${article}"]`)).click();
  await page.locator(v('[data-action="one-click"]')).click();
  await page.locator(v('[data-action="confirm"]')).click();
  await page.locator(v('[data-dialog="result"] [data-action="close"]')).waitFor();
}

await test('a missing required package opens the panel with the exact apt command; nothing else starts', async (context) => {
  resetTools();
  dpkgState('gstreamer1.0-nice');
  const page = await open(context);
  assert.equal(await text(page, v('[data-runtime-summary]')), '发现 1 项必需运行库缺失（共 9 项，8 项正常）');
  assert.equal(await page.locator(v('[data-runtime-panel]')).getAttribute('data-open'), '1');
  assert.equal(await page.locator(v('[data-item="gstreamer1.0-nice"] input')).isChecked(), true);
  assert.equal(await page.locator(v('[data-item="ffmpeg"] input')).isDisabled(), true);
  await page.locator(v('[data-action="repair"]')).click();
  await page.locator(v('[data-apt-command]')).waitFor();
  assert.equal(await text(page, v('[data-apt-command]')), 'sudo apt-get install --no-install-recommends gstreamer1.0-nice');
  await shot(page, 'runtime-missing');
  assert.deepEqual(started(), ['dpkg-query']);
});

await test('all installed: the panel stays closed and lists every package with its version', async (context) => {
  dpkgState('');
  const page = await open(context);
  assert.equal(await text(page, v('[data-runtime-summary]')), '全部 9 项运行环境正常');
  assert.equal(await page.locator(v('[data-runtime-panel]')).getAttribute('data-open'), '0');
  await page.locator(v('[data-action="toggle"]')).click();
  for (const p of PACKAGES) assert.equal(await text(page, v(`[data-item="${p}"] [data-detail]`)), `1.2-${p.length}`);
});

await test('settings reset: both files backed up, then removed; six runs keep the five newest', async (context) => {
  dpkgState('');
  rmSync(backups, { recursive: true, force: true });
  const page = await open(context);
  for (let run = 0; run < 6; run += 1) {
    mkdirSync(path.join(save, 'local'), { recursive: true });
    writeFileSync(path.join(save, 'local', 'videoconfig.txt'), `v${run}`);
    writeFileSync(path.join(save, 'local', 'settings.cfg'), `s${run}`);
    if (run > 0) await page.locator(v('[data-action="one-click"]')).click();
    if (run > 0) await page.locator(v('[data-action="confirm"]')).click();
    if (run > 0) await page.locator(v('[data-dialog="result"] [data-action="close"]')).waitFor();
    if (run === 0) await runOneClick(page, '每次启动', 'cfg-settings-reset');
    const msg = await text(page, v('[data-row-message]'));
    assert.equal(msg, '✅ videoconfig.txt → 已备份\n✅ settings.cfg → 已备份\n游戏启动时会自动重建默认配置。');
    if (run === 0) await shot(page, 'settings-reset');
    await page.locator(v('[data-dialog="result"] [data-action="close"]')).click();
  }
  assert.ok(!existsSync(path.join(save, 'local', 'settings.cfg')));
  const kept = readdirSync(backups).map((f) => readFileSync(path.join(backups, f), 'utf8')).sort();
  assert.deepEqual(kept, ['s3', 's4', 's5', 'v4', 'v5']);
});

await test('search 30005 ranks the anti-cheat article first; no one-click there, the Linux note instead', async (context) => {
  const page = await open(context);
  await page.locator(v('[data-fix-search]')).fill('30005');
  assert.equal(await text(page, v('[data-article] [data-title]')), '错误码 30005：反作弊无法启动');
  await page.locator(v('[data-article="eac-30005"]')).click();
  assert.equal(await page.locator(v('[data-action="one-click"]')).count(), 0);
  assert.ok((await text(page, v('[data-linux-note]'))).includes('「删除 EAC 驱动文件」在 Linux 上没有对应的操作'));
  // Step progress survives a reload.
  await page.locator(v('[data-step="2"]')).click();
  assert.equal(await text(page, v('[data-step-count]')), '1 / 4 步已完成');
  assert.equal(await page.evaluate(() => localStorage.getItem('varotoolkit_fix_progress')), '{"eac-30005":[2]}');
  await page.locator(v('[data-step="2"]')).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('varotoolkit_fix_progress')), '{}');
  await page.locator(v('[data-fix-search]')).fill('没有这种问题');
  assert.equal(await text(page, v('[data-fix-empty]')), '未找到“没有这种问题”相关条目，试试错误码或更宽泛的关键词。');
});

await test('every card of the list keeps its title and symptom inside its edges', async (context) => {
  const page = await open(context);
  await page.locator(v('[data-article]')).first().waitFor();
  const outside = await page.locator(v('[data-article]')).evaluateAll((cards) => cards.flatMap((card) => {
    const edge = card.getBoundingClientRect();
    return [...card.querySelectorAll('[data-title], .fix__symptom')].filter((e) => {
      const r = e.getBoundingClientRect();
      return e.scrollWidth > e.clientWidth + 1 || r.right > edge.right + 0.5 || r.left < edge.left - 0.5;
    }).map((e) => `${card.dataset.article}: ${e.textContent.trim()}`);
  }));
  assert.deepEqual(outside, []);
  assert.ok(await page.locator(v('[data-article="err-match-net-codes"]')).count(), 'the card with the longest code run is listed');
});

await test('the ban page opens through xdg-open with the https address', async (context) => {
  resetTools();
  const page = await open(context);
  await runOneClick(page, '封禁查询', 'account-ban');
  assert.equal(await page.locator(v('[data-row-status="done"]')).count(), 1);
  assert.equal(readFileSync(path.join(bin, 'xdg-open.argv'), 'utf8'),
    'https://help.ea.com/help/account/information-about-ban-suspensions/\n');
});

await test('profile folder: the high-risk button is red; the whole tree is backed up, then removed', async (context) => {
  dpkgState('');
  rmSync(backups, { recursive: true, force: true });
  mkdirSync(path.join(save, 'profile', 'sub'), { recursive: true });
  writeFileSync(path.join(save, 'profile', 'profile.cfg'), 'p');
  writeFileSync(path.join(save, 'profile', 'sub', 'k.txt'), 'k');
  const page = await open(context);
  await page.locator(v('[data-fix-search]')).fill('profile');
  await page.locator(v('[data-article="cfg-profile-corrupt"]')).click();
  assert.match(await page.locator(v('[data-action="one-click"]')).getAttribute('class'), /fix__oneclick--danger/);
  await page.locator(v('[data-action="one-click"]')).click();
  assert.equal(await text(page, v('[data-dialog="confirm"] .fix__pill')), '高风险');
  await page.locator(v('[data-action="confirm"]')).click();
  await page.locator(v('[data-dialog="result"] [data-action="close"]')).waitFor();
  const [entry] = readdirSync(backups);
  assert.ok(entry.startsWith('profile_profile_'), entry);
  assert.equal(readFileSync(path.join(backups, entry, 'sub', 'k.txt'), 'utf8'), 'k');
  assert.ok(!existsSync(path.join(save, 'profile')));
  assert.ok((await text(page, v('[data-row-message]'))).startsWith(`profile 目录已备份并删除（备份于：${path.join(backups, entry)}）`));
});

await browser.close();
process.exit(failures() ? 1 : 0);
