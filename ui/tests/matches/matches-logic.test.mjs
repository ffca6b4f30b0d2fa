// The match history view's pure parts.
import assert from 'node:assert/strict';
import test from 'node:test';
import { buildPatch, dailyRows, draftOf, duration, filterByTime, summarize } from '../../web/src/views/matches/logic.js';
import { LEGENDS, legendInfo } from '../../web/src/data/reference.js';

const rec = (over = {}) => ({ id: 'a', createdAt: 0, legend: null, placement: 5, kills: 2, assists: null, knockdowns: null, damage: 300,
  survivalSeconds: null, revives: null, respawns: null, reviewNotes: [], editedFields: [], ...over });

test('corrections: digits only, in range, only what differs', () => {
  const cases = [
    [{ kills: '007' }, { kills: 7 }, {}],
    [{ kills: '7.0' }, {}, { kills: '击杀须为 0–99 的整数' }],
    [{ kills: '-1' }, {}, { kills: '击杀须为 0–99 的整数' }],
    [{ placement: '0' }, {}, { placement: '名次须为 1–20 的整数' }],
    [{ damage: '' }, {}, {}],
    [{ kills: '2' }, {}, {}],
    [{ assists: '0' }, { assists: 0 }, {}],
    [{ legend: 'Wraith' }, { legend: 'Wraith' }, {}],
    [{ survivalSeconds: '86401' }, {}, { survivalSeconds: '生存时间（秒）须为 0–86400 的整数' }],
  ];
  for (const [edit, patch, errors] of cases) {
    const r = rec();
    const got = buildPatch({ ...draftOf(r), ...edit }, r);
    assert.deepEqual(got, { patch, errors }, JSON.stringify(edit));
  }
  const read = rec({ legend: 'Ash' });
  assert.deepEqual(buildPatch({ ...draftOf(read), legend: '' }, read).errors,
    { legend: '传奇须从下拉选项中选择，不能用空白清除已识别值' });
});

test('durations', () => {
  for (const [v, want] of [[null, '未读取'], [-1, '待核验'], [1.5, '待核验'], [0, '00:00'], [754, '12:34'], [3600, '1:00:00'], [86399, '23:59:59']])
    assert.equal(duration(v), want, String(v));
});

test('time filter keeps records without a usable time', () => {
  const now = 100 * 86400000;
  const list = [rec({ id: 'old', createdAt: now - 8 * 86400000 }), rec({ id: 'new', createdAt: now - 86400000 }), rec({ id: 'x', createdAt: undefined })];
  assert.deepEqual(filterByTime(list, '7d', now).map((r) => r.id), ['new', 'x']);
  assert.deepEqual(filterByTime(list, 'all', now).map((r) => r.id), ['old', 'new', 'x']);
});

test('summary means only over values that were read', () => {
  const s = summarize([rec({ placement: 1, damage: null }), rec({ placement: null, damage: 600 }), rec({ placement: 3, damage: 300 })]);
  assert.equal(s.count, 3);
  assert.equal(s.placements, 2);
  assert.equal(s.meanPlacement, 2);
  assert.equal(s.winRate, 50);
  assert.equal(s.meanDamage, 450);
  assert.equal(s.best, 1);
  assert.equal(summarize([]).meanDamage, null);
});

test('daily rows: one day shows none; unknown days last; bars against the best day', () => {
  const day = (d, h) => new Date(2026, 0, d, h).getTime();
  assert.deepEqual(dailyRows([rec({ createdAt: day(3, 1) }), rec({ createdAt: day(3, 9) })]), []);
  const rows = dailyRows([rec({ createdAt: day(3, 1), damage: 100 }), rec({ createdAt: day(4, 1), damage: 1000 }),
    rec({ createdAt: NaN, damage: null }), rec({ createdAt: day(2, 1), damage: 1 })]);
  assert.deepEqual(rows.map((r) => r.label), ['01-04', '01-03', '01-02', '时间待核验']);
  assert.deepEqual(rows.map((r) => r.bar), [100, 10, 4, 0]);
});

test('legends table: 28 names in order, unknown names read as themselves', () => {
  assert.equal(LEGENDS.length, 28);
  assert.equal(LEGENDS[0].key, 'Bloodhound');
  assert.deepEqual(legendInfo('Mad Maggie'), { zh: '疯玛吉', role: '突击', icon: '/legends/mad-maggie.webp' });
  assert.deepEqual(legendInfo('Nobody'), { zh: 'Nobody', role: '', icon: null });
});
