// Article bodies from the publisher: Markdown with embedded HTML, prepared, rendered with
// markdown-it, rewritten (videos, tables) and sanitised with DOMPurify as the very last step, so
// nothing from outside can run in the page or reach the command bridge.
import MarkdownIt from 'markdown-it';
import createDOMPurify from 'dompurify';

const md = new MarkdownIt({ html: true, linkify: false, typographer: false });

export const ALLOWED_TAGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'ul', 'ol', 'li', 'a', 'strong', 'em', 'b', 'i', 'u',
  'blockquote', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'img', 'br', 'hr', 'code', 'pre', 'figure', 'figcaption', 'span',
  'del', 'sup', 'video', 'source', 'div'];
export const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'id', 'poster', 'controls', 'preload', 'type', 'aria-label', 'class'];

const VIDEO_FILE = /\.(mp4|m4v|webm)(\?|#|$)/i;
const PICTURE_FILE = /\.(jpe?g|png|webp|gif)(\?|#|$)/i;
const VIDEO_SITE = /^https?:\/\/([a-z0-9-]+\.)*(youtube\.com|youtu\.be|bilibili\.com|vimeo\.com)\//i;
const isVideo = (u) => VIDEO_FILE.test(u) || VIDEO_SITE.test(u);

let purifier = null;
function purify() {
  if (purifier) return purifier;
  purifier = createDOMPurify(window);
  purifier.addHook('uponSanitizeAttribute', (node, data) => {
    const v = String(data.attrValue || '').trim();
    if (data.attrName === 'href') {
      data.keepAttr = /^https?:\/\//i.test(v) || v.startsWith('#');
    } else if (data.attrName === 'src' || data.attrName === 'poster') {
      data.keepAttr = /^https:\/\//i.test(v);
    } else if (outside && data.attrName === 'class') {
      data.keepAttr = false;
    } else if (outside && data.attrName === 'id') {
      data.keepAttr = TABLE_SLOT.test(v);
    }
  });
  return purifier;
}

// Outside markup keeps no class and no id: the app's styles would apply to it (a full-window class
// lays a fake dialog over everything), and an id could stand in for one of the page's own. Only
// the placeholders of tables that prepareMarkdown wrote keep theirs, to be replaced from outside
// markup that is sanitised the same way.
const TABLE_SLOT = /^table-slot-\d+$/;
let outside = false;

export function sanitize(html, { own = false } = {}) {
  outside = !own;
  try {
    return purify().sanitize(html, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false,
      FORBID_TAGS: ['style', 'form', 'iframe', 'script', 'object', 'embed', 'input', 'button', 'textarea', 'select'],
      FORBID_ATTR: ['style'] });
  } finally {
    outside = false;
  }
}

// Plain text of a heading: no link targets, no emphasis characters.
export function plainText(s) {
  return s.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/[*_~`]/g, '').trim();
}

const ANCHOR = /\s*(\*\*)?\{#([^}\s]+)\}(\*\*)?\s*$/;

// The Markdown prepared for rendering, with the contents entries and the anchor map.
export function prepareMarkdown(source) {
  let text = String(source || '').replace(/\r\n?/g, '\n');
  text = text.replace(/\*\*\{\*\*#([^*]+)\*\*\}\*\*/g, '');
  const lines = text.split('\n');
  const out = [];
  const toc = [];
  const anchors = {};
  const tables = [];
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i];
    // A contents block of the source page is dropped up to its closing rule.
    if (/^#{1,6}\s*目錄\s*$/.test(line) || /<u>\s*目錄\s*<\/u>/.test(line)) {
      while (i + 1 < lines.length && !/^-{3,}\s*$/.test(lines[i + 1])) i++;
      i++;
      continue;
    }
    const h = line.match(/^(#{1,6})\s+(.*)$/);
    if (h) {
      let body = h[2];
      const a = body.match(ANCHOR);
      if (a) {
        body = body.slice(0, a.index);
        anchors[a[2]] = plainText(body);
      }
      line = `${h[1]} ${body}`;
      if (h[1].length === 2 || h[1].length === 3) toc.push({ level: h[1].length, text: plainText(body), id: `toc-${toc.length}` });
    }
    // A table written as a link whose text is "table" is carried over as raw HTML.
    const t = line.match(/^\s*\[table\]\(([^)]*)\)(?:\(([^)]*)\))?\s*$/i);
    if (t) {
      tables.push(`${t[1]}${t[2] || ''}`.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>').replace(/\s+/g, ' '));
      out.push(`<div id="table-slot-${tables.length - 1}"></div>`);
      continue;
    }
    line = line.replace(/\*\*([^*\n]+)\*\*(?=[^\s*])/g, '<strong>$1</strong>');
    const pairs = (line.match(/\*\*/g) || []).length;
    if (pairs % 2 === 1 && !(lines[i + 1] || '').startsWith('**')) {
      const k = line.lastIndexOf('**');
      line = line.slice(0, k) + line.slice(k + 2);
    }
    line = line.replace(/\*\*\*\*/g, ' ').replace(/\{#[^}\s]+\}/g, '');
    // A video poster written as a linked picture: the picture and the link are the wrong way round.
    line = line.replace(/\[!\[([^\]]*)\]\(([^)\s]+)\)\]\(([^)\s]+)\)/g, (m, alt, pic, link) =>
      (isVideo(pic) && PICTURE_FILE.test(link) ? `[![${alt}](${link})](${pic})` : m));
    out.push(line);
  }
  return { markdown: out.join('\n'), toc, anchors, tables };
}

// English articles are told apart by their letters: no ideograph, or three Latin letters for each.
export function isUntranslated(markdown) {
  // Embedded HTML tags and link targets are not the article's language.
  const s = markdown.replace(/<[^>]*>/g, '').replace(/\]\([^)]*\)/g, ']').replace(/[#*_~`>\[\]()!|\-\s]/g, '').slice(0, 1500);
  const cjk = (s.match(/[\u3400-\u9FFF\uF900-\uFAFF]/g) || []).length;
  const latin = (s.match(/[A-Za-z]/g) || []).length;
  return cjk === 0 || latin > 3 * cjk;
}

export function readingMinutes(markdown) {
  return Math.max(1, Math.round(markdown.replace(/\s/g, '').length / 400));
}

// Markdown to safe HTML: render, rewrite, then sanitise as the last step.
export function renderArticle(markdown, tables = [], convert = (t) => t) {
  // Sanitised before the rewriting reads it and again after, so no step ever holds outside markup.
  const html = sanitize(md.render(convert(markdown)));
  const doc = new DOMParser().parseFromString(`<div id="root">${html}</div>`, 'text/html');
  const root = doc.getElementById('root');
  let index = 0;
  for (const h of root.querySelectorAll('h2, h3')) h.id = `toc-${index++}`;
  for (const slot of root.querySelectorAll('[id^="table-slot-"]')) {
    const i = Number(slot.id.slice('table-slot-'.length));
    const holder = doc.createElement('div');
    holder.innerHTML = sanitize(tables[i] || '');
    slot.replaceWith(...holder.childNodes);
  }
  for (const a of root.querySelectorAll('a')) {
    const img = a.querySelector('img');
    const href = a.getAttribute('href') || '';
    if (img && VIDEO_FILE.test(href)) a.replaceWith(videoOf(doc, href, img.getAttribute('src'), img.getAttribute('alt')));
  }
  for (const img of root.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    const alt = img.getAttribute('alt') || '';
    if (VIDEO_FILE.test(src)) img.replaceWith(videoOf(doc, src, null, alt));
    else if (VIDEO_SITE.test(src)) {
      const a = doc.createElement('a');
      a.setAttribute('href', src);
      a.textContent = `▶ ${alt}`;
      img.replaceWith(a);
    }
  }
  for (const table of root.querySelectorAll('table')) {
    const wrap = doc.createElement('div');
    wrap.className = 'table-wrap';
    table.replaceWith(wrap);
    wrap.appendChild(table);
  }
  // Only what the steps above added carries a class or id now; sanitised again all the same.
  return sanitize(root.innerHTML, { own: true });
}

function videoOf(doc, src, poster, label) {
  const v = doc.createElement('video');
  v.setAttribute('controls', '');
  v.setAttribute('preload', 'metadata');
  if (poster) v.setAttribute('poster', poster);
  if (label) v.setAttribute('aria-label', label);
  const s = doc.createElement('source');
  s.setAttribute('src', src);
  v.appendChild(s);
  v.appendChild(doc.createTextNode(label || ''));
  return v;
}

// Links leave the page only through the opener, and only for http(s).
export function isOpenableLink(href) {
  return /^https?:\/\//i.test(String(href || '').trim());
}
