// Tests of the esports view's own rules: usable payloads, the clock rules, the default selection
// and the request fields, under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  builtinCalendar, defaultEvent, defaultRegion, defaultSlot, eventStatus, poiSummary, reorderRegions, requestFor, slotState,
  slotsFor, standings, timelineDone, usablePayload, applyPayload,
} from '../../web/src/views/algs/logic.js';

const at = (iso) => Date.parse(iso);

test('usable payloads and region order', () => {
  assert.equal(usablePayload(builtinCalendar()), true);
  assert.equal(usablePayload({ timeline: [], events: [{ key: 'a' }] }), false);
  assert.equal(usablePayload({ timeline: [{ date: 1 }], events: [{ key: 'a' }] }), false);
  assert.equal(usablePayload(null), false);
  assert.deepEqual(reorderRegions(['NA', 'Global', 'EMEA', 'APAC_S']), ['APAC_S', 'EMEA', 'NA', 'Global']);
});

test('slot states: an override, a slot without end lives three hours', () => {
  const s = { startsAt: '2026-03-01T10:00:00+08:00' };
  assert.equal(slotState(s, at('2026-03-01T01:59:00Z')), 'scheduled');
  assert.equal(slotState(s, at('2026-03-01T04:59:00Z')), 'live');
  assert.equal(slotState(s, at('2026-03-01T05:00:00Z')), 'completed');
  assert.equal(slotState({ ...s, stateOverride: 'postponed' }, at('2026-03-01T03:00:00Z')), 'postponed');
  assert.equal(slotState({}, at('2026-03-01T03:00:00Z')), 'scheduled');
});

test('the built-in calendar: S2 playoffs is live inside its window, and its first group day is chosen', () => {
  const now = at('2026-10-29T03:00:00Z');
  const { events } = applyPayload(builtinCalendar(), now);
  const ev = defaultEvent(events, now);
  assert.equal(ev.key, 'po-s2');
  assert.equal(ev.status, 'live');
  assert.equal(defaultSlot(slotsFor(ev, 'Global'), now).id, 'po-s2-d1');
  assert.equal(events.find((e) => e.key === 'pl-s1').status, 'done');
  assert.equal(events.find((e) => e.key === 'champs').status, 'soon');
});

test('a region whose final ended 17 h ago is still the default, at 19 h it is not', () => {
  const ev = builtinCalendar().events.find((e) => e.key === 'pl-s2');
  ev.regions = reorderRegions(ev.regions);
  // The APAC_S final is a day before the others (12:00-15:00 at +08:00 on 09-12, 07:00 UTC end).
  const end = Date.parse('2026-09-12T15:00:00+08:00');
  assert.equal(defaultRegion(ev, end + 17 * 3600000), 'APAC_S');
  assert.notEqual(defaultRegion(ev, end + 19 * 3600000), 'APAC_S');
});

test('event status, timeline done and request fields', () => {
  const ev = { key: 'x', date: '2027-11', datePrecision: 'month' };
  assert.equal(eventStatus(ev, at('2027-10-15T00:00:00Z')), 'soon');
  assert.equal(eventStatus(ev, at('2027-11-20T00:00:00Z')), 'live');
  assert.equal(timelineDone({ date: '2027-11', datePrecision: 'month' }, at('2027-11-30T00:00:00Z')), false);
  assert.equal(timelineDone({ date: '2027-11', datePrecision: 'month' }, at('2027-12-02T00:00:00Z')), true);
  const po = builtinCalendar().events.find((e) => e.key === 'po-s2');
  const day1 = po.globalSchedule[0];
  assert.deepEqual(requestFor(po, 'Global', day1, 'CvD'),
    { key: 'po-s2|Y6-Split2|ALGS Playoffs|Global|Day1|CvD', split: 'Y6-Split2', league: 'ALGS Playoffs', region: 'Global', stage: 'Day1', day: 'CvD' });
  const pl = builtinCalendar().events.find((e) => e.key === 'pl-s1');
  assert.equal(requestFor(pl, 'NA', slotsFor(pl, 'NA')[0]).key, 'pl-s1|Y6-Split1|Pro League|NA|Day1|Finals');
});

test('standings and the landing-spot summary', () => {
  const m = { series: 2, teams: [{ name: 'B', games: [{ p: 2, k: 3 }, { p: 1, k: 0 }] }, { name: 'A', games: [{ p: 1, k: 5 }, { p: 30, k: 1 }] }] };
  assert.deepEqual(standings(m).map((r) => [r.name, r.points, r.wins]), [['A', 18, 1], ['B', 24, 1]].reverse());
  assert.deepEqual(standings(m, 1).map((r) => r.name), ['A', 'B']);
  assert.equal(poiSummary({ label: 'A vs B', maps: [{ map: 'a' }, { map: 'b', mapZh: '乙' }, { map: 'c' }] }), 'A vs B · a 等 3 张图');
  assert.equal(poiSummary(null), null);
});

test('team squares: the colour by the name hash, two capitals', async () => {
  const { teamColour, teamInitials, TEAM_PALETTE } = await import('../../web/src/views/algs/logic.js');
  // "ab": (97 × 31 + 98) = 3105, 3105 mod 10 = 5.
  assert.equal(teamColour('ab'), TEAM_PALETTE[5]);
  assert.equal(teamInitials('alliance team'), 'AL');
});
