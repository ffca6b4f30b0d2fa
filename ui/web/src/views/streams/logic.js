// The stream view's own logic: the platform table, pasted room links, room keys, merging status
// results, the card texts, ordering, and the local preview address.

export const MAX_ROOMS = 60;
export const STALE_MS = 300000;
export const STATUS_KEEP_MS = 86400000;

export const PLATFORMS = [
  { id: 'bilibili', label: 'B站直播', idLabel: '房间号', pattern: /^\d{1,12}$/, hosts: ['live.bilibili.com', 'bilibili.com'],
    roomHost: 'live.bilibili.com', sections: ['bangumi', 'blackroom', 'activity', 'h5', 'm', 'topic', 'video', 'opus'] },
  { id: 'douyin', label: '抖音直播', idLabel: '直播间号', pattern: /^\d{1,20}$/, hosts: ['live.douyin.com', 'douyin.com'],
    roomHost: 'live.douyin.com', sections: ['category', 'district', 'search', 'ranking', 'activity', 'user', 'video', 'jingxuan'] },
  { id: 'huya', label: '虎牙直播', idLabel: '房间号或房间名', pattern: /^[A-Za-z0-9_-]{1,32}$/,
    hosts: ['huya.com', 'www.huya.com', 'm.huya.com'], roomHost: 'www.huya.com',
    sections: ['g', 'search', 'all', 'api', 'cache.php', 'config', 'down', 'recruit', 'static', 'v'] },
  { id: 'douyu', label: '斗鱼直播', idLabel: '房间号', pattern: /^\d{1,12}$/, hosts: ['douyu.com', 'www.douyu.com', 'm.douyu.com'],
    roomHost: 'www.douyu.com',
    sections: ['g', 'category', 'yuba', 'search', 'v', 'betard', 'luckydraw', 'active', 'passport', 'club', 'topic', 'api'] },
  { id: 'twitch', label: 'Twitch', idLabel: '频道名', pattern: /^[A-Za-z0-9_]{1,30}$/,
    hosts: ['twitch.tv', 'www.twitch.tv', 'm.twitch.tv'], roomHost: 'www.twitch.tv',
    sections: ['directory', 'videos', 'jobs', 'p', 'settings', 'downloads', 'intl', 'tokens', 'connect', 'brand', 'about',
      'blog', 'press', 'secure', 'inventory', 'subscriptions', 'wallet', 'prime', 'turbo', 'community', 'clip', 'clips',
      'folder', 'friends', 'following', 'login', 'register', 'user', 'c', 's', 'event', 'pub', 'team'] },
];
export const platformOf = (id) => PLATFORMS.find((p) => p.id === id) || null;
export const PREVIEW_PLATFORMS = ['bilibili', 'douyu', 'douyin'];

// Image hosts whose pictures a card may show (the platforms' image CDNs).
export const IMAGE_HOSTS = ['hdslb.com', 'douyinpic.com', 'msstatic.com', 'douyucdn.cn', 'jtvnw.net'];

export const roomKey = (platform, roomId) => `${platform}:${roomId}`;
export const canonicalUrl = (platform, roomId) => `https://${platformOf(platform).roomHost}/${encodeURIComponent(roomId)}`;

function hostMatches(p, host) {
  return p.hosts.some((h) => host === h || host.endsWith('.' + h));
}

// Room id resolution: the text itself, the text before "?" or "#", or a link of the same platform.
export function resolveRoomId(platform, text) {
  const p = platformOf(platform);
  if (!p) return null;
  const t = String(text ?? '').trim().replace(/^\/+|\/+$/g, '');
  if (!t) return null;
  if (p.pattern.test(t)) return t;
  const cut = t.split(/[?#]/)[0].replace(/\/+$/, '');
  if (p.pattern.test(cut)) return cut;
  if (/^[a-z]+:\/\//i.test(t) || /^[\w-]+(\.[\w-]+)+\//.test(t)) {
    const link = parseRoomLink(t);
    if (link.ok && link.platform === platform) return link.roomId;
  }
  return null;
}

function parseOneLink(text) {
  let t = text;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) t = 'https://' + t;
  let url;
  try { url = new URL(t); } catch { return { ok: false, error: '链接格式无法解析，请检查是否完整' }; }
  const host = url.hostname.toLowerCase();
  const p = PLATFORMS.find((x) => hostMatches(x, host));
  if (!p) return { ok: false, error: `暂不支持 ${host || '该链接'}，目前支持 B站 / 抖音 / 虎牙 / 斗鱼 / Twitch` };
  if (p.id === 'douyin' && (host.startsWith('v.') || host.startsWith('iesdouyin'))) {
    return { ok: false, error: '这是抖音的分享短链：请先在浏览器打开它，再复制地址栏里 live.douyin.com 开头的直播间链接' };
  }
  const segments = url.pathname.split('/').filter(Boolean).map((s) => { try { return decodeURIComponent(s); } catch { return s; } });
  let id = null;
  if (p.id === 'douyin' && segments[0] === 'follow' && segments[1] === 'live' && segments[2]) id = segments[2];
  else id = segments[0] ?? null;
  if (!id) return { ok: false, error: `链接里没有${p.idLabel}，请粘贴具体直播间地址` };
  if (p.sections.includes(id)) return { ok: false, error: `${id} 不是${p.label}的${p.idLabel}，请粘贴单个主播的直播间地址` };
  if (!p.pattern.test(id)) return { ok: false, error: `${p.label}的${p.idLabel}格式不正确（示例见下方说明）` };
  return { ok: true, platform: p.id, roomId: id, url: canonicalUrl(p.id, id), host };
}

// A pasted text (a link, or a share text with a link in it) as a room.
export function parseRoomLink(input) {
  const text = String(input ?? '').trim();
  if (!text) return { ok: false, error: '请输入直播间链接' };
  const m = text.match(/https?:\/\/[A-Za-z0-9\-._~:/?#&=%+]+/);
  if (m) return parseOneLink(m[0].replace(/[,.;:!?)\]]+$/, ''));
  if (/\s/.test(text)) {
    const w = text.split(/\s+/).find((x) => /^[\w-]+(\.[\w-]+)+\//.test(x));
    if (!w) return { ok: false, error: '分享内容里没找到直播间链接，请只粘贴直播间地址' };
    return parseOneLink(w);
  }
  return parseOneLink(text);
}

// Stored entries as the view keeps them; unusable ones and duplicates dropped.
export function cleanEntries(list) {
  const out = [];
  const seen = new Set();
  for (const e of Array.isArray(list) ? list : []) {
    if (!e || typeof e !== 'object' || !platformOf(e.platform)) continue;
    const roomId = resolveRoomId(e.platform, e.roomId ?? e.room_id);
    if (!roomId) continue;
    const key = roomKey(e.platform, roomId).toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    let url = canonicalUrl(e.platform, roomId);
    try {
      const u = new URL(String(e.url));
      if (u.protocol === 'https:' && hostMatches(platformOf(e.platform), u.hostname.toLowerCase())) url = u.href;
    } catch { /* the canonical link */ }
    out.push({
      id: typeof e.id === 'string' && e.id ? e.id : roomKey(e.platform, roomId), platform: e.platform, roomId, url,
      note: typeof e.note === 'string' ? e.note.trim() : '', addedAt: Number(e.addedAt ?? e.added_at) || 0,
      pinned: e.pinned === true, order: Number.isFinite(e.order) ? e.order : Number.MAX_SAFE_INTEGER,
    });
  }
  return out.slice(0, MAX_ROOMS);
}

const httpsOnly = (v) => (typeof v === 'string' && v.startsWith('https://') ? v : undefined);

export function cleanStatus(s) {
  if (!s || typeof s !== 'object' || !['live', 'offline', 'unknown'].includes(s.state)) return null;
  const checkedAt = Number(s.checkedAt ?? s.checked_at);
  if (!Number.isFinite(checkedAt)) return null;
  const out = { key: String(s.key ?? ''), state: s.state, checkedAt };
  for (const k of ['title', 'anchor', 'reason']) if (typeof s[k] === 'string') out[k] = s[k];
  const avatar = httpsOnly(s.avatar); if (avatar) out.avatar = avatar;
  const cover = httpsOnly(s.cover); if (cover) out.cover = cover;
  if (Number.isFinite(s.viewers) && s.viewers >= 0) out.viewers = s.viewers;
  if (s.replay === true) out.replay = true;
  if (Number.isFinite(s.startedAt) && s.startedAt > 0) out.startedAt = s.startedAt;
  if (s.fromCache === true) out.fromCache = true;
  return out;
}

// Results from a reply or an event: a kept status is replaced only by a newer one.
export function mergeStatuses(kept, results, knownKeys) {
  const next = { ...kept };
  let changed = false;
  for (const r of results) {
    const s = cleanStatus(r);
    if (!s || !s.key || !knownKeys.has(s.key)) continue;
    const old = next[s.key];
    if (old && old.checkedAt >= s.checkedAt) continue;
    next[s.key] = s;
    changed = true;
  }
  return { statuses: next, changed };
}

// A reply or an event merged into the kept statuses and, for saved rooms only, their live sessions.
export function mergeResults(kept, sessions, results, savedKeys, proKeys) {
  const { statuses, changed } = mergeStatuses(kept, results, new Set([...savedKeys, ...proKeys]));
  if (!changed) return { statuses: kept, sessions, changed };
  let next = sessions;
  for (const [k, status] of Object.entries(statuses)) {
    if (status !== kept[k] && savedKeys.has(k)) next = updateSession(next, k, status);
  }
  return { statuses, sessions: next, changed };
}

export function pruneStatuses(statuses, keys, now) {
  const out = {};
  for (const [k, s] of Object.entries(statuses || {})) {
    const c = cleanStatus(s);
    if (c && keys.has(k) && now - c.checkedAt <= STATUS_KEEP_MS) out[k] = { ...c, key: k };
  }
  return out;
}

// ---- live sessions: when a streamer went live, as reported or first observed ----

export function cleanSessions(sessions, keys) {
  const out = {};
  for (const [k, v] of Object.entries(sessions && typeof sessions === 'object' ? sessions : {})) {
    if (!keys.has(k) || !v || typeof v !== 'object') continue;
    const startedAt = Number(v.startedAt);
    const seen = Number(v.lastLiveSeenAt);
    if (!(startedAt > 0) || !(seen > 0)) continue;
    if (v.endedAt !== null && v.endedAt !== undefined && !(Number(v.endedAt) >= startedAt)) continue;
    out[k] = {
      startedAt, startSource: v.startSource === 'platform' ? 'platform' : 'observed', lastLiveSeenAt: Math.max(seen, startedAt),
      endedAt: v.endedAt == null ? null : Number(v.endedAt),
    };
  }
  return out;
}

// The sessions after a room's kept status became `status`.
export function updateSession(sessions, key, status) {
  const at = Number(status?.checkedAt);
  if (!(at > 0)) return sessions;
  const open = sessions[key] && sessions[key].endedAt === null ? sessions[key] : null;
  const reported = Number.isFinite(status.startedAt) && status.startedAt > 0 ? status.startedAt : null;
  if (status.state === 'live') {
    if (open) {
      const next = { ...open, lastLiveSeenAt: Math.max(open.lastLiveSeenAt, at) };
      if (open.startSource === 'observed' && reported) Object.assign(next, { startedAt: reported, startSource: 'platform' });
      return { ...sessions, [key]: next };
    }
    return { ...sessions, [key]: { startedAt: reported ?? at, startSource: reported ? 'platform' : 'observed', lastLiveSeenAt: at, endedAt: null } };
  }
  if (status.state === 'offline' && open) {
    return { ...sessions, [key]: { ...open, endedAt: Math.max(open.lastLiveSeenAt, open.startedAt) } };
  }
  return sessions;
}

const two = (n) => String(n).padStart(2, '0');
export function sessionTime(ms, now) {
  const d = new Date(ms);
  const n = new Date(now);
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const back = Math.round((day(n) - day(d)) / 86400000);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (back === 0) return `今天 ${hm}`;
  if (back === 1) return `昨天 ${hm}`;
  if ((back >= 2 && back <= 6) || d.getFullYear() === n.getFullYear()) return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
}

export function sessionLabel(session, status, now) {
  if (!session) return '';
  const start = sessionTime(session.startedAt, now);
  if (session.endedAt === null) {
    if (status?.state !== 'live') return '';
    return session.startSource === 'platform' ? `开播于 ${start}` : `已观测在播（自 ${start}）`;
  }
  const shownStart = session.startSource === 'platform' ? start : `约 ${start}`;
  return session.endedAt ? `上次 ${shownStart} 开播 · 约 ${sessionTime(session.endedAt, now)} 下播` : `上次 ${shownStart} 开播`;
}

export function ageText(checkedAt, now) {
  if (!Number.isFinite(checkedAt) || checkedAt <= 0) return '尚无结果';
  const d = Math.max(0, now - checkedAt);
  if (d < 60000) return '刚刚更新';
  if (d < 3600000) return `${Math.floor(d / 60000)} 分钟前更新`;
  if (d < 86400000) return `${Math.floor(d / 3600000)} 小时前更新`;
  return `${Math.floor(d / 86400000)} 天前更新`;
}

export function statusTexts(entry, status, now) {
  const p = platformOf(entry.platform);
  if (!status) return { label: '未检测', detail: '等待第一次检测结果', tone: 'none', stale: false };
  const stale = !Number.isFinite(status.checkedAt) || now - status.checkedAt > STALE_MS;
  const age = ageText(status.checkedAt, now);
  if (status.state === 'live') {
    return { label: status.replay ? '轮播中' : '直播中', detail: status.replay ? '当前播放的是轮播/回放内容' : age, tone: 'live', stale };
  }
  if (status.state === 'offline') return { label: '已下播', detail: age, tone: 'offline', stale };
  return {
    label: '状态未知', detail: status.reason ? `${status.reason}（${age}）` : `${p.label}本次未返回可判定的状态`, tone: 'unknown', stale,
  };
}

export function viewerText(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  if (n < 1000) return String(Math.round(n));
  if (n < 10000) return `${(n / 1000).toFixed(1)}千`;
  if (n < 1e8) return `${(n / 10000).toFixed(1)}万`;
  return `${(n / 1e8).toFixed(2)}亿`;
}

export function cardTitle(entry, status) {
  const p = platformOf(entry.platform);
  return entry.note || status?.anchor || status?.title || `${p.label} · ${entry.roomId}`;
}

export function cardSubtitle(entry, status) {
  const p = platformOf(entry.platform);
  if (entry.note) {
    if (status?.anchor) return `${p.label} · ${status.anchor}`;
    return status?.title || `${p.label} · ${entry.roomId}`;
  }
  if (status?.anchor && status?.title && status.anchor !== status.title) return status.title;
  return `${p.label} · ${entry.roomId}`;
}

// A picture link a card may load: https (an http link upgraded), short, from a platform image host.
export function safeImage(link) {
  if (typeof link !== 'string') return null;
  let l = link.startsWith('http://') ? 'https://' + link.slice(7) : link;
  if (!l.startsWith('https://') || l.length > 2048) return null;
  try {
    const host = new URL(l).hostname.toLowerCase();
    return IMAGE_HOSTS.some((h) => host === h || host.endsWith('.' + h)) ? l : null;
  } catch { return null; }
}

export const rank = (status) => (status?.state === 'live' ? 0 : status?.state === 'offline' ? 2 : 1);

export function orderRooms(entries, statuses, sortMode) {
  return [...entries].sort((a, b) => {
    if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
    if (sortMode === 'status') {
      const r = rank(statuses[roomKey(a.platform, a.roomId)]) - rank(statuses[roomKey(b.platform, b.roomId)]);
      if (r) return r;
    }
    if (a.order !== b.order) return a.order - b.order;
    return (b.addedAt || 0) - (a.addedAt || 0);
  });
}

// The rooms one check asks for, in list order, at most 60, and how many there were.
export function checkQueries(entries) {
  const all = entries.map((e) => ({ platform: e.platform, roomId: e.roomId }));
  return { queries: all.slice(0, MAX_ROOMS), total: all.length };
}

// Where the player loads a room's playlist: the program's own scheme in the window, the same
// origin's "/streampreview" route when the page is served over http (test server).
export function previewUrl(platform, roomId, loc = globalThis.location) {
  const base = loc && loc.protocol && loc.protocol.startsWith('http') ? `${loc.origin}/streampreview` : 'streampreview://localhost';
  return `${base}/${platform}/${roomId}/playlist.m3u8`;
}

export function canPreview(entry, status) {
  return PREVIEW_PLATFORMS.includes(entry.platform) && status?.state === 'live';
}

export function shareText(entry, status) {
  const p = platformOf(entry.platform);
  const lines = [];
  if (status?.state === 'live') {
    lines.push(`${status.anchor || p.label + '主播'} 正在直播${status.title ? '：' + status.title : ''}`);
    if (Number.isFinite(status.viewers)) {
      lines.push(`${status.viewers < 10000 ? Math.round(status.viewers) : viewerText(status.viewers)} 人在看 · ${p.label}`);
    } else lines.push(p.label);
  } else if (status?.anchor) {
    lines.push(`${status.anchor} 的直播间（${p.label}）`);
  } else {
    lines.push(`${p.label}直播间 · 房间号 ${entry.roomId}`);
  }
  lines.push(entry.url);
  return lines.join('\n');
}

export function newId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  let r = '';
  for (let i = 0; i < 8; i++) r += Math.floor(Math.random() * 36).toString(36);
  return `s-${Date.now().toString(36)}-${r}`;
}

// ---- tags ----

export const MAX_TAGS = 6;
export const MAX_TAG_CHARS = 12;
export const MAX_LIBRARY = 32;

export const cleanTag = (t) => Array.from(String(t ?? '').trim()).slice(0, MAX_TAG_CHARS).join('').trim();
export const sameTag = (a, b) => a.toLowerCase() === b.toLowerCase();

// Trimmed, cut, unique without regard to case (the first spelling wins), at most `max`.
export function cleanTagList(list, max = MAX_TAGS) {
  const out = [];
  for (const raw of Array.isArray(list) ? list : []) {
    if (typeof raw !== 'string') continue;
    const t = cleanTag(raw);
    if (t && !out.some((x) => sameTag(x, t))) out.push(t);
    if (out.length >= max) break;
  }
  return out;
}

function tagKeyValid(k) {
  if (k.startsWith('url:')) return k.slice(4).startsWith('https://');
  const c = k.indexOf(':');
  return c > 0 && !!platformOf(k.slice(0, c)) && c + 1 < k.length;
}

export function cleanTags(map) {
  const out = {};
  for (const [k, v] of Object.entries(map && typeof map === 'object' ? map : {})) {
    if (!tagKeyValid(k)) continue;
    const list = cleanTagList(v);
    if (list.length) out[k] = list;
  }
  return out;
}

// Tags on the saved rooms, most used first (ties in order of first appearance), with their counts.
export function usedTags(entries, tags) {
  const counts = new Map();
  for (const e of entries) {
    for (const t of tags[roomKey(e.platform, e.roomId)] || []) {
      const known = [...counts.keys()].find((x) => sameTag(x, t));
      counts.set(known ?? t, (counts.get(known ?? t) || 0) + 1);
    }
  }
  return [...counts.entries()].map(([tag, count], i) => ({ tag, count, i }))
    .sort((a, b) => b.count - a.count || a.i - b.i).map(({ tag, count }) => ({ tag, count }));
}

// Typing a tag in a dialog: what happens to the chosen list, the tags created in the dialog and
// the message shown.
export function addTypedTag(typed, { chosen, library, created }) {
  const tag = cleanTag(typed);
  if (!tag) return { chosen, created, message: '' };
  if (chosen.some((x) => sameTag(x, tag))) return { chosen, created, message: `标签「${tag}」已经加过了` };
  if (chosen.length >= MAX_TAGS) return { chosen, created, message: `最多 ${MAX_TAGS} 个标签` };
  const known = [...library, ...created].find((x) => sameTag(x, tag));
  if (known) return { chosen: [...chosen, known], created, message: '' };
  if (library.length + created.length < MAX_LIBRARY) return { chosen: [...chosen, tag], created: [...created, tag], message: '' };
  return { chosen: [...chosen, tag], created, message: `标签库已满（${MAX_LIBRARY} 个），已只贴在本卡：可在「管理标签」里清理` };
}

// Clicking a quick chip: unchoose a chosen tag, else choose it unless the room has its 6.
export function toggleChosenTag(chosen, tag) {
  if (chosen.some((x) => sameTag(x, tag))) return { chosen: chosen.filter((x) => !sameTag(x, tag)), message: '' };
  if (chosen.length >= MAX_TAGS) return { chosen, message: `最多 ${MAX_TAGS} 个标签` };
  return { chosen: [...chosen, tag], message: '' };
}

// The tags and library after a room's tags were set in a dialog: the tags created there join the
// library while it has room; an empty list removes the room's key.
export function setRoomTags(tags, library, key, chosen, created) {
  const fresh = created.filter((t) => !library.some((x) => sameTag(x, t)));
  const nextLibrary = cleanTagList([...library, ...fresh], MAX_LIBRARY);
  const nextTags = { ...tags };
  const list = cleanTagList(chosen);
  if (list.length) nextTags[key] = list;
  else delete nextTags[key];
  return { tags: nextTags, library: nextLibrary };
}

// ---- the pro tab ----

export const proRoomKey = (room) => (room.url ? `url:${room.url}` : roomKey(room.platform, room.roomId));
export const proRoomUrl = (room) => room.url || canonicalUrl(room.platform, room.roomId);

// Every room of the roster as a card: its key, link, team and player.
export function proRooms(teams) {
  const out = [];
  for (const team of teams) {
    for (const player of team.players) {
      for (const room of player.rooms) out.push({ key: proRoomKey(room), url: proRoomUrl(room), room, player, team });
    }
  }
  return out;
}

// The pro rooms one check asks for besides the saved ones: platform rooms not already saved.
export function proQueries(rooms, savedKeys) {
  const saved = new Set([...savedKeys].map((k) => k.toLowerCase()));
  const out = [];
  const seen = new Set();
  for (const { key, room } of rooms) {
    if (room.url || saved.has(key.toLowerCase()) || seen.has(key.toLowerCase())) continue;
    seen.add(key.toLowerCase());
    out.push({ platform: room.platform, roomId: room.roomId });
  }
  return out;
}

// The line under a player's name: the real name, else the region, else the id, then the role.
export function proSubtitle(player) {
  const first = player.realName || player.region || player.id;
  return player.role ? `${first} · ${player.role}` : first;
}

export function proStateText(room, status) {
  if (room.url) return { label: room.label || '外链入口', tone: 'external' };
  if (!status) return { label: '未检测', tone: 'none' };
  if (status.state === 'live') return { label: status.replay ? '轮播中' : '直播中', tone: 'live' };
  if (status.state === 'offline') return { label: '未开播', tone: 'offline' };
  return { label: '状态未知', tone: 'unknown' };
}

// The tags on pro rooms, most players first (ties in order of first appearance).
export function proTagChips(rooms, tags) {
  const players = new Map();
  for (const { key, player } of rooms) {
    for (const t of tags[key] || []) {
      const known = [...players.keys()].find((x) => sameTag(x, t)) ?? t;
      if (!players.has(known)) players.set(known, new Set());
      players.get(known).add(player.id);
    }
  }
  return [...players.entries()].map(([tag, who], i) => ({ tag, count: who.size, i }))
    .sort((a, b) => b.count - a.count || a.i - b.i).map(({ tag, count }) => ({ tag, count }));
}

// The teams as shown under a tag filter: their matching rooms only, teams without one left out.
export function filterProTeams(teams, tags, tag) {
  const out = [];
  for (const team of teams) {
    const rooms = proRooms([team]).filter((r) => !tag || (tags[r.key] || []).some((x) => sameTag(x, tag)));
    if (rooms.length) out.push({ team, rooms });
  }
  return out;
}

// "刚刚检测", n minutes or n hours ago, from the newest check among `keys`; empty before any.
export function lastCheckText(statuses, keys, now) {
  let newest = 0;
  for (const k of keys) newest = Math.max(newest, statuses[k]?.checkedAt || 0);
  if (!newest) return '';
  const m = Math.floor(Math.max(0, now - newest) / 60000);
  if (m < 1) return '刚刚检测';
  return m < 60 ? `${m} 分钟前检测` : `${Math.floor(m / 60)} 小时前检测`;
}
