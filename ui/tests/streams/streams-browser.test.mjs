// The stream view in chromium against serve-ui and the fake world. Started by run-streams-browser.sh;
// argument: the web UI folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { caseRunner, testServer } from '../lib/test-server.mjs';

const webDir = process.argv[2];
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const { appUrl, calls, fixtures, reset } = testServer(JSON.parse(process.env.VARO_SERVE_UI));
const { proRooms } = await import(path.join(webDir, 'src/views/streams/logic.js'));
const { PRO_BROADCAST, PRO_CONTENDERS, PRO_EVENT, PRO_TEAMS } = await import(path.join(webDir, 'src/views/streams/roster.js'));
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

// Every outside host the page might load (the cards' pictures) goes to the fake world, whose
// certificate is trusted by its key.
const pin = execFileSync('sh', ['-c', `openssl x509 -in '${process.env.VARO_FW_CERT}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`]).toString().trim();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', `--host-resolver-rules=MAP * 127.0.0.1:${process.env.VARO_FW_HTTPS}, EXCLUDE 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${pin}`, '--autoplay-policy=no-user-gesture-required'],
});
const { test, failures } = caseRunner(browser, { width: 1280, height: 900 });

// The order the program has saved; a case that changes it waits for the save, so the next case
// (a new page) reads the order it expects and not one a closing page left half-saved.
const savedSort = () => {
  try {
    return JSON.parse(fs.readFileSync(path.join(process.env.APPDATA, 'com.varotoolkit.desktop', 'streams.json'), 'utf8')).sortMode;
  } catch { return undefined; }
};

// clock: the page's clock is the test's to move (installed before the app's first script runs).
async function openStreams(context, { clock = false } = {}) {
  const page = await context.newPage();
  if (clock) await page.clock.install();
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') console.log(`console: ${m.text()}`); });
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="streams"]').click();
  await page.locator('section.streams').waitFor();
  return page;
}

// First of all cases: the program opens a store file once, and every later case reads the list it holds.
await test('a damaged streams.json: the load error with its retry, no add and no write until a read succeeds', async (context) => {
  const folder = path.join(process.env.APPDATA, 'com.varotoolkit.desktop');
  const file = path.join(folder, 'streams.json');
  const damaged = '{"entries": [{"platform": "douyu", "roomId": "123"'; // cut off mid-write
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(file, damaged);
  // The first start's log-upload notice would cover the retry button.
  await context.addInitScript(() => localStorage.setItem('varotoolkit_logupload_notice_v1', '1'));
  const page = await openStreams(context);
  const alert = page.locator('.notice--error', { hasText: '读取本地直播间列表失败' });
  await alert.waitFor();
  const sentence = (await alert.locator('[data-error-summary]').textContent()).trim();
  assert.match(sentence, /^读取本地直播间列表失败：本机文件 streams\.json 已损坏或无法读取，已原样移至 streams\.json\.corrupt-\d+/);
  assert.doesNotMatch(sentence, /parse|json\.exception/i, 'the reader\'s English only behind 详情');
  assert.match(await alert.locator('[data-error-details]').textContent(), /parse_error|syntax error/);
  assert.equal(await page.getByRole('button', { name: '添加直播间' }).isDisabled(), true);
  // The damaged text is kept whole beside the place it had, and nothing was written in its place.
  const aside = fs.readdirSync(folder).filter((n) => n.startsWith('streams.json.corrupt-'));
  assert.equal(aside.length, 1);
  assert.equal(fs.readFileSync(path.join(folder, aside[0]), 'utf8'), damaged);
  // No change can be made before a good read: the order, too, waits for it.
  assert.equal(await page.getByRole('button', { name: '排列方式：按状态' }).isDisabled(), true);
  assert.equal(fs.existsSync(file), false, 'nothing is written before a good read');
  await page.screenshot({ path: path.join(artifacts, 'streams-load-error.png'), fullPage: true });
  await page.getByRole('button', { name: '重试读取' }).click();
  await page.getByText('还没有添加主播直播间').waitFor();
  assert.equal(await alert.count(), 0);
  assert.equal(await page.getByRole('button', { name: '添加直播间' }).isDisabled(), false);
  // The sort button's tooltip for each mode.
  const sort = page.locator('[data-sort-mode]');
  assert.equal(await sort.getAttribute('title'), '当前按状态排列：直播中 → 状态未知 → 已下播，置顶始织在最前；点击改为纯手动顺序');
  await sort.click();
  await until('manual order', async () => (await sort.getAttribute('title')) === '当前按手动顺序排列；点击改为按开播状态分组');
  await sort.click();
  await until('status order again', async () => (await sort.textContent()).trim() === '按状态');
  await until('the status order is saved', async () => savedSort() === 'status');
  fs.rmSync(path.join(folder, aside[0]));
});

await test('a pasted link adds a room that is checked live; hovering its cover plays the preview, leaving ends it', async (context) => {
  await reset();
  const page = await openStreams(context);
  await page.getByRole('button', { name: /添加/ }).first().click();
  const dialog = page.getByRole('dialog', { name: '添加直播间' });
  await dialog.getByPlaceholder('https://live.bilibili.com/…').fill('快来看斗鱼 https://www.douyu.com/123，');
  assert.equal((await dialog.getByTestId('dialog-feedback').textContent()).trim(), '识别为 斗鱼直播 · 123');
  await dialog.getByRole('button', { name: '添加' }).click();
  const card = page.locator('[data-key="douyu:123"]');
  await until('the room is checked live', async () => (await card.locator('.badge').textContent()).includes('直播中'));
  assert.match(await card.textContent(), /斗鱼主播|斗鱼直播间/);

  await card.getByTestId('cover').hover();
  const video = card.getByTestId('stream-preview');
  await video.waitFor({ timeout: 15000 });
  await until('hls.js plays past 2 s', () => video.evaluate((v) => v.src.startsWith('blob:') && v.currentTime > 2), 40000);
  await page.screenshot({ path: path.join(artifacts, 'preview.png') });
  assert.equal((await calls('stream_preview_begin')).length, 1);

  await page.mouse.move(5, 5);
  await until('leaving ends the gate', async () => (await calls('stream_preview_end')).length >= 1);
  await video.waitFor({ state: 'detached' });
});

await test('passing over live cards faster than 250 ms opens no gate; resting on one opens exactly one', async (context) => {
  let page = await openStreams(context);
  for (const room of ['555', '556']) {
    await page.getByRole('button', { name: /添加直播间/ }).click();
    const add = page.getByRole('dialog', { name: '添加直播间' });
    await add.getByPlaceholder('https://live.bilibili.com/…').fill(`https://live.bilibili.com/${room}`);
    await add.getByRole('button', { name: '添加' }).click();
    await add.waitFor({ state: 'detached' });
  }
  await page.close();
  // The page's timers from here on run only when the test moves its clock.
  page = await context.newPage();
  await page.clock.install();
  await page.goto(appUrl);
  await page.locator('.sidebar').waitFor();
  await page.locator('[data-nav="streams"]').click();
  const covers = ['douyu:123', 'bilibili:555', 'bilibili:556'].map((k) => page.locator(`[data-key="${k}"]`));
  for (const c of covers) await until('live', async () => (await c.locator('.badge').textContent()).includes('直播中'));
  await reset();
  // Time stands still but for the test's own steps.
  await page.clock.pauseAt(Date.now() + 5000);
  for (const c of covers) {
    await c.getByTestId('cover').hover();
    await page.clock.runFor(200);
  }
  await page.mouse.move(5, 5);
  await page.clock.runFor(1000);
  assert.equal((await calls('stream_preview_begin')).length, 0);
  assert.equal((await calls('stream_preview_end')).length, 0);
  await covers[1].getByTestId('cover').hover();
  await page.clock.runFor(300);
  await until('one gate', async () => (await calls('stream_preview_begin')).length === 1);
  const [begin] = await calls('stream_preview_begin');
  assert.deepEqual(begin.args, { platform: 'bilibili', roomId: '555' });
  // Live Bilibili rooms are warmed once each, not again within ten minutes.
  const warms = (await calls('stream_preview_warm')).length;
  await page.getByRole('button', { name: '重新检测' }).click();
  await until('the check finishes', () => page.getByRole('button', { name: '重新检测' }).isEnabled());
  assert.equal((await calls('stream_preview_warm')).length, warms);
  await page.mouse.move(5, 5);
  await until('the gate closes', async () => (await calls('stream_preview_end')).length === 1);
});

await test('tags: typed in the dialog, shown on the card, filtering the list, removed from every card by the manager', async (context) => {
  const page = await openStreams(context);
  const card = page.locator('[data-key="douyu:123"]');
  await card.getByRole('button', { name: '编辑' }).click();
  const edit = page.getByRole('dialog', { name: '编辑直播间' });
  const input = edit.getByLabel('新标签名称');
  await input.fill('FPS');
  await input.press('Enter');
  await input.fill('主力');
  await input.press(',');
  await input.fill('fps');
  await input.press('Enter');
  assert.equal((await edit.locator('.feedback--error').textContent()).trim(), '标签「fps」已经加过了');
  await edit.getByRole('button', { name: '保存' }).click();
  await edit.waitFor({ state: 'detached' });
  assert.deepEqual(await card.getByTestId('tags').locator('.tag').allTextContents(), ['FPS', '主力']);
  await page.getByRole('group', { name: '按标签筛选' }).getByRole('button', { name: '#FPS' }).click();
  assert.deepEqual(await page.locator('article.card').evaluateAll((els) => els.map((e) => e.dataset.key)), ['douyu:123']);
  await page.getByRole('button', { name: '管理标签' }).click();
  const manager = page.getByRole('dialog', { name: '管理标签' });
  assert.match(await manager.textContent(), /FPS1 个在用/);
  await manager.getByRole('button', { name: '删除标签 FPS（将从所有直播间卡片移除）' }).click();
  await manager.getByRole('button', { name: '删除', exact: true }).click();
  await manager.getByRole('button', { name: '完成' }).click();
  // The card is drawn again after the manager closes: wait for it rather than read it once.
  await until('the other tag stays on the card',
    async () => JSON.stringify(await card.getByTestId('tags').locator('.tag').allTextContents()) === JSON.stringify(['主力']));
  await until('the filter of the deleted tag is cleared', async () => (await page.locator('article.card').count()) === 3);
});

await test('in manual order the arrow keys on a handle move a room within its group, and the order is kept', async (context) => {
  const page = await openStreams(context);
  const keys = (p) => p.locator('article.card').evaluateAll((els) => els.map((e) => e.dataset.key));
  await page.getByRole('button', { name: '排列方式：按状态' }).waitFor();
  await page.getByRole('button', { name: /^排列方式：/ }).click();
  await until('manual order', async () => (await page.getByRole('button', { name: /^排列方式：/ }).textContent()).includes('手动顺序'));
  const before = await keys(page);
  await page.locator(`[data-key="${before[1]}"]`).getByRole('button', { name: '拖动排序' }).press('ArrowUp');
  await until('moved', async () => (await keys(page))[0] === before[1]);
  const want = JSON.stringify([before[1], before[0], ...before.slice(2)]);
  // A fresh page reads the saved list (the save may still be on its way when the first one looks).
  await until('the new order is saved', async () => {
    const fresh = await openStreams(context);
    await fresh.locator('article.card').first().waitFor();
    const got = JSON.stringify(await keys(fresh));
    await fresh.close();
    return got === want;
  });
  // Dragging the last card onto the top half of the first puts it first.
  const now = await keys(page);
  const from = await page.locator(`[data-key="${now[2]}"] .card__body`).boundingBox();
  const to = await page.locator(`[data-key="${now[0]}"] .cover`).boundingBox();
  await page.mouse.move(from.x + 20, from.y + 10);
  await page.mouse.down();
  await page.mouse.move(from.x + 40, from.y + 10, { steps: 3 });
  await page.mouse.move(to.x + 20, to.y + 10, { steps: 8 });
  await page.mouse.up();
  await until('dropped first', async () => (await keys(page))[0] === now[2]);
  await page.getByRole('button', { name: /^排列方式：/ }).click();
  await until('the status order is saved', async () => savedSort() === 'status');
});

await test('the toolbar\'s buttons stay where they are while the time of the last check appears and changes', async (context) => {
  await reset();
  const page = await openStreams(context, { clock: true });
  const boxes = () => page.locator('.toolbar .btn').evaluateAll((els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return `${e.textContent.trim()}@${Math.round(r.x)},${Math.round(r.y)}`;
  }));
  const at = page.getByTestId('checked-at');
  await page.locator('article.card').first().waitFor();
  const first = await at.textContent();
  const before = await boxes();
  await until('the first check is back', async () => (await at.textContent()) === '刚刚检测');
  if (first !== '刚刚检测') assert.deepEqual(await boxes(), before, 'the time of the first check moved the buttons');
  // A minute on, the page's own timer writes the time anew.
  await page.clock.fastForward('01:01');
  await until('a minute later', async () => /^\d+ 分钟前检测$/.test(await at.textContent()));
  assert.deepEqual(await boxes(), before);
});

await test('the pro tab: the roster checked in a batch of its own, rooms opened, tags per player room, the tab kept', async (context) => {
  await reset();
  await fixtures({ 'plugin:opener|open_url': { value: null } });
  const page = await openStreams(context);
  await page.getByRole('tab', { name: '职业选手' }).click();
  assert.equal((await page.getByTestId('pro-event').textContent()).trim(),
    `${PRO_EVENT.label} · ${PRO_EVENT.startDate} 开赛 · ${PRO_EVENT.venue}`);
  // What the fake world answers for each platform: every Bilibili, Twitch and Douyin room is live,
  // every Huya room offline, and it knows no Douyu room but 123.
  const want = { bilibili: '直播中', twitch: '直播中', douyin: '直播中', huya: '未开播', douyu: '状态未知' };
  const rooms = proRooms([...PRO_TEAMS, ...PRO_CONTENDERS]);
  const card = (key) => page.locator(`.procard[data-key="${key}"]`);
  for (const r of rooms) {
    const label = r.room.url ? r.room.label || '外链入口' : want[r.room.platform];
    await until(`${r.key} shows ${label}`, async () => (await card(r.key).getByTestId('state').textContent()).trim() === label);
  }
  const live = rooms.filter((r) => ['bilibili', 'twitch', 'douyin'].includes(r.room.platform)).length;
  assert.equal((await page.getByTestId('pro-live').textContent()).trim(), `职业 ${live} 路在播`);
  // The saved rooms and the roster went in separate batches; outside links are never asked for.
  const batches = (await calls('stream_status_batch')).map((c) => c.args.queries.map((q) => `${q.platform}:${q.roomId}`));
  const checkable = rooms.filter((r) => !r.room.url).map((r) => r.key);
  assert.ok(batches.some((b) => JSON.stringify(b) === JSON.stringify(checkable)), JSON.stringify(batches));
  assert.ok(batches.some((b) => b.includes('douyu:123') && !b.some((k) => checkable.includes(k))));
  // A team whose Chinese name is its name shows it once; the contenders follow the separator with their stage.
  const zenith = page.locator('section.team[data-team="ZENITH7"] .team__head');
  assert.equal((await zenith.textContent()).match(/ZENITH7/g).length, 1);
  assert.match(await zenith.textContent(), /B 组/);
  assert.match(await page.locator('.pro').textContent(), /未晋级 S2 季后赛 · 冲击 11-20 LCQ石鸮Slate OwlsLCQ 第一轮/);

  const first = rooms[0];
  await card(first.key).locator('.procard__main').click();
  await page.getByRole('link', { name: PRO_BROADCAST.label }).click();
  await until('two opener calls', async () => (await calls('plugin:opener|open_url')).length === 2);
  assert.deepEqual((await calls('plugin:opener|open_url')).map((c) => c.args.url), [first.url, PRO_BROADCAST.url]);

  // Tags on two players' rooms: typed and picked from the library the saved rooms' tags live in.
  await page.getByRole('button', { name: `编辑 ${first.player.name} 的标签` }).first().click();
  let dialog = page.getByRole('dialog', { name: `编辑 ${first.player.name} 的标签` });
  assert.equal(await dialog.locator('h2').textContent(), `${first.player.name} · 标签`);
  await dialog.getByLabel('新标签名称').fill('指挥位');
  await dialog.getByLabel('新标签名称').press('Enter');
  await dialog.getByRole('group', { name: '标签库勾选' }).getByRole('button', { name: '主力' }).click();
  await dialog.getByRole('button', { name: '保存' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await card(first.key).getByTestId('tags').locator('.tag').allTextContents(), ['指挥位', '主力']);
  const other = rooms.find((r) => r.team !== first.team && !r.room.url);
  await card(other.key).getByRole('button', { name: `编辑 ${other.player.name} 的标签` }).click();
  dialog = page.getByRole('dialog', { name: `编辑 ${other.player.name} 的标签` });
  await dialog.getByRole('group', { name: '标签库勾选' }).getByRole('button', { name: '主力' }).click();
  await dialog.getByRole('button', { name: '保存' }).click();
  await dialog.waitFor({ state: 'detached' });
  // Escape closes the dialog without saving and gives the focus back to the card's tag button.
  const tagButton = card(other.key).getByRole('button', { name: `编辑 ${other.player.name} 的标签` });
  await tagButton.click();
  await dialog.getByLabel('新标签名称').fill('不保存');
  await dialog.getByLabel('新标签名称').press('Enter');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await tagButton.evaluate((b) => b === document.activeElement), true);
  assert.deepEqual(await card(other.key).getByTestId('tags').locator('.tag').allTextContents(), ['主力']);
  const chips = page.getByRole('group', { name: '按标签筛选职业选手' });
  assert.equal(await chips.getByRole('button', { name: '#主力' }).getAttribute('title'), '2 位选手打了「主力」');
  // Filtering by a tag leaves only the matching rooms and their teams.
  await chips.getByRole('button', { name: '#指挥位' }).click();
  assert.deepEqual(await page.locator('.procard').evaluateAll((els) => els.map((e) => e.dataset.key)), [first.key]);
  assert.deepEqual(await page.locator('section.team').evaluateAll((els) => els.map((e) => e.dataset.team)), [first.team.name]);
  // The library manager counts the saved room and both pro rooms that carry the tag.
  await page.getByRole('button', { name: '管理标签' }).click();
  const manager = page.getByRole('dialog', { name: '管理标签' });
  assert.match(await manager.textContent(), /主力3 个在用/);
  await manager.getByRole('button', { name: '完成' }).click();
  // Switching tabs clears the tag filter.
  await page.getByRole('tab', { name: '我的主播' }).click();
  await page.getByRole('tab', { name: '职业选手' }).click();
  assert.equal(await page.locator('.procard').count(), rooms.length);

  // A new page opens on the pro tab with the tags read back from the store.
  const again = await openStreams(context);
  assert.equal(await again.getByRole('tab', { name: '职业选手' }).getAttribute('aria-selected'), 'true');
  await until('the stored tags', async () => JSON.stringify(await again.locator(`.procard[data-key="${first.key}"] [data-testid="tags"] .tag`)
    .allTextContents()) === JSON.stringify(['指挥位', '主力']));
  await again.screenshot({ path: path.join(artifacts, 'pro.png'), fullPage: true });
  await again.getByRole('tab', { name: '我的主播' }).click();
  await fixtures({ 'plugin:opener|open_url': null });
});

await test('with the outside world gone: the cached live state with its check time, no error per room', async (context) => {
  process.kill(Number(process.env.VARO_FW_PID), 'SIGTERM');
  const page = await openStreams(context);
  const card = page.locator('[data-key="douyu:123"]');
  await until('the cached state is shown', async () => (await card.locator('.badge').textContent()).includes('直播中'));
  assert.match(await card.locator('.card__detail').first().textContent(), /刚刚更新|分钟前更新/);
  assert.match(await card.getByTestId('session').textContent(), /^开播于 /);
  await page.getByRole('button', { name: '重新检测' }).click();
  await until('the forced check has answered', async () => (await card.locator('.badge').textContent()).includes('状态未知'));
  assert.match(await card.locator('.card__detail').first().textContent(), /（刚刚更新）$/);
  assert.equal(await page.locator('section.streams [role="alert"]').count(), 0);
  assert.equal(await page.locator('.backdrop').count(), 0);
  assert.equal(await page.locator('section.streams [role="dialog"]').count(), 0);
  await page.screenshot({ path: path.join(artifacts, 'offline.png') });
});

await browser.close();
if (failures()) process.exit(1);
