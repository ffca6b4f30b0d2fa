// The video and player settings pages in chromium against `varo-vodorez --serve-ui` with the real
// game-configuration commands. Started by run-gamecfg-browser.sh; argument: the web UI folder.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, invoke } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const artifacts = process.env.VARO_ARTIFACTS;
const save = process.env.VARO_SAVE_DIR;
const management = path.join(process.env.LOCALAPPDATA, 'VaroVodorez', 'launch-management');
const profile = path.join(save, 'profile', 'profile.cfg');
const video = path.join(save, 'local', 'videoconfig.txt');

const PROFILE = '// settings\r\ncl_fovScale "1.55"\r\nmouse_sensitivity "2"\r\nhud_setting_pingAlpha "0.55"\r\n';
const VIDEO = '"VideoConfig"\r\n{\r\n\t// by the game\r\n\t"setting.mat_picmip"\t\t"1"\r\n\t"setting.sound_volume"\t\t"0.35"\r\n'
  + '\t"setting.defaultres"\t\t"1920"\r\n\t"setting.defaultresheight"\t\t"1080"\r\n}\r\n';
function fixture() {
  rmSync(save, { recursive: true, force: true });
  rmSync(management, { recursive: true, force: true });
  mkdirSync(path.dirname(profile), { recursive: true });
  mkdirSync(path.dirname(video), { recursive: true });
  writeFileSync(profile, PROFILE);
  writeFileSync(video, VIDEO);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const { test, failures } = caseRunner(browser, { width: 1300, height: 1600 }, process.env.VARO_GAMECFG_ONLY);
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

async function open(context, nav) {
  // The once-per-installation log-upload notice would sit over the buttons.
  await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator(`[data-nav="${nav}"]`).click();
  await page.locator(`[data-view="${nav}"] [data-file-line]`).waitFor({ timeout: 20000 });
  return page;
}
const text = async (page, sel) => (await page.locator(sel).first().textContent()).trim();
// The file line shows once the file's status is known; its fields fill in after the file is read.
const valueComes = (page, sel, want) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.value === w, [sel, want], { timeout: 30000 });

await test('video page: a field saved in the writer form, backup named, restore byte for byte', async (context) => {
  fixture();
  const page = await open(context, 'video');
  const v = (sel) => `[data-view="video"] ${sel}`;
  assert.equal(await text(page, v('[data-save-path]')), save);
  assert.equal(await text(page, v('[data-save-badge]')), '默认');
  await valueComes(page, v('[data-input="setting.sound_volume"]'), '35');
  assert.equal(await text(page, v('[data-res-match]')), '＝ 1K 16:9');
  await page.locator(v('[data-input="setting.mat_picmip"]')).selectOption('3');
  assert.equal(await text(page, v('[data-dock-count]')), '1 项改动 · 将写入本地 videoconfig.txt');
  await page.locator(v('[data-action="save"]')).click();
  await page.locator(v('[data-success]')).waitFor();
  const ok = await text(page, v('[data-success]'));
  assert.ok(ok.startsWith(`已保存（首次备份：${video}.varotoolkit.bak）`), ok);
  assert.ok(ok.includes('提示：修改永久生效'), ok);
  const written = readFileSync(video, 'utf8');
  assert.ok(written.includes(' "setting.mat_picmip"\t\t"3"\n'), written);
  assert.ok(!written.includes('\r') && !written.includes('//'), written);
  assert.equal(readFileSync(`${video}.varotoolkit.bak`, 'utf8'), VIDEO);
  assert.equal(await text(page, v('[data-dock-count]')), '无未保存改动');
  await shot(page, 'video-saved');
  await page.locator(v('[data-action="restore"]')).click();
  assert.equal(await text(page, v('[data-action="restore"]')), '确认恢复备份');
  await page.locator(v('[data-action="restore"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="video"] [data-success]')?.textContent.trim() === '已从备份恢复');
  assert.equal(readFileSync(video, 'utf8'), VIDEO);
  // A refused key shows the command's text and leaves the file alone.
  const refused = await invoke('write_videoconfig', { settings: { 'a\nexec x': '1' } });
  assert.equal(refused.error, '画面设置 a\nexec x 的键或值含引号/换行，拒绝写入');
  assert.equal(readFileSync(video, 'utf8'), VIDEO);
});

await test('player page: a curated key saved with its read-back message, then locked read-only', async (context) => {
  fixture();
  const page = await open(context, 'profilecfg');
  const p = (sel) => `[data-view="profilecfg"] ${sel}`;
  await valueComes(page, p('[data-input="cl_fovScale"]'), '110');
  assert.equal(await page.locator(p('[data-input="hud_setting_pingAlpha"] option:checked')).textContent(), '0.55（当前文件值）');
  await page.locator(p('[data-input="cl_fovScale"]')).fill('120');
  assert.equal(await text(page, p('[data-flag="cl_fovScale"]')), '已修改');
  assert.ok(await page.locator(p('[data-action="lock"]')).isDisabled(), 'locking waits for the save');
  await page.locator(p('[data-action="save"]')).click();
  await page.locator(p('[data-success]')).waitFor();
  const ok = await text(page, p('[data-success]'));
  assert.ok(ok.startsWith(`已保存 1 项（首次备份：${profile}.varotoolkit.bak）`), ok);
  assert.equal(readFileSync(profile, 'utf8'), PROFILE.replace('cl_fovScale "1.55"', 'cl_fovScale "1.6875"'));
  assert.equal(readFileSync(`${profile}.varotoolkit.bak`, 'utf8'), PROFILE);
  await page.locator(p('[data-action="lock"]')).click();
  await page.locator(p('[data-lock-badge]')).waitFor();
  assert.equal(await text(page, p('[data-lock-badge]')), '已锁定 2 项 · 只读保护');
  assert.ok((await text(page, p('[data-success]'))).includes('profile.cfg 已设为只读'));
  assert.equal(statSync(profile).mode & 0o222, 0, 'profile.cfg has no write bit');
  // The file's status is asked for again once the lock is shown: its line follows a moment later.
  await page.waitForFunction((s) => document.querySelector(s)?.textContent.includes('只读，保存时自动解除'),
    p('[data-file-line]'), { timeout: 30000 });
  await shot(page, 'profile-locked');
  await page.locator(p('[data-action="unlock"]')).click();
  await page.locator(p('[data-action="unlock"]')).click();
  await page.waitForFunction(() => !document.querySelector('[data-view="profilecfg"] [data-lock-badge]'));
  assert.notEqual(statSync(profile).mode & 0o200, 0, 'writable again');
});

await test('save path card: a damaged setting is named, a custom folder goes back to the default', async (context) => {
  fixture();
  mkdirSync(management, { recursive: true });
  writeFileSync(path.join(management, 'varo-save-path.json'), ' '.repeat(16385));
  let page = await open(context, 'video');
  const alert = await text(page, '[data-view="video"] [data-save-config-error]');
  assert.equal(alert, '存档目录设置文件异常（超限），已忽略；可删除该文件后重试。当前实际生效的是默认目录，请重新选择一次存档目录以修复设置。');
  await page.close();
  // A setting that does not parse is named in Chinese; the JSON reader's words wait behind 详情.
  writeFileSync(path.join(management, 'varo-save-path.json'), '{"custom_dir": "/x"}');
  page = await open(context, 'video');
  const damaged = '[data-view="video"] [data-save-config-error]';
  assert.equal(await text(page, `${damaged} [data-error-summary]`),
    '存档目录设置损坏：缺少 version（可删除该文件后重试）当前实际生效的是默认目录，请重新选择一次存档目录以修复设置。');
  assert.match(await text(page, `${damaged} [data-error-details] li`), /^missing field `version`/);
  await page.close();
  const other = path.join(process.env.VARO_TMP, 'other');
  mkdirSync(path.join(other, 'profile'), { recursive: true });
  writeFileSync(path.join(other, 'profile', 'profile.cfg'), 'cl_fovScale "1"\n');
  const set = await invoke('varo_save_path_set', { dir: other });
  assert.ok(set.value.startsWith(`已启用自定义存档目录：${other}`), JSON.stringify(set));
  page = await open(context, 'profilecfg');
  const c = (sel) => `[data-view="profilecfg"] ${sel}`;
  assert.equal(await text(page, c('[data-save-badge]')), '自定义');
  await valueComes(page, c('[data-input="cl_fovScale"]'), '70');
  await page.locator(c('[data-action="save-path-reset"]')).click();
  await page.waitForFunction(() => document.querySelector('[data-view="profilecfg"] [data-save-badge]')?.textContent.trim() === '默认');
  assert.equal(await text(page, c('[data-save-success]')), `已恢复默认存档目录：${save}`);
  await page.waitForFunction(() => document.querySelector('[data-view="profilecfg"] [data-input="cl_fovScale"]')?.value === '110');
  const relative = await invoke('varo_save_path_set', { dir: 'relative/x' });
  assert.ok(relative.error.startsWith('请选择绝对路径（'), JSON.stringify(relative));
});

await browser.close();
process.exit(failures() ? 1 : 0);
