// The map rotation, patch-line translator and limited-events logic under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  BUILTIN_POOL, emptyPool, geometry, grid, loadPool, mergeModes, observe, rebuildOrder, remainingText, seasonBanner, seasonCountdown, seasonDate, seasonSince, slots,
  currentSeason, syncSummary, tonightAt20,
} from '../../web/src/views/data/rotation.js';
import { MAP_NAMES, mapNameZh } from '../../web/src/views/data/mapNames.js';
import { acceptable, loadDownloaded, postBody, translateHeading, translateLine } from '../../web/src/views/news/translate.js';
import { GLOSSARY, GLOSSARY_ENTRIES, normalizeKey } from '../../web/src/views/news/glossary.js';
import { CURATED_BODIES, CURATED_SENTENCES, CURATED_SENTENCE_LIST } from '../../web/src/views/news/curated.js';
import { LEGENDS } from '../../web/src/data/reference.js';
import { daysLeftText, groupStore, sortEvents, storeIsStale, unknownNote } from '../../web/src/views/news/limited.js';

const T0 = 1797500000;
const ranked = (cur, next, start = T0 - 3600, len = 16200) => ({
  current: { map: cur, start, end: start + len, asset: `https://a/${cur}.png` },
  next: next && { map: next, start: start + len, end: start + 2 * len },
});

test('the map name table has its 123 names; unknown names pass, missing ones read 暂无数据', () => {
  assert.equal(MAP_NAMES.size, 123);
  assert.equal(mapNameZh('Habitat 4'), '栖息地 4');
  assert.equal(mapNameZh("Wattson's Pylon"), '沃特森的塔');
  assert.equal(mapNameZh('Nowhere'), 'Nowhere');
  assert.equal(mapNameZh(undefined), '暂无数据');
});

test('a mode missing from a fresh result stays stale while its window runs, then drops', () => {
  const prev = { ltm: ranked('Olympus', null, T0 - 60, 120) };
  assert.deepEqual(mergeModes(prev, {}, T0).stale, ['ltm']);
  assert.deepEqual(mergeModes(prev, {}, T0 + 61).modes, {});
  assert.equal(syncSummary([], ['wildcard']), '外卡模式 数据源本轮未返回 · 补拉中');
  assert.equal(syncSummary(['ltm'], ['wildcard']), '限时模式 沿用上次结果、外卡模式 待数据源 · 补拉中');
});

test('the pool learns the built-in order at once and falls back to edges otherwise', () => {
  let pool = observe(emptyPool(), ranked('Storm Point', 'E-District'), 1000);
  assert.deepEqual(pool.order, BUILTIN_POOL);
  assert.equal(pool.calibrated, true);
  pool = observe(emptyPool(), ranked('E-District', 'Storm Point'), 1000);
  assert.equal(pool.order, null);
  assert.equal(pool.calibrated, false);
  assert.deepEqual(rebuildOrder([{ from: 'A', to: 'B' }, { from: 'B', to: 'C' }, { from: 'C', to: 'A' }]), ['A', 'B', 'C']);
  assert.equal(rebuildOrder([{ from: 'A', to: 'B' }, { from: 'B', to: 'A' }, { from: 'C', to: 'A' }]), null);
  // A contradicting pair replaces every edge.
  const two = observe(observe(emptyPool(), ranked('X', 'Y'), 1), ranked('X', 'Z'), 2);
  assert.deepEqual(two.edges.map((e) => e.to), ['Z']);
  // A restart forgets the calibration until the next fresh result.
  assert.equal(loadPool(JSON.stringify(pool)).calibrated, false);
  assert.equal(loadPool('{"schemaVersion":2}').order, null);
});

test('the grid extrapolates 4.5-hour windows; other lengths and stale anchors show current and next only', () => {
  const r = ranked('Storm Point', 'E-District');
  const pool = observe(emptyPool(), r, T0 * 1000);
  const g = grid(pool, r, T0 * 1000);
  assert.equal(g.reason, 'ok');
  const list = slots(g.grid, r, pool, T0);
  assert.deepEqual(list.slice(0, 4).map((s) => s.map), ['Storm Point', 'E-District', 'Broken Moon', 'Storm Point']);
  assert.ok(list.length >= 6 && list.at(-1).start < T0 + 24 * 3600);
  assert.equal(grid(pool, ranked('Storm Point', 'E-District', T0 - 3600, 7200), T0 * 1000).reason, 'non-grid');
  assert.equal(grid(pool, r, T0 * 1000 + 86400001).reason, 'uncalibrated');
  assert.equal(slots(null, r, pool, T0).length, 2);
  const geo = geometry(list);
  assert.equal(geo.width, `${Math.round(((list.at(-1).end - list[0].start) / 3600) * 32)}px`);
  assert.ok(geo.ticks.every((t) => new Date(t.t * 1000).getHours() % 3 === 0));
});

test('countdown texts', () => {
  assert.equal(remainingText(T0 + 3720, T0), '1小时 2分');
  assert.equal(remainingText(T0 + 65, T0), '1分 5秒');
  assert.equal(remainingText(T0, T0), '即将切换');
  assert.equal(remainingText(undefined, T0), '未知');
  assert.equal(seasonCountdown(T0 + 90061, T0), '1 天 01:01:01');
  assert.equal(seasonCountdown(T0, T0), '即将开始');
  for (const [after, want] of [[1, '今天开始'], [86399, '今天开始'], [86400, '1 天前开始'], [4 * 86400 + 5, '4 天前开始']]) {
    assert.equal(seasonSince(T0, T0 + after), want, String(after));
  }
  // The milestone's date reads as the locale's own zh-CN form would write it, midnight included.
  const zh = (ts) => new Date(ts * 1000).toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', hour12: false });
  for (const at of [new Date(2026, 2, 5, 8, 7), new Date(2026, 11, 31, 23, 59), new Date(2027, 0, 1, 0, 0),
    new Date(2026, 9, 10, 12, 30)]) {
    const ts = at.getTime() / 1000;
    assert.equal(seasonDate(ts), zh(ts), at.toString());
  }
  assert.equal(seasonDate(new Date(2026, 2, 5, 8, 7).getTime() / 1000), '2026/03/05 08:07');
  const d = new Date(2026, 11, 19, 21, 0, 0);
  const tonight = new Date(tonightAt20(d.getTime() / 1000) * 1000);
  assert.equal(tonight.getDate(), 20);
  assert.equal(tonight.getHours(), 20);
});

test('patch lines: templates over glossary terms, numbers kept, unknown words left in English', () => {
  const cases = [
    ['Increased Havoc damage from 18 to 19', '哈沃克步枪伤害 从 18 提升至 19'],
    ['Reload Time reduced by 10%', '换弹时间 削弱 10%'],
    ['• Now also increases Havoc damage from 1 to 2', '现在还会将 哈沃克步枪伤害 从 1 提升至 2'],
    ['Increased Foozle damage from 18 to 19', null],
    ['See https://example.com for details', null],
    ['Weapons:', '武器：'],
  ];
  for (const [en, zh] of cases) assert.equal(translateLine(en)?.text ?? null, zh, en);
  assert.equal(acceptable('Damage 18 to 19', '伤害 18 至 19'), true);
  assert.equal(acceptable('Damage 18 to 2', '伤害 18 至 20'), false);
  assert.equal(acceptable('Damage', 'Damage 伤害'), false);
  assert.equal(translateHeading('Weapons / Maps'), '武器 / 地图');
  assert.equal(translateHeading('Weapons / Foozle'), 'Weapons / Foozle');
  const d = loadDownloaded({ schemaVersion: 1, entries: { ' Plain  Text. ': ' 普通 ' }, bodies: { 12345: { source: 'project', zh: ['x'] } } });
  assert.equal(translateLine('plain text.', d.entries)?.text, '普通');
  assert.equal(d.bodies.size, 0);
  assert.equal(loadDownloaded({ schemaVersion: 2, entries: { a: 'b' } }).entries.size, 0);
});

test('the glossary: 511 terms by kind, each reachable by its own key and translated by itself', () => {
  const sizes = {};
  for (const e of GLOSSARY_ENTRIES) sizes[e.kind] = (sizes[e.kind] || 0) + 1;
  assert.deepEqual(sizes, { legend: 28, weapon: 30, map: 6, poi: 156, upgrade: 98, ability: 3, attachment: 4, section: 19,
    stat: 21, system: 27, mechanic: 18, curated: 101 });
  // No entry is shadowed by an earlier one with the same key.
  assert.equal(GLOSSARY.size, 511);
  // Legends and places read as in the other views.
  for (const l of LEGENDS) assert.equal(GLOSSARY.get(normalizeKey(l.key)).zh, l.zh, l.key);
  for (const e of GLOSSARY_ENTRIES.filter((x) => x.kind === 'poi' && MAP_NAMES.has(x.en))) assert.equal(e.zh, MAP_NAMES.get(e.en), e.en);
  // Every term on a line of its own passes the checks of a translation (numbers, no stray English).
  for (const e of GLOSSARY_ENTRIES) assert.equal(translateLine(e.en)?.text, e.zh, e.en);
  const cases = [
    ['Increased C.A.R. damage from 12 to 13', 'C.A.R. 冲锋枪伤害 从 12 提升至 13'],
    ["Reduced Wraith's Tactical Cooldown from 25s to 20s", '恶灵战术技能冷却缩短 从 25 秒 降低至 20 秒'],
    ['Skull Town has been removed', '骷髅镇 已被移除'],
    ['Kings Canyon:', '诸王峡谷：'],
    ['Dev Note', '开发团队注记'],
    // A dev note is never read as a pattern.
    ['Dev Note: Increased Havoc damage from 18 to 19', null],
    ['Increased Havoc damage from 18 to 19 in Foozle', null],
  ];
  for (const [en, zh] of cases) assert.equal(translateLine(en)?.text ?? null, zh, en);
});

test('curated sentences and bodies: 146 lines that keep their numbers, 14 bodies of our own, built-in first', () => {
  assert.equal(CURATED_SENTENCE_LIST.length, 146);
  assert.equal(CURATED_SENTENCES.size, 146);
  for (const [en, zh] of CURATED_SENTENCE_LIST) {
    assert.match(zh, /[\u3400-\u9FFF]/, en);
    assert.deepEqual((zh.match(/\d+/g) || []).sort(), (en.match(/\d+/g) || []).sort(), en);
    assert.deepEqual(translateLine(`  • ${en.toUpperCase()}\u200B`), { text: zh, how: 'curated' }, en);
  }
  assert.equal(CURATED_BODIES.size, 14);
  for (const [id, b] of CURATED_BODIES) {
    assert.match(id, /^\d{6,24}$/);
    assert.equal(b.source, 'project');
    assert.ok(b.zh.length > 0 && b.zh.every((x) => typeof x === 'string' && x.trim() && x.length <= 4000), id);
  }
  const [id, own] = [...CURATED_BODIES][0];
  const downloaded = loadDownloaded({ schemaVersion: 1, bodies: { [id]: { source: 'ea-official', zh: ['下载的'] }, 7770001: { source: 'ea-official', zh: ['官方的'] } } }).bodies;
  assert.deepEqual(postBody({ id, body: 'English' }, downloaded), { note: '以下为公告译文（人工校对）', paragraphs: own.zh });
  assert.deepEqual(postBody({ id: '7770001', body: 'English' }, downloaded), { note: '以下为公告译文（EA 官方中文，繁体转简体）', paragraphs: ['官方的'] });
  assert.deepEqual(postBody({ id: '7770002', body: 'English' }, downloaded).paragraphs, ['English']);
  assert.deepEqual(postBody({ id: '7770002', body: '' }).paragraphs, []);
  // A downloaded line never replaces a built-in one.
  const en = CURATED_SENTENCE_LIST[0][0];
  const mine = loadDownloaded({ schemaVersion: 1, entries: { [en]: '别的译文' } }).entries;
  assert.equal(translateLine(en, mine).text, CURATED_SENTENCE_LIST[0][1]);
});

test('events by local days and store groups by urgency', () => {
  const now = new Date(2026, 11, 19, 12, 0, 0);
  const { listed, ended } = sortEvents([
    { slug: 'a', start: '2026-12-01', end: '2026-12-19' },
    { slug: 'b', start: '2026-12-20', end: '2026-12-30' },
    { slug: 'c', start: '2026-12-01', end: '2026-12-18' },
    { slug: 'd', start: '2026-02-31', end: '2026-12-30' },
  ], now);
  assert.deepEqual(listed.map((e) => e.slug), ['a', 'b']);
  assert.equal(ended, 2);
  assert.equal(daysLeftText(listed[0], now), '今天结束');
  const at = (h) => new Date(now.getTime() + h * 3600000).toISOString();
  const all = groupStore([{ name: 'x', section: 'A', end: at(10) }, { name: 'y', section: 'B', end: at(20) }, { name: 'z', section: 'C', end: at(23) }], now);
  assert.deepEqual(all.map((g) => g.urgency), ['normal', 'normal', 'normal']);
  const mixed = groupStore([{ name: 'x', section: 'A', end: at(10) }, { name: 'y', section: 'B', end: at(20) }, { name: 'z', section: 'C', end: at(30) }], now);
  assert.deepEqual(mixed.map((g) => g.urgency), ['critical', 'critical', 'soon']);
  const split = groupStore([{ name: 'x', section: 'A', end: at(10) }, { name: 'y', section: 'A', end: at(40) }], now);
  assert.equal(split[0].shared, null);
  assert.equal(storeIsStale({ stale: false, sourceRead: new Date(now.getTime() - 73 * 3600000).toISOString() }, now), true);
  assert.equal(storeIsStale({ stale: false, sourceRead: new Date(now.getTime() - 71 * 3600000).toISOString() }, now), false);
  assert.equal(unknownNote([{ section: 'Exotic Shop', count: 3 }, { section: '未分区', count: 1 }]), '4 件商品没有下架时间数据（神话商店）。');
});

test('the season banner names one split at every moment: before, at and after each milestone', () => {
  const m = currentSeason.nextMilestoneTs;
  const split1 = { ...currentSeason, currentSplit: 1 };
  const split2 = { ...currentSeason, currentSplit: 2, currentSplitStartTs: m - 86400 * 40, nextMilestoneTs: m, nextMilestoneLabel: '第 32 赛季' };
  const cases = [
    [split1, m - 90061, '上半赛季 · Split 1 进行中 Cipher', '距下半赛季 · Split 2', '1 天 01:01:01', '下个节点时间', m, false],
    [split1, m, '下半赛季 · Split 2 进行中 Cipher', ' 下一赛季节点 ', '待官方公布', '本分裂开始', m, true],
    [split1, m + 12 * 86400, '下半赛季 · Split 2 进行中 Cipher', ' 下一赛季节点 ', '待官方公布', '本分裂开始', m, true],
    [{ ...split1, nextMilestoneTs: null }, m, '上半赛季 · Split 1 进行中 Cipher', ' 下一赛季节点 ', '待官方公布', '本分裂开始',
      currentSeason.currentSplitStartTs, true],
    [split2, m - 60, '下半赛季 · Split 2 进行中 Cipher', '距第 32 赛季', '0 天 00:01:00', '下个节点时间', m, false],
    [split2, m + 3 * 86400, '下半赛季 · Split 2 已结束 Cipher', '第 32 赛季 已开始', '3 天前开始', '节点时间', m, true],
  ];
  for (const [season, now, split, label, countdown, targetLabel, target, live] of cases) {
    const b = seasonBanner(season, now);
    const what = `split ${season.currentSplit} at ${now - m}`;
    assert.deepEqual([b.splitText, b.label, b.countdown, b.targetLabel, b.targetDate, b.live],
      [split, label, countdown, targetLabel, seasonDate(target), live], what);
    // Never a running split beside a milestone that has begun.
    assert.ok(!(b.splitText.includes('进行中') && b.label.includes('已开始')), what);
  }
});
