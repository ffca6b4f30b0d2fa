// Tests of the stream view's own rules: pasted links, stored entries, merging results, card texts,
// ordering and the preview address, under Node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';
import {
  ageText, canPreview, cardTitle, checkQueries, cleanEntries, mergeStatuses, orderRooms, parseRoomLink, previewUrl,
  resolveRoomId, safeImage, shareText, statusTexts, viewerText,
} from '../../web/src/views/streams/logic.js';

test('pasted links: share texts, sections, short links and other platforms', () => {
  const shared = parseRoomLink('快来看！https://live.bilibili.com/123456，冲冲冲.');
  assert.deepEqual({ ...shared }, { ok: true, platform: 'bilibili', roomId: '123456', url: 'https://live.bilibili.com/123456', host: 'live.bilibili.com' });
  assert.equal(parseRoomLink('https://www.douyu.com/9999.').roomId, '9999');
  assert.equal(parseRoomLink('live.douyin.com/follow/live/7788').roomId, '7788');
  assert.match(parseRoomLink('https://live.bilibili.com/video/1').error, /^video 不是B站直播的房间号/);
  assert.match(parseRoomLink('https://v.douyin.com/abc/').error, /短链/);
  assert.equal(parseRoomLink('https://example.org/1').error, '暂不支持 example.org，目前支持 B站 / 抖音 / 虎牙 / 斗鱼 / Twitch');
  assert.equal(parseRoomLink('  ').error, '请输入直播间链接');
  assert.equal(parseRoomLink('看这个 没链接').error, '分享内容里没找到直播间链接，请只粘贴直播间地址');
  assert.equal(resolveRoomId('douyu', '/123/?from=x'), '123');
  assert.equal(resolveRoomId('douyu', 'https://live.bilibili.com/5'), null);
  assert.equal(resolveRoomId('twitch', 'https://www.twitch.tv/some_one'), 'some_one');
});

test('stored entries: older names load, bad ones and duplicates go, foreign links become canonical', () => {
  const list = cleanEntries([
    { platform: 'douyu', room_id: '12', added_at: 5, url: 'https://evil.example/12' },
    { platform: 'DOUYU', roomId: '13' },
    { platform: 'douyu', roomId: '12' },
    { platform: 'huya', roomId: 'a b' },
    { platform: 'bilibili', roomId: '7', pinned: 'yes' },
  ]);
  assert.equal(list.length, 2);
  assert.equal(list[0].url, 'https://www.douyu.com/12');
  assert.equal(list[0].addedAt, 5);
  assert.equal(list[1].pinned, false);
});

test('results merge by check time; unknown rooms are ignored', () => {
  const keys = new Set(['douyu:1']);
  const a = mergeStatuses({}, [{ key: 'douyu:1', state: 'live', checkedAt: 10 }, { key: 'x:2', state: 'live', checkedAt: 1 }], keys);
  assert.deepEqual(Object.keys(a.statuses), ['douyu:1']);
  const older = mergeStatuses(a.statuses, [{ key: 'douyu:1', state: 'offline', checkedAt: 9 }], keys);
  assert.equal(older.changed, false);
  assert.equal(older.statuses['douyu:1'].state, 'live');
  const cover = mergeStatuses({}, [{ key: 'douyu:1', state: 'live', checkedAt: 1, cover: 'http://x/c.jpg' }], keys);
  assert.equal(cover.statuses['douyu:1'].cover, undefined);
});

test('card texts, viewer figures, ages, images and ordering', () => {
  const e = { platform: 'bilibili', roomId: '5', note: '', url: 'https://live.bilibili.com/5', pinned: false, order: 1, addedAt: 1 };
  const now = 1_000_000_000;
  assert.equal(statusTexts(e, null, now).label, '未检测');
  const stale = statusTexts(e, { state: 'live', checkedAt: now - 360000 }, now);
  assert.deepEqual([stale.label, stale.stale, stale.detail], ['直播中', true, '6 分钟前更新']);
  assert.equal(statusTexts(e, { state: 'unknown', checkedAt: now, reason: 'B站风控拦截，本次不给结论' }, now).detail,
    'B站风控拦截，本次不给结论（刚刚更新）');
  assert.deepEqual([viewerText(12345), viewerText(999), viewerText(1500), viewerText(-1)], ['1.2万', '999', '1.5千', '']);
  assert.equal(ageText(0, now), '尚无结果');
  assert.equal(cardTitle(e, null), 'B站直播 · 5');
  assert.equal(safeImage('http://i0.hdslb.com/a.jpg'), 'https://i0.hdslb.com/a.jpg');
  assert.equal(safeImage('https://evil.example/a.jpg'), null);
  const rooms = [
    { ...e, roomId: '1', order: 1 }, { ...e, roomId: '2', order: 2 }, { ...e, roomId: '3', order: 3, pinned: true },
  ];
  const st = { 'bilibili:2': { state: 'live' }, 'bilibili:1': { state: 'offline' } };
  assert.deepEqual(orderRooms(rooms, st, 'status').map((r) => r.roomId), ['3', '2', '1']);
  assert.deepEqual(orderRooms(rooms, st, 'manual').map((r) => r.roomId), ['3', '1', '2']);
  const many = Array.from({ length: 61 }, (_, i) => ({ platform: 'douyu', roomId: String(i) }));
  assert.equal(checkQueries(many).queries.length, 60);
  assert.equal(checkQueries(many).total, 61);
  assert.equal(shareText(e, { state: 'live', anchor: 'A', title: 'T', viewers: 12 }), 'A 正在直播：T\n12 人在看 · B站直播\nhttps://live.bilibili.com/5');
});

test('preview: live Bilibili, Douyu and Douyin rooms only, through the scheme or the test server route', () => {
  assert.equal(canPreview({ platform: 'huya' }, { state: 'live' }), false);
  assert.equal(canPreview({ platform: 'douyu' }, { state: 'offline' }), false);
  assert.equal(canPreview({ platform: 'douyin' }, { state: 'live' }), true);
  assert.equal(previewUrl('douyu', '1', { protocol: 'varo:', origin: 'null' }), 'streampreview://localhost/douyu/1/playlist.m3u8');
  assert.equal(previewUrl('douyu', '1', { protocol: 'http:', origin: 'http://127.0.0.1:9' }), 'http://127.0.0.1:9/streampreview/douyu/1/playlist.m3u8');
});

test('live sessions: observed then reported start, ended by an offline result, labels', async () => {
  const { updateSession, sessionLabel, cleanSessions } = await import('../../web/src/views/streams/logic.js');
  const day = new Date(2026, 11, 18, 20, 0).getTime();
  let s = updateSession({}, 'k', { state: 'live', checkedAt: day });
  assert.deepEqual(s.k, { startedAt: day, startSource: 'observed', lastLiveSeenAt: day, endedAt: null });
  assert.equal(sessionLabel(s.k, { state: 'live' }, day), '已观测在播（自 今天 20:00）');
  const reported = day - 3600000;
  s = updateSession(s, 'k', { state: 'live', checkedAt: day + 60000, startedAt: reported });
  assert.equal(s.k.startSource, 'platform');
  assert.equal(sessionLabel(s.k, { state: 'live' }, day), '开播于 今天 19:00');
  assert.equal(sessionLabel(s.k, { state: 'unknown' }, day), '');
  s = updateSession(s, 'k', { state: 'unknown', checkedAt: day + 120000 });
  assert.equal(s.k.endedAt, null);
  s = updateSession(s, 'k', { state: 'offline', checkedAt: day + 180000 });
  assert.equal(s.k.endedAt, day + 60000);
  assert.equal(sessionLabel(s.k, { state: 'offline' }, day + 86400000), '上次 昨天 19:00 开播 · 约 昨天 20:01 下播');
  assert.deepEqual(cleanSessions({ k: { startedAt: 5, lastLiveSeenAt: 1, endedAt: 4 }, x: { startedAt: 1, lastLiveSeenAt: 1 } }, new Set(['k'])), {});
  assert.equal(cleanSessions({ k: { startedAt: 5, lastLiveSeenAt: 1, endedAt: null } }, new Set(['k'])).k.lastLiveSeenAt, 5);
});

test('tags: cleaned lists, typed tags against the library, most used first', async () => {
  const { addTypedTag, cleanTagList, cleanTags, usedTags } = await import('../../web/src/views/streams/logic.js');
  assert.deepEqual(cleanTagList(['ABC', 'abc', ' 一二三四五六七八九十壹贰叁 ', '', 5, 'a', 'b', 'c', 'd', 'e']),
    ['ABC', '一二三四五六七八九十壹贰', 'a', 'b', 'c', 'd']);
  assert.deepEqual(cleanTags({ 'douyu:1': ['x'], 'nope:1': ['x'], 'url:http://a': ['x'], 'url:https://a': ['y'], 'huya:2': [] }),
    { 'douyu:1': ['x'], 'url:https://a': ['y'] });
  let s = addTypedTag(' 新人 ', { chosen: [], library: [], created: [] });
  assert.deepEqual([s.chosen, s.created], [['新人'], ['新人']]);
  assert.equal(addTypedTag('新人', { chosen: ['新人'], library: [], created: [] }).message, '标签「新人」已经加过了');
  assert.equal(addTypedTag('g', { chosen: ['a', 'b', 'c', 'd', 'e', 'f'], library: [], created: [] }).message, '最多 6 个标签');
  s = addTypedTag('fps', { chosen: [], library: ['FPS'], created: [] });
  assert.deepEqual(s.chosen, ['FPS']);
  const full = Array.from({ length: 32 }, (_, i) => `t${i}`);
  s = addTypedTag('new', { chosen: [], library: full, created: [] });
  assert.deepEqual([s.chosen, s.created], [['new'], []]);
  assert.match(s.message, /^标签库已满（32 个）/);
  const entries = [{ platform: 'douyu', roomId: '1' }, { platform: 'douyu', roomId: '2' }];
  assert.deepEqual(usedTags(entries, { 'douyu:1': ['a', 'B'], 'douyu:2': ['b'] }), [{ tag: 'B', count: 2 }, { tag: 'a', count: 1 }]);
});

test('pro roster: every room has a distinct key, a valid id or an https link, and one check fits a batch', async () => {
  const { proRooms, proQueries, resolveRoomId: resolve } = await import('../../web/src/views/streams/logic.js');
  const { PRO_BROADCAST, PRO_CONTENDERS, PRO_TEAMS } = await import('../../web/src/views/streams/roster.js');
  const rooms = proRooms([...PRO_TEAMS, ...PRO_CONTENDERS]);
  assert.equal(new Set(rooms.map((r) => r.key.toLowerCase())).size, rooms.length);
  for (const { room, url } of rooms) {
    if (room.url) assert.match(room.url, /^https:\/\//);
    else assert.equal(resolve(room.platform, room.roomId), room.roomId, `${room.platform}:${room.roomId}`);
    assert.match(url, /^https:\/\//);
  }
  assert.match(PRO_BROADCAST.url, /^https:\/\//);
  for (const team of PRO_TEAMS) assert.ok(['A', 'B'].includes(team.group), team.name);
  for (const team of PRO_CONTENDERS) assert.ok(team.stage && !team.group, team.name);
  const ids = [...PRO_TEAMS, ...PRO_CONTENDERS].flatMap((team) => team.players.map((p) => p.id));
  assert.equal(new Set(ids).size, ids.length);
  assert.ok(proQueries(rooms, new Set()).length <= 60);
});

test('pro rooms: queries skip outside links and saved rooms; texts, tag chips, filter and check age', async () => {
  const { filterProTeams, lastCheckText, proQueries, proRooms, proStateText, proSubtitle, proTagChips } =
    await import('../../web/src/views/streams/logic.js');
  const teams = [
    { name: 'A1', cn: '甲', group: 'A', region: 'X', players: [
      { id: 'p1', name: 'P1', realName: '张三', role: '指挥', rooms: [{ platform: 'bilibili', roomId: '11' }, { platform: 'huya', roomId: 'Ab' }] },
      { id: 'p2', name: 'P2', region: '韩国', rooms: [{ url: 'https://example.org/p2', label: '', note: '' }] },
    ] },
    { name: 'B1', cn: '乙', group: 'B', region: 'Y', players: [{ id: 'p3', name: 'P3', rooms: [{ platform: 'douyu', roomId: '33' }] }] },
  ];
  const rooms = proRooms(teams);
  assert.deepEqual(rooms.map((r) => r.key), ['bilibili:11', 'huya:Ab', 'url:https://example.org/p2', 'douyu:33']);
  // A saved room is asked for in the saved batch, whatever the case of its id.
  assert.deepEqual(proQueries(rooms, new Set(['huya:ab'])), [{ platform: 'bilibili', roomId: '11' }, { platform: 'douyu', roomId: '33' }]);
  assert.deepEqual([proSubtitle(teams[0].players[0]), proSubtitle(teams[0].players[1]), proSubtitle(teams[1].players[0])],
    ['张三 · 指挥', '韩国', 'p3']);
  assert.deepEqual(['live', 'offline', 'unknown'].map((state) => proStateText(rooms[0].room, { state }).label), ['直播中', '未开播', '状态未知']);
  assert.equal(proStateText(rooms[0].room, { state: 'live', replay: true }).label, '轮播中');
  assert.equal(proStateText(rooms[0].room, undefined).label, '未检测');
  assert.equal(proStateText(rooms[2].room, { state: 'live' }).label, '外链入口');
  assert.equal(proStateText({ url: 'https://x', label: 'YouTube' }, undefined).label, 'YouTube');
  // Two rooms of one player count once; "ace" and "ACE" are one tag.
  const tags = { 'bilibili:11': ['ACE'], 'huya:Ab': ['ace', '老将'], 'douyu:33': ['老将'], 'douyu:99': ['老将'] };
  assert.deepEqual(proTagChips(rooms, tags), [{ tag: '老将', count: 2 }, { tag: 'ACE', count: 1 }]);
  const shown = filterProTeams(teams, tags, 'ace');
  assert.deepEqual(shown.map((t) => [t.team.name, t.rooms.map((r) => r.key)]), [['A1', ['bilibili:11', 'huya:Ab']]]);
  assert.equal(filterProTeams(teams, tags, '').length, 2);
  const now = 10_000_000;
  const st = { 'bilibili:11': { checkedAt: now - 30000 }, 'douyu:33': { checkedAt: now - 7200000 }, 'mine:1': { checkedAt: now } };
  assert.equal(lastCheckText(st, ['bilibili:11', 'douyu:33'], now), '刚刚检测');
  assert.equal(lastCheckText(st, ['douyu:33'], now), '2 小时前检测');
  assert.equal(lastCheckText({ 'douyu:33': { checkedAt: now - 300000 } }, ['douyu:33'], now), '5 分钟前检测');
  assert.equal(lastCheckText(st, ['huya:Ab'], now), '');
});

test('room tags set in a dialog: created tags join the library while it has room, an empty list removes the key', async () => {
  const { setRoomTags, toggleChosenTag } = await import('../../web/src/views/streams/logic.js');
  let r = setRoomTags({ 'douyu:1': ['a'] }, ['a'], 'url:https://x/p', ['新', 'A'], ['新']);
  assert.deepEqual(r, { tags: { 'douyu:1': ['a'], 'url:https://x/p': ['新', 'A'] }, library: ['a', '新'] });
  r = setRoomTags(r.tags, r.library, 'douyu:1', [], []);
  assert.deepEqual(Object.keys(r.tags), ['url:https://x/p']);
  const full = Array.from({ length: 32 }, (_, i) => `t${i}`);
  assert.equal(setRoomTags({}, full, 'douyu:1', ['x'], ['x']).library.length, 32);
  assert.deepEqual(toggleChosenTag(['FPS'], 'fps'), { chosen: [], message: '' });
  assert.equal(toggleChosenTag(['a', 'b', 'c', 'd', 'e', 'f'], 'g').message, '最多 6 个标签');
});

test('results for pro rooms are kept but start no live session and are not stored; strangers are dropped', async () => {
  const { mergeResults, pruneStatuses } = await import('../../web/src/views/streams/logic.js');
  const saved = new Set(['douyu:1']);
  const pro = new Set(['bilibili:9']);
  const at = 1_000_000;
  const r = mergeResults({}, {}, [
    { key: 'douyu:1', state: 'live', checkedAt: at }, { key: 'bilibili:9', state: 'live', checkedAt: at },
    { key: 'twitch:x', state: 'live', checkedAt: at }, { key: '', state: 'live', checkedAt: at },
  ], saved, pro);
  assert.deepEqual(Object.keys(r.statuses).sort(), ['bilibili:9', 'douyu:1']);
  assert.deepEqual(Object.keys(r.sessions), ['douyu:1']);
  assert.deepEqual(Object.keys(pruneStatuses(r.statuses, saved, at)), ['douyu:1']);
  // The batch reply that comes after its own event changes nothing.
  const late = mergeResults(r.statuses, r.sessions, [{ key: 'bilibili:9', state: 'offline', checkedAt: at }], saved, pro);
  assert.equal(late.changed, false);
  assert.equal(late.statuses, r.statuses);
});
