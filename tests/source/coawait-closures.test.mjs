// GCC 12 destroys a capturing closure that is a temporary of a co_await expression twice: a
// captured shared_ptr is released one time too many and its object freed while still in use (the
// share server's connections did so under load). Such a closure must be a named local, moved into
// the awaited call. This scan keeps new ones out of the sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { relative } from 'node:path';
import { sourceFiles } from './tree.mjs';
import { codeOnly } from './cxx_text.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

// A capture list that copies or moves something into the closure: anything but references and `this`.
function capturesByValue(list) {
  const items = list.split(',').map((s) => s.trim()).filter(Boolean);
  return items.some((item) => !(item.startsWith('&') || item === 'this'));
}

// The capturing closures built inside co_await expressions: [{line, captures}].
export function closuresInsideCoAwait(src) {
  const code = codeOnly(src);
  const found = [];
  const awaitRe = /\bco_await\b/g;
  let m;
  while ((m = awaitRe.exec(code))) {
    // The rest of the statement: up to the `;` at this depth, or the bracket that closes it.
    let depth = 0;
    let end = m.index;
    for (; end < code.length; end++) {
      const ch = code[end];
      if (ch === '(' || ch === '[' || ch === '{') depth++;
      else if (ch === ')' || ch === ']' || ch === '}') {
        if (--depth < 0) break;
      } else if (ch === ';' && depth === 0) break;
    }
    const stmt = code.slice(m.index, end);
    // A lambda's introducer follows an operator or an opening bracket, never a name, `]` or `)`
    // (those are subscripts).
    const lambdaRe = /(^|[^A-Za-z0-9_\])\s])\s*\[([^\[\]]*)\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{/g;
    let l;
    while ((l = lambdaRe.exec(stmt))) {
      if (!capturesByValue(l[2])) continue;
      const at = m.index + l.index + l[1].length;
      found.push({ line: code.slice(0, at).split('\n').length, captures: l[2].trim() });
    }
    awaitRe.lastIndex = Math.max(awaitRe.lastIndex, end);
  }
  return found;
}

test('the scan finds a capturing closure built inside a co_await and nothing else', () => {
  const cases = [
    ['co_await f(std::move(s), [head] { head->release(); });', ['head']],
    ['auto r = co_await g("x", [p = std::move(p)]() -> Result<int> { return 1; });', ['p = std::move(p)']],
    ['co_return co_await h([=] { return x; });', ['=']],
    ['co_await f(a, b,\n    [&, keep](int v) mutable { use(v); });', ['&, keep']],
    ['auto work = [head] { head->release(); };\nco_await f(std::move(work));', []],
    ['co_await f([&] { return x; });', []],
    ['co_await f([this, &y] { return y; });', []],
    ['co_await f(v[0], items[i] );', []],
    ['co_await f(R"([a] { x })", "[b] { y }");  // [c] { z }', []],
    ['co_await f(/* [d] { w } */ 1);', []],
  ];
  for (const [src, want] of cases) {
    assert.deepEqual(closuresInsideCoAwait(src).map((f) => f.captures), want, src);
  }
});

test('no source builds a capturing closure inside a co_await expression', () => {
  const files = [...sourceFiles(ROOT, (name) => /\.(cpp|hpp|h|cc)$/.test(name))];
  // A walk that found nothing would pass without looking.
  assert.ok(files.some((f) => f.endsWith('share/server/serve.cpp')), `no sources under ${ROOT}`);
  const hits = [];
  for (const file of files) {
    const src = readFileSync(file, 'utf8');
    if (!src.includes('co_await')) continue;
    for (const f of closuresInsideCoAwait(src)) hits.push(`${relative(ROOT, file)}:${f.line}: [${f.captures}]`);
  }
  assert.deepEqual(hits, [], 'name these closures before the co_await and move them in:\n' + hits.join('\n'));
});
