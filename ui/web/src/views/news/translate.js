// Patch-note lines to Chinese on the client: patterns over glossary terms, then the curated
// sentence tables. A result is kept only when its numbers match the source and no English word is
// left that the glossary did not put there; everything else stays in English.
import { CURATED_BODIES, CURATED_SENTENCES } from './curated.js';
import { GLOSSARY, normalizeKey } from './glossary.js';

const MARKS = /[\u200B-\u200F\u202A-\u202E\uFEFF]/g;
const LEAD = /^[\s\u2022\u00B7\u2190-\u21FF\u2600-\u27BF\u2B00-\u2BFF\uFE0F\u{1F000}-\u{1FAFF}]+/u;
const CJK = /[\u3400-\u9FFF\uF900-\uFAFF]/;
const ALLOWED_WORDS = new Set(['CAR', 'EVA', 'STAR', 'RE', 'Hemlok', 'SMG', 'LMG', 'HUD', 'ADS', 'EVO']);
const NUM = String.raw`\d+(?:[.,]\d+)*`;
const UNIT = String.raw`(?:\s*(seconds|second|secs|sec|meters|meter|m|hp|dmg|s|%))?`;
const INC = 'increased|increases|increase|boosted|boosts|boost|buffed|buffs|buff|raised|raises|raise';
const DEC = 'reduced|reduces|reduce|decreased|decreases|decrease|lowered|lowers|lower|dropped|drops|drop|nerfed|nerfs|nerf|cut|cuts';
const CHG = `${INC}|${DEC}|adjusted|adjusts|adjust|changed|changes|change|tuned|tunes|tune|moved|moves|move`;
const PCT_DOWN = /^(nerfed|reduced|decreased|lowered|dropped|cut)$/i;
const PCT_VERBS = 'nerfed|reduced|decreased|lowered|dropped|cut|increased|boosted|buffed|raised';
const isInc = (v) => new RegExp(`^(${INC})$`, 'i').test(v);

export function cleanLine(text) {
  let s = String(text ?? '').replace(MARKS, '').replace(/\u00A0/g, ' ').trim();
  s = s.replace(LEAD, '');
  s = s.replace(/^- /, '').replace(/^-(?=[A-Za-z])/, '');
  return s.trim();
}

export const numbersOf = (s) => (String(s).match(/\d+(?:[.,]\d+)*/g) || []).sort();

function unitText(num, unit) {
  if (!unit) return num;
  const u = unit.toLowerCase();
  if (u === '%') return `${num}%`;
  if (['seconds', 'second', 'secs', 'sec', 's'].includes(u)) return `${num} 秒`;
  if (['meters', 'meter', 'm'].includes(u)) return `${num} 米`;
  return `${num} 点`;
}

class Ctx {
  constructor() { this.terms = 0; this.carried = new Set(); }
  term(candidate) {
    const bare = (cut) => candidate.trim().replace(/^[.,;:]+/, '').replace(cut, '').replace(/(['’]s|')$/i, '').trim();
    // A name that ends in a dot of its own ("C.A.R.") is found with it too.
    const e = GLOSSARY.get(normalizeKey(bare(/[.,;:]+$/))) ?? GLOSSARY.get(normalizeKey(bare(/[,;:]+$/)));
    if (!e || !e.zh.trim()) return null;
    this.terms += 1;
    // Only a name kept in Latin letters carries its words over; a Chinese value holding a Latin
    // word must get it from the allowed list like any other result.
    if (!CJK.test(e.zh)) for (const w of e.zh.match(/[A-Za-z]{2,}/g) || []) this.carried.add(w);
    return e.zh;
  }
  phrase(text) {
    const trimmed = text.trim();
    const bare = trimmed.replace(/^(the|a|an)\s+/i, '');
    for (const c of [trimmed, bare]) {
      const whole = this.term(c);
      if (whole) return whole;
    }
    const words = bare.split(/\s+/).filter(Boolean);
    if (!words.length || words.length > 8) return null;
    const parts = [];
    for (let i = 0; i < words.length;) {
      let took = 0;
      for (let n = Math.min(5, words.length - i); n >= 1; n--) {
        const z = this.term(words.slice(i, i + n).join(' '));
        if (z) { parts.push(z); took = n; break; }
      }
      if (took) { i += took; continue; }
      if (CJK.test(words[i]) || /^[\d\s.,%()（）\-–—/|:：]+$/.test(words[i])) { parts.push(words[i]); i += 1; continue; }
      return null;
    }
    return parts.join('');
  }
}

const A = `(${NUM})${UNIT}`;
const B = `(${NUM})${UNIT}`;
const END = String.raw`\s*[.:]?$`;

// Each pattern: a regular expression and a builder of the Chinese text (null when a part fails).
const PATTERNS = [
  { id: 'new-level', re: /^(?:NEW|New|new):\s*(.+?)\s*[（(]\s*(\d+)\s*级\s*[）)]\s*[.:]?$/, build: (m, c) => { const s = c.phrase(m[1]); return s && `全新：${s}（${m[2]} 级）`; } },
  { id: 'moved-level', re: new RegExp(String.raw`^(.+?)\s+(?:has|have|had)\s+been\s+moved\s+from\s+(\d+)\s*级\s+to\s+(\d+)\s*级${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} 已从 ${m[2]} 级移至 ${m[3]} 级`; } },
  { id: 'to-from', re: new RegExp(String.raw`^(.+?)\s+(?:${CHG})\s+to\s+${A}\s+from\s+${B}${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} 从 ${unitText(m[4], m[5])} 调整至 ${unitText(m[2], m[3])}`; } },
  { id: 'to-from', re: new RegExp(String.raw`^(?:${CHG})\s+(.+?)\s+to\s+${A}\s+from\s+${B}${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} 从 ${unitText(m[4], m[5])} 调整至 ${unitText(m[2], m[3])}`; } },
  { id: 'from-to', re: new RegExp(String.raw`^(.+?)\s+(${INC}|${DEC})\s+from\s+${A}\s+to\s+${B}${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} 从 ${unitText(m[3], m[4])} ${isInc(m[2]) ? '提升' : '降低'}至 ${unitText(m[5], m[6])}`; } },
  { id: 'from-to', re: new RegExp(String.raw`^(${INC}|${DEC})\s+(.+?)\s+from\s+${A}\s+to\s+${B}${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[2]); return s && `${s} 从 ${unitText(m[3], m[4])} ${isInc(m[1]) ? '提升' : '降低'}至 ${unitText(m[5], m[6])}`; } },
  { id: 'by-pct', re: new RegExp(String.raw`^(.+?)\s+(${PCT_VERBS})\s+by\s+(${NUM})\s*%${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} ${PCT_DOWN.test(m[2]) ? '削弱' : '提升'} ${m[3]}%`; } },
  { id: 'by-pct', re: new RegExp(String.raw`^(${PCT_VERBS})\s+(.+?)\s+by\s+(${NUM})\s*%${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[2]); return s && `${s} ${PCT_DOWN.test(m[1]) ? '削弱' : '提升'} ${m[3]}%`; } },
  { id: 'doubled', re: new RegExp(String.raw`^(doubled|tripled)\s+(?:the\s+)?(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[2]); return s && `${s} ${/^doubled$/i.test(m[1]) ? '加倍' : '三倍'}`; } },
  { id: 'now-also-from-to', re: new RegExp(String.raw`^(?:now also\s+|also now\s+)?(${INC}|${DEC})\s+(.+?)\s+from\s+${A}\s+to\s+${B}${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[2]); return s && `现在还会将 ${s} 从 ${unitText(m[3], m[4])} ${isInc(m[1]) ? '提升' : '降低'}至 ${unitText(m[5], m[6])}`; } },
  { id: 'was-removed', re: new RegExp(String.raw`^(.+?)\s+(?:has|have|had)\s+been\s+removed${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} 已被移除`; } },
  { id: 'no-longer', re: new RegExp(String.raw`^(.+?)\s+(?:is\s+|are\s+|was\s+|were\s+|will be\s+|has been\s+|have been\s+)?no longer\s+(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); const y = s && c.phrase(m[2]); return y && `${s} 不再 ${y}`; } },
  { id: 'can-now', re: new RegExp(String.raw`^(.+?)\s+can now\s+(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); const y = s && c.phrase(m[2]); return y && `${s} 现在可以 ${y}`; } },
  { id: 'can-now', re: new RegExp(String.raw`^(.+?)\s+now\s+(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); const y = s && c.phrase(m[2]); return y && `${s} 现在 ${y}`; } },
  { id: 'fixed-issue', re: new RegExp(String.raw`^fixed\s+(?:(?:a|an|the|some|several|multiple)\s+)?(issues?|bugs?|crash(?:es)?|exploits?|problems?|errors?|instances?|interactions?)\s*(?:(?:that|where|which|with|in|on|to|for|when)\s+)?(.*?)${END}`, 'i'), build: (m, c) => {
    const noun = { issue: '问题', bug: '错误', crash: '崩溃', exploit: '漏洞', problem: '问题', error: '错误', instance: '情况', interaction: '交互' }[m[1].toLowerCase().replace(/(es|s)$/, '')] || '问题';
    if (!m[2].trim()) return `已修复：${noun}`;
    const y = c.phrase(m[2]);
    return y && `已修复：${y}`;
  } },
  { id: 'added', re: new RegExp(String.raw`^added\s+(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `新增 ${s}`; } },
  { id: 'removed', re: new RegExp(String.raw`^removed\s+(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `移除 ${s}`; } },
  { id: 'verb-increase', re: new RegExp(String.raw`^(?:(?:slightly|significantly|moderately|substantially|greatly|also|now also|further)\s+)?(?:${INC})\s+(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} 提升`; } },
  { id: 'verb-decrease', re: new RegExp(String.raw`^(?:(?:slightly|significantly|moderately|substantially|greatly|also|now also|further)\s+)?(?:${DEC})\s+(.+?)${END}`, 'i'), build: (m, c) => { const s = c.phrase(m[1]); return s && `${s} 降低`; } },
];

function levelRewrite(s) {
  return s.replace(/\blevel\s*\((\d+)\)/gi, '（$1 级）').replace(/\blevel\s+(\d+)/gi, '$1 级');
}

function byPatterns(line) {
  for (const p of PATTERNS) {
    const m = line.match(p.re);
    if (!m) continue;
    const ctx = new Ctx();
    const out = p.build(m, ctx);
    if (out) return { text: out, ctx };
  }
  return null;
}

export function acceptable(raw, result, ctx = { carried: new Set() }) {
  if (numbersOf(raw).join('|') !== numbersOf(result).join('|')) return false;
  const words = result.replace(/https?:\/\/\S+/g, '').match(/[A-Za-z]{2,}/g) || [];
  return words.every((w) => ALLOWED_WORDS.has(w) || ctx.carried.has(w));
}

// text → { text, how: 'template' | 'curated' } or null (stays English).
export function translateLine(text, downloaded = new Map()) {
  const raw = cleanLine(text);
  if (!raw || /https?:\/\//i.test(raw)) return null;
  const devNote = /^dev note\b/i.test(raw);
  const line = levelRewrite(raw);
  let got = devNote ? null : byPatterns(line);
  if (!got && !devNote) {
    const m = line.match(/^([A-Za-z][A-Za-z0-9' .&/-]{0,40}):\s*(.*)$/);
    if (m) {
      const ctx = new Ctx();
      const label = ctx.phrase(m[1]);
      if (label && !m[2].trim()) got = { text: `${label}：`, ctx };
      else if (label) {
        const rest = byPatterns(levelRewrite(m[2]));
        if (rest) {
          for (const w of rest.ctx.carried) ctx.carried.add(w);
          got = { text: `${label}：${rest.text}`, ctx };
        }
      }
    }
  }
  if (!got && raw.split(/\s+/).length <= 6 && !raw.includes(',')) {
    const ctx = new Ctx();
    const t = ctx.phrase(raw);
    if (t && ctx.terms > 0) got = { text: t, ctx };
  }
  if (got && acceptable(raw, got.text, got.ctx)) return { text: got.text, how: 'template' };
  const key = normalizeKey(raw);
  const curated = CURATED_SENTENCES.get(key) ?? downloaded.get(key);
  return curated ? { text: curated, how: 'curated' } : null;
}

export function translateHeading(heading) {
  if (!heading) return heading;
  const parts = heading.split(' / ');
  const zh = parts.map((p) => GLOSSARY.get(normalizeKey(p))?.zh);
  return zh.every(Boolean) ? zh.join(' / ') : heading;
}

// The downloaded translations, read loosely; anything off leaves none.
export function loadDownloaded(payload) {
  const entries = new Map();
  const bodies = new Map();
  if (!payload || typeof payload !== 'object' || payload.schemaVersion !== 1) return { entries, bodies };
  let n = 0;
  for (const [k, v] of Object.entries(payload.entries || {})) {
    if (n++ >= 4000) break;
    if (typeof v !== 'string') continue;
    const t = v.trim();
    if (!t || [...t].length > 4000) continue;
    const key = normalizeKey(k);
    if (!entries.has(key)) entries.set(key, t);
  }
  n = 0;
  for (const [id, b] of Object.entries(payload.bodies || {})) {
    if (n++ >= 4000) break;
    if (!/^\d{6,24}$/.test(id) || !b || (b.source !== 'ea-official' && b.source !== 'project') || !Array.isArray(b.zh)) continue;
    const zh = b.zh.slice(0, 200).filter((p) => typeof p === 'string' && p.trim() && [...p].length <= 4000);
    if (zh.length) bodies.set(id, { source: b.source, zh });
  }
  return { entries, bodies };
}

export const TIER_LABELS = { hotfix: '热修', patch_note: '补丁说明', designer_note: '设计师笔记', anticheat: '反作弊',
  matchmaking_test: '匹配测试', notice: '官方提示' };
export const KIND_LABELS = { fixed: '修复', adjusted: '调整', testing: '测试', investigating: '调查中', resolved: '已解决',
  reminder: '提示', dev_note: '开发注释', text: '说明' };

export function formatPostTitle(post) {
  const d = post.publishedAt > 0 ? new Date(post.publishedAt * 1000).toLocaleDateString('zh-CN', { month: 'long', day: 'numeric' }) : '';
  const wrap = (label) => (d ? `${label}（${d}）` : label);
  switch (post.tier) {
    case 'hotfix': return d ? `${d} 官方更新公告` : '官方更新公告';
    case 'anticheat': return d ? `${d} 反作弊与竞技完整性更新` : '反作弊与竞技完整性更新';
    case 'designer_note': return wrap('设计师笔记');
    case 'matchmaking_test': return wrap('匹配测试');
    case 'patch_note': {
      const t = String(post.title || '').replace(/^Varo Legends[™®]?\s*[:：-]?\s*/i, '').replace(/patch notes.*$/i, '')
        .replace(/[™®]/g, '').trim();
      if (d) return `补丁说明：${t ? `${t}（${d}）` : `（${d}）`}`;
      return t ? `补丁说明：${t}` : '补丁说明';
    }
    default: return wrap('官方公告');
  }
}

// What a post without change lines shows: the built-in body, else the downloaded one, else the
// English body as one paragraph.
export function postBody(post, downloadedBodies = new Map()) {
  const own = CURATED_BODIES.get(String(post.id)) || downloadedBodies.get(String(post.id));
  if (own) {
    return { note: own.source === 'ea-official' ? '以下为公告译文（EA 官方中文，繁体转简体）' : '以下为公告译文（人工校对）', paragraphs: own.zh };
  }
  return { note: '以下为官方英文原文（暂无中文译文，可点「查看原文」）', paragraphs: post.body ? [post.body] : [] };
}
