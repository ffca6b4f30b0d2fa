// The strings a player can read, taken from the source tree: the C++ string literals that hold
// Chinese (adjacent literals joined, as the compiler joins them), and in the web UI every string
// literal of a script and every text and attribute value of a Vue template. Each string comes with
// its file, line and the code just before it, so an allowance can name where it stands.
import { readFileSync } from 'node:fs';
import { relative, join } from 'node:path';
import { sourceFiles } from '../source/tree.mjs';

const HAN = /\p{Script=Han}/u;
const lineAt = (src, at) => {
  let n = 1;
  for (let i = 0; i < at; i++) if (src.charCodeAt(i) === 10) n++;
  return n;
};

// Where the comment that starts at `i` ends (a line comment before its line break); `i` when none
// starts there. C++ and JavaScript share both forms.
function commentEnd(src, i) {
  if (src[i] !== '/') return i;
  if (src[i + 1] === '/') {
    const end = src.indexOf('\n', i);
    return end < 0 ? src.length : end;
  }
  if (src[i + 1] === '*') {
    const end = src.indexOf('*/', i + 2);
    return end < 0 ? src.length : end + 2;
  }
  return i;
}

// C++: comments skipped, character literals and digit separators passed over, raw strings read to
// their delimiter. Literals with only white space between them are one string.
export function cppStrings(src) {
  const found = [];
  let i = 0;
  let lastEnd = -1;
  while (i < src.length) {
    const c = src[i];
    const next = src[i + 1];
    if (commentEnd(src, i) > i) {
      i = commentEnd(src, i);
    } else if (c === '"' || (c === 'R' && next === '"' && !/[A-Za-z0-9_]/.test(src[i - 1] ?? ''))
      || (/[uUL8]/.test(c) && /^(u8|u|U|L)?R?"/.test(src.slice(i, i + 4)) && !/[A-Za-z0-9_]/.test(src[i - 1] ?? ''))) {
      const m = /^(u8|u|U|L)?(R?)"/.exec(src.slice(i, i + 4));
      const start = i;
      let body;
      let j = i + m[0].length;
      if (m[2]) {
        const open = src.indexOf('(', j);
        const delim = src.slice(j, open);
        const close = src.indexOf(')' + delim + '"', open);
        body = src.slice(open + 1, close < 0 ? src.length : close);
        j = close < 0 ? src.length : close + delim.length + 2;
      } else {
        while (j < src.length && src[j] !== '"' && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
        body = src.slice(i + m[0].length, j);
        j += 1;
      }
      const joined = lastEnd >= 0 && /^\s*$/.test(src.slice(lastEnd, start)) && found.length;
      if (joined) found[found.length - 1].text += body;
      else found.push({ at: start, text: body });
      lastEnd = j;
      i = j;
      continue;
    } else if (c === "'" && !/[0-9A-Fa-f]/.test(src[i - 1] ?? '')) {
      let j = i + 1;
      while (j < src.length && src[j] !== "'" && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      i = j + 1;
    } else {
      i += 1;
    }
    if (!/\s/.test(c)) lastEnd = -1;
  }
  return found
    .filter((s) => HAN.test(s.text))
    .map((s) => ({ line: lineAt(src, s.at), text: s.text, before: src.slice(Math.max(0, s.at - 80), s.at) }));
}

// JavaScript: strings, template literals (their expressions read as code again) and regular
// expressions told apart from division by what precedes them.
export function jsStrings(src, base = 0) {
  const found = [];
  const push = (at, text) => found.push({ at: base + at, text });
  let i = 0;
  let prev = '';
  const regexMayStart = () => prev === '' || /[(,=:[!&|?{};+\-*%<>~^]$/.test(prev) || /^(return|typeof|case|in|of|void|delete|new|throw)$/.test(prev);
  while (i < src.length) {
    const c = src[i];
    const next = src[i + 1];
    if (commentEnd(src, i) > i) {
      i = commentEnd(src, i);
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < src.length && src[j] !== c && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      push(i, src.slice(i + 1, j));
      i = j + 1;
      prev = 'str';
    } else if (c === '`') {
      let j = i + 1;
      let text = '';
      while (j < src.length && src[j] !== '`') {
        if (src[j] === '\\') {
          text += src.slice(j, j + 2);
          j += 2;
        } else if (src[j] === '$' && src[j + 1] === '{') {
          let depth = 1;
          let k = j + 2;
          // The expression's end: braces counted outside its own strings.
          while (k < src.length && depth > 0) {
            const d = src[k];
            if (d === '"' || d === "'" || d === '`') {
              k += skipLiteral(src, k);
              continue;
            }
            if (d === '{') depth++;
            else if (d === '}') depth--;
            k++;
          }
          found.push(...jsStrings(src.slice(j + 2, k - 1), base + j + 2));
          text += '{}';
          j = k;
        } else {
          text += src[j];
          j++;
        }
      }
      push(i, text);
      i = j + 1;
      prev = 'str';
    } else if (c === '/' && regexMayStart()) {
      let j = i + 1;
      let cls = false;
      while (j < src.length && src[j] !== '\n' && (cls || src[j] !== '/')) {
        if (src[j] === '\\') j++;
        else if (src[j] === '[') cls = true;
        else if (src[j] === ']') cls = false;
        j++;
      }
      i = j + 1;
      while (/[a-z]/.test(src[i] ?? '')) i++;
      prev = 're';
    } else if (/\s/.test(c)) {
      i++;
    } else if (/[A-Za-z0-9_$]/.test(c)) {
      let j = i;
      while (/[A-Za-z0-9_$]/.test(src[j] ?? '')) j++;
      prev = src.slice(i, j);
      i = j;
    } else {
      prev = c;
      i++;
    }
  }
  return found;
}

// The length of the string or template literal that starts at `at`.
function skipLiteral(src, at) {
  const q = src[at];
  let j = at + 1;
  while (j < src.length && src[j] !== q) {
    if (src[j] === '\\') j++;
    else if (q === '`' && src[j] === '$' && src[j + 1] === '{') {
      let depth = 1;
      j += 2;
      while (j < src.length && depth > 0) {
        if (src[j] === '"' || src[j] === "'" || src[j] === '`') {
          j += skipLiteral(src, j);
          continue;
        }
        if (src[j] === '{') depth++;
        else if (src[j] === '}') depth--;
        j++;
      }
      continue;
    }
    j++;
  }
  return j + 1 - at;
}

// A Vue template: its text (interpolations read as code) and its attribute values (bound ones read
// as code).
export function templateStrings(src, base) {
  const found = [];
  let i = 0;
  const text = (from, to) => {
    const t = src.slice(from, to);
    let k = 0;
    for (const m of t.matchAll(/\{\{([\s\S]*?)\}\}/g)) {
      found.push({ at: base + from + k, text: t.slice(k, m.index) });
      found.push(...jsStrings(m[1], base + from + m.index + 2));
      k = m.index + m[0].length;
    }
    found.push({ at: base + from + k, text: t.slice(k) });
  };
  while (i < src.length) {
    if (src.startsWith('<!--', i)) {
      const end = src.indexOf('-->', i);
      i = end < 0 ? src.length : end + 3;
      continue;
    }
    if (src[i] === '<' && /[A-Za-z/]/.test(src[i + 1] ?? '')) {
      let j = i + 1;
      while (j < src.length && src[j] !== '>') {
        const m = /^([:@#A-Za-z0-9_.\-[\]]+)\s*=\s*(["'])/.exec(src.slice(j, j + 200));
        if (m && /[\s<]/.test(src[j - 1])) {
          const open = j + m[0].length;
          const close = src.indexOf(m[2], open);
          const value = src.slice(open, close);
          if (/^[:@#]|^v-/.test(m[1])) found.push(...jsStrings(value, base + open));
          else found.push({ at: base + open, text: value });
          j = close + 1;
        } else j++;
      }
      i = j + 1;
      continue;
    }
    let j = i;
    while (j < src.length && !(src[j] === '<' && /[A-Za-z/!]/.test(src[j + 1] ?? ''))) j++;
    text(i, j);
    i = j;
  }
  return found;
}

export function vueStrings(src) {
  const found = [];
  const tpl = /^<template[^>]*>/m.exec(src);
  if (tpl) {
    const from = tpl.index + tpl[0].length;
    const close = src.lastIndexOf('\n</template>');
    found.push(...templateStrings(src.slice(from, close < 0 ? src.length : close), from));
  }
  for (const m of src.matchAll(/^<script[^>]*>([\s\S]*?)^<\/script>/gm)) {
    const from = m.index + m[0].indexOf('>') + 1;
    found.push(...jsStrings(m[1], from));
  }
  return found;
}

const located = (src, list) =>
  list
    .filter((s) => /\S/.test(s.text))
    .map((s) => ({ line: lineAt(src, s.at), text: s.text.trim(), before: src.slice(Math.max(0, s.at - 80), s.at) }));

const CPP = /\.(c|cc|cpp|h|hpp)$/;
const SKIP = new Set(['tests', 'fuzz', 'bench', 'tools', 'testing']);
const TEST_FILE = /_test\.(cpp|hpp)$|\.test\.m?js$|(^|_)fake[_.]/;

// Every user-facing string of the tree under `root`.
export function* userStrings(root) {
  const web = join(root, 'ui', 'web', 'src');
  for (const file of sourceFiles(root, (n) => CPP.test(n) && !TEST_FILE.test(n), SKIP)) {
    const src = readFileSync(file, 'utf8');
    for (const s of cppStrings(src)) yield { file: relative(root, file), ...s };
  }
  for (const file of sourceFiles(web, (n) => /\.(vue|js|mjs)$/.test(n) && !TEST_FILE.test(n), SKIP)) {
    const src = readFileSync(file, 'utf8');
    const list = file.endsWith('.vue') ? vueStrings(src) : jsStrings(src);
    for (const s of located(src, list)) yield { file: relative(root, file), ...s };
  }
}
