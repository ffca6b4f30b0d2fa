// No function of the program runs over 100 lines unless it is a table: a function that long does
// several things that each want a name, and the next reader has to hold all of them at once. A
// table (rows of a static initializer, with a few lines around them) reads row by row and may be
// as long as it has rows. The functions still over the limit stand in the list below, each to be
// cut, never added to; one that is cut or gone must leave the list too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { relative, sep } from 'node:path';
import { sourceFiles } from './tree.mjs';
import { codeOnly } from './cxx_text.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

export const LIMIT = 100;
// Lines of a table function outside its initializers.
const TABLE_REST = 20;

// Not the program: its tests, fuzz targets, benches and developer tools.
const NOT_PROGRAM = /(^|\/)(tests|fuzz|testing|bench|tools|node_modules)(\/|$)/;

// [file, function] still over the limit.
const OPEN_LONG = [
];

// The name a body's opening brace belongs to, when it opens a function: the words before the
// parameter list whose closing bracket stands before it (after qualifiers, a trailing return type
// or a constructor's initializers); none for a block of a statement, a lambda or a class.
function functionName(code, brace) {
  let j = brace - 1;
  const skipSpace = () => {
    while (j >= 0 && /\s/.test(code[j])) j -= 1;
  };
  const matchBack = (close, open) => {
    let depth = 0;
    for (; j >= 0; j -= 1) {
      if (code[j] === close) depth += 1;
      else if (code[j] === open && --depth === 0) return true;
    }
    return false;
  };
  skipSpace();
  // A constructor's initializers: "…) : a(x), b{y} {"; step back over them to the colon.
  for (let guard = 0; guard < 64 && (code[j] === ')' || code[j] === '}'); guard += 1) {
    const at = j;
    if (!matchBack(code[j], code[j] === ')' ? '(' : '{')) return null;
    j -= 1;
    skipSpace();
    const word = /[\w:]*$/.exec(code.slice(Math.max(0, j - 80), j + 1))[0];
    const before = j - word.length;
    let k = before;
    while (k >= 0 && /\s/.test(code[k])) k -= 1;
    if (word && (code[k] === ',' || (code[k] === ':' && code[k - 1] !== ':'))) {
      j = k - 1;
      skipSpace();
      continue;
    }
    j = at;
    break;
  }
  // Qualifiers and a trailing return type after the parameter list.
  const tail = /\)((?:\s*(?:const|noexcept|override|final|mutable|&&|&))*(?:\s*->\s*[\w:<>,\s*&]+)?)\s*$/.exec(
    code.slice(Math.max(0, j - 200), j + 1),
  );
  if (!tail) return null;
  j -= tail[0].length - 1;
  if (code[j] !== ')' || !matchBack(')', '(')) return null;
  j -= 1;
  skipSpace();
  const name = /(~?[A-Za-z_][\w]*(?:::~?[A-Za-z_]\w*)*|operator\s*\S+)$/.exec(code.slice(Math.max(0, j - 200), j + 1));
  if (!name) return null;
  if (/^(if|for|while|switch|catch|return|sizeof|decltype|alignof|noexcept)$/.test(name[1])) return null;
  // A lambda's parameters follow its capture list.
  const before = code.slice(Math.max(0, j - name[1].length - 40), j - name[1].length + 1);
  if (/[=(,]\s*$/.test(before) && !/::/.test(name[1])) return null;
  return name[1];
}

const lineOf = (code, i) => {
  let n = 1;
  for (let k = 0; k < i; k += 1) if (code[k] === '\n') n += 1;
  return n;
};

// [{name, line, lines}] of the functions in `src` over `limit` lines that are no table.
export function longFunctions(src, limit = LIMIT) {
  const code = codeOnly(src);
  const found = [];
  const stack = [];
  for (let i = 0; i < code.length; i += 1) {
    if (code[i] === '{') {
      const inFunction = stack.some((s) => s.name);
      const name = inFunction ? null : functionName(code, i);
      const initializer = /=\s*$/.test(code.slice(Math.max(0, i - 40), i)) || /\]\s*=?\s*$/.test(code.slice(Math.max(0, i - 40), i));
      stack.push({ at: i, name, initializer, tableLines: 0 });
    } else if (code[i] === '}') {
      const open = stack.pop();
      if (!open) continue;
      const lines = lineOf(code, i) - lineOf(code, open.at) + 1;
      const owner = [...stack].reverse().find((s) => s.name);
      if (open.initializer && owner && !stack.slice(stack.indexOf(owner) + 1).some((s) => s.initializer))
        owner.tableLines += lines;
      if (open.name && lines > limit && lines - open.tableLines > TABLE_REST)
        found.push({ name: open.name, line: lineOf(code, open.at), lines });
    }
  }
  return found;
}

function programLongFunctions() {
  const out = [];
  for (const file of sourceFiles(ROOT, (n) => /\.(cpp|hpp|h|cc)$/.test(n))) {
    const rel = relative(ROOT, file).split(sep).join('/');
    if (NOT_PROGRAM.test(rel)) continue;
    for (const f of longFunctions(readFileSync(file, 'utf8'))) out.push({ rel, ...f });
  }
  return out;
}

test('no function of the program runs over the limit unless it is a table', () => {
  const long = programLongFunctions();
  const open = (f) => OPEN_LONG.some(([rel, name]) => rel === f.rel && name === f.name);
  const fresh = long.filter((f) => !open(f)).map((f) => `${f.rel}:${f.line}: ${f.name} (${f.lines} lines)`);
  const gone = OPEN_LONG.filter(([rel, name]) => !long.some((f) => f.rel === rel && f.name === name));
  assert.deepEqual(fresh, [], `functions over ${LIMIT} lines:\n${fresh.join('\n')}`);
  assert.deepEqual(gone.map((g) => g.join(' ')), [], 'no longer over the limit: take them out of OPEN_LONG');
});

test('the scan measures functions, and only functions that are no table', () => {
  const body = (n) => Array.from({ length: n }, (_, i) => `  x += ${i};`).join('\n');
  const rows = (n) => Array.from({ length: n }, (_, i) => `      {"row${i}", ${i}},`).join('\n');
  const cases = [
    // [source, names found]
    [`int f(int x) {\n${body(110)}\n  return x;\n}\n`, ['f']],
    [`int f(int x) {\n${body(90)}\n  return x;\n}\n`, []],
    [`int A::g() const noexcept {\n${body(110)}\n}\n`, ['A::g']],
    [`auto h() -> int {\n${body(110)}\n}\n`, ['h']],
    [`A::A(int a) : a_(a), b_{a} {\n${body(110)}\n}\n`, ['A::A']],
    [`std::span<const Row> rows() {\n  static const Row table[] = {\n${rows(150)}\n  };\n  return table;\n}\n`, []],
    [`void k() {\n  if (a) {\n${body(60)}\n  }\n  for (;;) {\n${body(60)}\n  }\n}\n`, ['k']],
    // A long lambda inside a short function is the function's length; a class body is none.
    [`void m() {\n  auto l = [&](int y) {\n${body(110)}\n  };\n}\n`, ['m']],
    [`struct S {\n${body(110).replace(/x \+= (\d+);/g, 'int v$1;')}\n};\n`, []],
    // Braces inside comments and strings are no code.
    [`void n() {\n  // }\n  const char* s = "}";\n${body(110)}\n}\n`, ['n']],
  ];
  for (const [src, names] of cases)
    assert.deepEqual(
      longFunctions(src).map((f) => f.name),
      names,
      src.slice(0, 60),
    );
});
