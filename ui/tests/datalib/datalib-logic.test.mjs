// The data library's and the packs view's own rules under Node's test runner.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import test from 'node:test';
import { fetchDataFile, formatPercent, groupDigits, legendZh, normalizeKey, pictureAt, resetManifestForTests, weaponPicture, weaponZh } from '../../web/src/views/datalib/shared.js';
import { aggregateLegends, aggregateWeapons, changeText, pickRateRows, seasonOptions, seasonTag, trendChart } from '../../web/src/views/datalib/stats.js';
import { eraserSamples, fitZoom, hitMark, loadMarks, parseWidth, resetView, saveMarks, wheelZoom } from '../../web/src/views/datalib/marks.js';
import { judge, lastCountedRound, parseWorkspace, pictureName, readCalibrations, seedProblems, startExercise, thresholdFor } from '../../web/src/views/datalib/ring.js';
import { choiceText, stripWikiLinks } from '../../web/src/views/datalib/atlas.js';
import { counterAdd, counterUndo, estimate, levelPacks, passPacks, readState, snapshotLevel } from '../../web/src/views/packs/logic.js';
import { LEGENDS } from '../../web/src/data/reference.js';

// An in-memory stand-in for local storage with a size limit, like the browser's.
function memoryStorage(initial = {}, limit = Infinity) {
  const m = new Map(Object.entries(initial));
  const used = () => [...m].reduce((t, [k, v]) => t + k.length + v.length, 0);
  return {
    map: m,
    read: (k) => (m.has(k) ? m.get(k) : null),
    write: (k, v) => {
      if (used() - (m.get(k)?.length ?? 0) + v.length > limit) return false;
      m.set(k, String(v));
      return true;
    },
    remove: (k) => m.delete(k),
  };
}

test('legend and weapon names come from the one tables; pictures follow the rules', () => {
  for (const l of LEGENDS) assert.equal(legendZh(l.key), l.zh);
  assert.equal(legendZh('MAD maggie'), legendZh('Mad Maggie'));
  assert.equal(legendZh('Unknown One'), 'Unknown One');
  assert.equal(normalizeKey('30-30'), '3030');
  assert.equal(weaponZh('30-30'), '30-30连发枪');
  assert.equal(weaponPicture('3030'), '/img/weapons/3030.webp');
  assert.equal(weaponPicture('melee'), null);
  assert.equal(pictureAt(['a', 'b'], 1), 'b');
  assert.equal(pictureAt(['a', 'b'], 2), null);
});

test('numbers that are missing or not finite read as "—"', () => {
  const cases = [[12.345, '12.35%', '12.345'], [NaN, '—', '—'], [null, '—', '—'], ['x', '—', '—'], [1234567, '1234567.00%', '1,234,567']];
  for (const [v, pct, grouped] of cases) {
    assert.equal(formatPercent(v), pct, String(v));
    assert.equal(groupDigits(v), grouped, String(v));
  }
});

test('data files are used only when their SHA-256 matches the manifest', async () => {
  const body = '{"ok":true}';
  const files = { 'data/a.json': { sha256: createHash('sha256').update(body).digest('hex') }, 'data/b.json': { sha256: '00' } };
  const fake = (over = {}) => async (url) => {
    const p = url.slice(1);
    if (p === 'data/MANIFEST.json') return new Response(JSON.stringify({ files }));
    if (p in over) return over[p];
    return new Response(body);
  };
  resetManifestForTests();
  assert.deepEqual(await fetchDataFile('data/a.json', fake()), { ok: true });
  await assert.rejects(fetchDataFile('data/b.json', fake()), /data\/b.json 的 SHA-256 与数据清单不符/);
  await assert.rejects(fetchDataFile('data/c.json', fake()), /data\/c.json 不在数据清单内/);
  await assert.rejects(fetchDataFile('data/a.json', fake({ 'data/a.json': new Response('', { status: 404 }) })), /^Error: HTTP 404 data\/a.json$/);
});

test('pick rates: the value 7 to 14 days back, duplicates, the trend split at gaps', () => {
  const dates = Array.from({ length: 20 }, (_, i) => `2026-01-${String(i + 1).padStart(2, '0')}`);
  const series = (name, f) => ({ name, data: dates.map((_, i) => f(i)) });
  const t = pickRateRows([{ name: 'Date', data: dates },
    series('Wraith', (i) => (i === 19 ? 10 : i === 12 || i === 11 ? null : i === 10 ? 5 : 1)),
    series('Loba', (i) => (i >= 14 ? 2 : null)),
    series('Wraith', () => 99)]);
  const byName = Object.fromEntries(t.rows.map((r) => [r.en, r]));
  assert.equal(byName.Wraith.pct, 100); // 9 days back
  assert.equal(byName.Loba.pct, null);
  assert.equal(t.rows.length, 2);
  assert.deepEqual([changeText(100).text, changeText(null).text, changeText(0.2).text, changeText(-3).dir], ['▲ +100.0%', '—', '· +0.2%', 'down']);
  const chart = trendChart(dates, dates.map((_, i) => (i >= 5 && i <= 7 ? null : i)));
  assert.equal(chart.pieces.length, 2);
  const single = trendChart(dates, dates.map((_, i) => (i === 3 ? 4 : null)));
  assert.ok(Number.isFinite(single.dot.x));
});

test('season options and tags; weighted aggregates', () => {
  const b = (code, season, games, extra) => ({ game_count: games, parsed: { season_code: code, season, build_date: `2026_1_${code}` }, ...extra });
  const options = seasonOptions([b(290, 29, 1), b(300, 30, 1), b(291, 29.1, 1), b(290, 29, 1)]);
  assert.deepEqual(options.map((o) => o.label), ['S30', 'S29.1', 'S29']);
  assert.deepEqual(options.map((o) => seasonTag(o.label, options)), ['', '下半', '上半']);
  const w = aggregateWeapons([b(300, 30, 10, { weapons: [{ weapon: '30-30', usage_count: 5, down_share: 10 }, { weapon: 'Melee', usage_count: 1, down_share: null }] }),
    b(300, 30, 30, { weapons: [{ weapon: '3030', usage_count: 5, down_share: 20 }] })]);
  assert.equal(w.games, 40);
  assert.equal(w.rows[0].key, '3030');
  assert.equal(w.rows[0].downShare, 17.5);
  assert.equal(w.rows[1].downShare, null);
  const l = aggregateLegends([b(300, 30, 10, { legends: [{ legend_name: 'Wraith', pick_count: 2, win_rate: 10 }] }),
    b(300, 30, 30, { legends: [{ legend_name: 'Wraith', pick_count: 3, win_rate: 20 }] })]);
  assert.equal(l.rows[0].winRate, 17.5);
  assert.equal(l.rows[0].pickRate, null);
});

test('atlas: wiki links become their text; the choice text', () => {
  assert.equal(stripWikiLinks('a [[Target|text]] b [[Plain]]'), 'a text b Plain');
  assert.equal(choiceText([1, 2]), '2 选 1');
  assert.equal(choiceText([1, 2, 3]), '快照仅收录 3 项 · 待核验');
});

test('map marks: v1 migrates once and is emptied, an unreadable table is kept aside, a full storage keeps it', () => {
  const st = memoryStorage({ 'varo-map-marks-v1': JSON.stringify({ a: [{ x: 50, y: 20 }], b: [{ x: 1, y: 1 }], c: [] }) });
  assert.deepEqual(loadMarks('a', st), [{ t: 'pin', x: 0.5, y: 0.2, c: '#ff5c4a' }]);
  assert.deepEqual(Object.keys(JSON.parse(st.read('varo-map-marks-v2'))), ['a', 'b']);
  assert.deepEqual(JSON.parse(st.read('varo-map-marks-v1')), { c: [] });

  const bad = memoryStorage({ 'varo-map-marks-v2': '{nope' });
  assert.deepEqual(loadMarks('a', bad), []);
  assert.equal(saveMarks('a', [{ t: 'pin', x: 0.1, y: 0.1, c: '#fff' }], bad), true);
  assert.equal(bad.read('varo-map-marks-v2.unreadable-backup'), '{nope');
  assert.equal(JSON.parse(bad.read('varo-map-marks-v2')).a.length, 1);

  const raw = `{${'x'.repeat(100)}`;
  const full = memoryStorage({ 'varo-map-marks-v2': raw }, 150);
  assert.equal(saveMarks('a', [], full), false);
  assert.equal(full.read('varo-map-marks-v2'), raw);
  // Invalid marks in a readable table are not drawn.
  const mixed = memoryStorage({ 'varo-map-marks-v2': JSON.stringify({ a: [{ t: 'pin', x: 0.2, y: 0.2, c: '#fff' }, { t: 'pin', x: 'q' }, null, { t: 'free', pts: [{ x: 0, y: 0 }], c: '#fff' }] }) });
  assert.equal(loadMarks('a', mixed).length, 1);
  assert.deepEqual([parseWidth('x'), parseWidth('0.2'), parseWidth('12'), parseWidth('3.5')], [7, 7, 8, 3.5]);
});

test('map marks: fit and wheel zoom, hit tests, fast erasing', () => {
  assert.equal(fitZoom(1000, 500), 0.5);
  assert.deepEqual(resetView(500, 1000), { zoom: 1, tx: 0, ty: 250 });
  const out = wheelZoom({ zoom: 0.5, tx: 250, ty: 0 }, 1000, 500, 500, 250, false);
  assert.equal(out.zoom, 0.5);
  const zin = wheelZoom({ zoom: 0.5, tx: 250, ty: 0 }, 1000, 500, 500, 250, true);
  assert.equal(zin.zoom, 0.625);
  const s = 1;
  const cases = [
    [{ t: 'pin', x: 0.5, y: 0.5 }, 1024 + 14, 1024, true], [{ t: 'pin', x: 0.5, y: 0.5 }, 1024 + 16, 1024, false],
    [{ t: 'rect', x1: 0.25, y1: 0.25, x2: 0.75, y2: 0.75 }, 1024, 1024, false], [{ t: 'rect', x1: 0.25, y1: 0.25, x2: 0.75, y2: 0.75 }, 512 + 3, 1024, true],
    [{ t: 'ellipse', x1: 0.25, y1: 0.25, x2: 0.75, y2: 0.75 }, 1024, 1024, false], [{ t: 'ellipse', x1: 0.25, y1: 0.25, x2: 0.75, y2: 0.75 }, 1536, 1024, true],
    [{ t: 'text', x: 0.5, y: 0.5, s: '标注', z: 46 }, 1024 + 40, 1024 - 20, true], [{ t: 'text', x: 0.5, y: 0.5, s: '标注', z: 46 }, 1024 + 50, 1024, false],
  ];
  for (const [m, x, y, hit] of cases) assert.equal(hitMark(m, x, y, s), hit, JSON.stringify([m.t, x, y]));
  // A thin vertical stroke crossed by one fast horizontal move is still found by the samples.
  const stroke = { t: 'free', pts: [{ x: 0.5, y: 0.4 }, { x: 0.5, y: 0.6 }], w: 2 };
  assert.ok(eraserSamples(100, 1024, 1900, 1024).some(([x, y]) => hitMark(stroke, x, y, 1)));
});

test('ring practice: counted rounds, thresholds, judging at distance 0', () => {
  const rings = [{ round: 1, cx: 0, cy: 0, r: 800 }, { round: 2, cx: 0, cy: 0, r: 400 }, { round: 3, cx: 0, cy: 0, r: 200 },
    { round: 4, cx: 0, cy: 0, r: 100 }, { round: 5, cx: 10, cy: 10, r: 50 }, { round: 6, cx: 10, cy: 10, r: 0.1 }];
  assert.equal(lastCountedRound(rings), 5);
  assert.equal(thresholdFor(rings, 4), 180);
  assert.equal(thresholdFor(rings, 5), 90);
  assert.equal(thresholdFor([...rings.slice(0, 4), { round: 5, cx: 0, cy: 0, r: 3 }], 5), 180);
  const ex = startExercise({ rounds: rings }, 2);
  assert.deepEqual([ex.target, ex.last, ex.done], [3, 5, false]);
  assert.equal(startExercise({ rounds: rings.slice(0, 2) }, 2).done, true);
  const g = judge(rings, 4, 0, 0);
  assert.deepEqual([g.errorM, g.hit, g.thresholdM], [0, true, 180]);
  assert.equal(judge(rings, 4, 181, 0).hit, false);
});

test('ring practice: seed checks, workspace files, calibrations, picture names', () => {
  const seed = { id: 'x-00000000', mapId: 'olympus', event: 'e', source: 'a long enough source', verifiedAt: '2026-10-16',
    rounds: [{ round: 1, cx: 1, cy: 1, r: 10 }, { round: 2, cx: 1, cy: 1, r: 5 }] };
  assert.deepEqual(seedProblems(seed), []);
  const cases = [
    [{ mapId: 'moon' }, ['未知 mapId：moon']], [{ verifiedAt: '2026-1-1' }, ['verifiedAt 必须是 YYYY-MM-DD']],
    [{ rounds: [seed.rounds[0]] }, ['rounds 至少需要两圈（出题圈 + 终圈）']],
    [{ rounds: [{ round: 7, cx: 1, cy: 1, r: 1 }, seed.rounds[1]] }, ['非法圈：round=7']],
    [{ rounds: [{ round: 1, cx: 1, cy: 1, r: 5 }, { round: 1, cx: 1, cy: 1, r: 4 }] }, ['duplicate round: 1']],
    [{ id: '', source: 'short' }, ['id 缺失', 'source 缺失或过短（必须是可回溯来源）']],
  ];
  for (const [over, expected] of cases) assert.deepEqual(seedProblems({ ...seed, ...over }), expected, JSON.stringify(over));
  const ws = parseWorkspace(JSON.stringify({ schemaVersion: 1, mapId: 'olympus', pxPerMeter: 2, rings: [{ round: 1, cx: 1, cy: 2, r: 3, q: 1 }], extra: 1 }));
  assert.deepEqual(ws, { schemaVersion: 1, mapId: 'olympus', pxPerMeter: 2, rings: [{ round: 1, cx: 1, cy: 2, r: 3 }] });
  assert.throws(() => parseWorkspace('{"schemaVersion":1,"mapId":"olympus","pxPerMeter":NaN,"rings":[]}'), /^Error: 导入失败：/);
  assert.throws(() => parseWorkspace('{"schemaVersion":1,"mapId":"olympus","rings":{}}'), /rings 必须是数组/);
  assert.throws(() => parseWorkspace('{"schemaVersion":1,"mapId":"olympus","rings":[1]}'), /rings 元素必须是对象/);
  assert.deepEqual(readCalibrations(JSON.stringify({ storm_point: { pxPerMeter: 50 }, olympus: { pxPerMeter: 1.5 }, moon: { pxPerMeter: 200 } })),
    { olympus: { mapId: 'olympus', pxPerMeter: 1.5 } });
  assert.deepEqual(readCalibrations('{bad'), {});
  assert.equal(pictureName('storm_point', 'a/b c', new Date('2026-10-16T00:00:00Z')), 'ring-storm_point-abc-2026-10-16.png');
  assert.equal(pictureName('olympus', '', new Date('2026-10-16T00:00:00Z')), 'ring-olympus-unknown-2026-10-16.png');
});

test('packs: level and pass packs, the estimate and its notes', () => {
  assert.deepEqual([1, 20, 500, 501, 600, 1000, 2000, 9999].map(levelPacks), [0, 19, 199, 199, 209, 314, 544, 544]);
  assert.equal(passPacks({ key: 's10', level: 50, premium: false }), 5);
  // Free 13, 21, 28, 37, 46 and premium 3, 7, 17, 35 of the season table: 9.
  assert.equal(passPacks({ key: 's10', level: 50, premium: true }), 9);
  assert.equal(passPacks({ key: 's30b', level: 99, premium: true }), 13);
  assert.equal(passPacks({ key: 's99', level: 50 }), 0);
  const base = { level: 1, bought: 0, pack100: 0, pack20: 0, prime: 0, other: 0, shards: 0, sinceShards: 0, bpSeasons: [] };
  const e = estimate({ ...base, level: 2000, pack100: 1, shards: 1, sinceShards: 120 }, false);
  assert.deepEqual([e.total, e.pity, e.remaining, e.notes], [644, 120, 380, '等级包已达上限（满级共 544 包）']);
  assert.equal(estimate({ ...base, level: 500 }, false).notes, '等级包已达本轮上限（199+115×0）');
  assert.match(estimate({ ...base, level: 600, bought: 400 }, false).notes, /^按估算你已越过保底线/);
  assert.deepEqual([estimate(base, true).pity, estimate(base, true).remaining], [null, null]);
});

test('packs: the undo history keeps 20 steps; the stored state is read leniently and kept aside when unreadable', () => {
  let c = { count: 0, undoArr: [], updatedAt: '' };
  for (let i = 0; i < 25; i += 1) c = counterAdd(c, 1, false);
  assert.equal(c.undoArr.length, 20);
  for (let i = 0; i < 25; i += 1) c = counterUndo(c);
  assert.equal(c.count, 5);
  assert.equal(counterAdd(c, 5, true), c);
  const old = memoryStorage({ varotoolkit_packs_state_v1: JSON.stringify({ mode: 'counter', modeVersion: 1, counter: { count: 7, undoArr: [1, 'x', 2] }, estimator: { level: 5000, bought: -4 } }) });
  const s = readState(old);
  assert.deepEqual([s.mode, s.counter.count, s.counter.undoArr, s.estimator.level, s.estimator.bought], ['estimator', 7, [1, 2], 2000, 0]);
  const broken = memoryStorage({ varotoolkit_packs_state_v1: '{"mode":' });
  assert.equal(readState(broken).mode, 'estimator');
  assert.equal(broken.read('varotoolkit_packs_state_v1.unreadable-backup'), '{"mode":');
  assert.equal(snapshotLevel([{ ts: 1, level: 300 }, { ts: 3, level: 'x' }, { ts: 2, level: 2500 }]), 2000);
  assert.equal(snapshotLevel([{ ts: 1, level: 0 }]), null);
});

test('ring practice maps are labelled from the one map-name table', async () => {
  const { RING_MAPS } = await import('../../web/src/views/datalib/ring.js');
  assert.deepEqual(RING_MAPS.map((m) => m.label), ['世界尽头', '风暴点', '电力区', '奥林匹斯', '残月']);
});
