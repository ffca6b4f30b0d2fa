// What the news view keeps in local storage: the converted list (30 minutes), articles (a day),
// the read list (200 slugs), reading positions, the body size and the sub-page.
import { safeLocalStorage } from '../../services/safeLocalStorage.js';

export const LIST_KEY = 'varotoolkit_news_zh';
export const ARTICLE_PREFIX = 'varotoolkit_news_article_';
export const READ_KEY = 'varotoolkit_news_read';
export const POS_PREFIX = 'varotoolkit_news_readpos_';
export const FONT_KEY = 'varotoolkit_news_fontsize';
export const SUBTAB_KEY = 'varotoolkit_news_subtab';
export const LIST_FRESH_MS = 1800000;
export const ARTICLE_FRESH_MS = 86400000;
export const MAX_READ = 200;

function readJson(key) {
  try { return JSON.parse(safeLocalStorage.read(key) || 'null'); } catch { return null; }
}
const write = (key, v) => { safeLocalStorage.write(key, JSON.stringify(v)); };

export function readList() {
  const v = readJson(LIST_KEY);
  if (!v || v.version !== 3 || !Array.isArray(v.items) || !v.items.every((i) => i && typeof i.slug === 'string' && i.slug)) return null;
  return v;
}
export function writeList(items, updatedAt) { write(LIST_KEY, { items, updatedAt, version: 3 }); }

export function readArticle(slug, now = Date.now()) {
  const v = readJson(ARTICLE_PREFIX + slug);
  return v && typeof v.fetchedAt === 'number' && now - v.fetchedAt < ARTICLE_FRESH_MS ? v : null;
}
export function writeArticle(slug, article) { write(ARTICLE_PREFIX + slug, article); }
export function purgeArticles(now = Date.now()) {
  const drop = [];
  for (let i = 0; i < window.localStorage.length; i++) {
    const k = window.localStorage.key(i);
    if (!k?.startsWith(ARTICLE_PREFIX)) continue;
    const v = readJson(k);
    if (!v || typeof v.fetchedAt !== 'number' || now - v.fetchedAt >= ARTICLE_FRESH_MS) drop.push(k);
  }
  for (const k of drop) safeLocalStorage.remove(k);
}

export function readSlugs() {
  const v = readJson(READ_KEY);
  return v && v.v === 1 && Array.isArray(v.slugs) ? v.slugs.filter((s) => typeof s === 'string') : [];
}
export function markRead(slug) {
  const slugs = readSlugs().filter((s) => s !== slug);
  slugs.push(slug);
  while (slugs.length > MAX_READ) slugs.shift();
  write(READ_KEY, { v: 1, slugs });
  return slugs;
}

export function readPosition(slug) {
  const v = readJson(POS_PREFIX + slug);
  return v && typeof v.top === 'number' ? v.top : 0;
}
export function writePosition(slug, top) { write(POS_PREFIX + slug, { top, updatedAt: Date.now() }); }

export function readFontSize() {
  const v = Number(safeLocalStorage.read(FONT_KEY));
  return [13, 14, 15, 16, 17, 18].includes(v) ? v : 16;
}
export function writeFontSize(v) { safeLocalStorage.write(FONT_KEY, String(v)); }
export function readSubtab() { return safeLocalStorage.read(SUBTAB_KEY) === 'changes' ? 'changes' : 'news'; }
export function writeSubtab(v) { safeLocalStorage.write(SUBTAB_KEY, v); }
