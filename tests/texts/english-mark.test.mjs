// A library's own words (ec.message(), what(), strerror, pa_strerror, …) reach a player only behind
// the "详情" mark (text::with_detail and the *_with_detail helpers): the views fold them, the log
// keeps them. This reads the C++ sources for every place where such words are joined into a Chinese
// sentence, handed to fail() as the text itself, or returned as a text, without the mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { relative } from 'node:path';
import { sourceFiles } from '../source/tree.mjs';
import { codeOnly } from '../source/cxx_text.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

// The calls whose answer is a library's own English.
const LIBRARY_WORDS =
  /(?:\.|->)message\(\)|\.what\(\)|\b(?:pa_|snd_|gai_|curl_easy_|easy_)?strerror(?:_r|_l)?\s*\(|\bdlerror\(\)|\bsqlite3_errmsg\(/g;
const HAN = /\p{Script=Han}/u;
const MARKED = /(?:^|::|_)with_detail$/;

const lineAt = (src, at) => src.slice(0, at).split('\n').length;

// The identifier before an opening bracket at `at` ("fail" for "fail(", "ChannelFailed" for
// "ChannelFailed{"), or "" when none stands there.
function callee(code, at) {
  let j = at - 1;
  while (j >= 0 && /\s/.test(code[j])) j--;
  let k = j;
  while (k >= 0 && /[A-Za-z0-9_:]/.test(code[k])) k--;
  return code.slice(k + 1, j + 1);
}

// Where the statement around `at` begins, and the calls and brace initialisers that enclose `at`,
// innermost first.
function enclosing(code, at) {
  const calls = [];
  let parens = 0;
  let braces = 0;
  for (let i = at - 1; i >= 0; i--) {
    const c = code[i];
    if (c === ')') parens++;
    else if (c === '(') {
      if (parens > 0) parens--;
      else calls.push(callee(code, i));
    } else if (c === '}') braces++;
    else if (c === '{') {
      if (braces > 0) braces--;
      else if (callee(code, i)) calls.push(callee(code, i));
      else return { start: i + 1, calls };
    } else if (c === ';' && parens === 0 && braces === 0) return { start: i + 1, calls };
  }
  return { start: 0, calls };
}

function statementEnd(code, from) {
  let depth = 0;
  for (let j = from; j < code.length; j++) {
    const c = code[j];
    if (c === '(' || c === '{') depth++;
    else if (c === ')' || c === '}') {
      if (--depth < 0) return j;
    } else if (c === ';' && depth <= 0) return j;
  }
  return code.length;
}

// Why the library words at `at` (of length `len`) reach a player unmarked, or "".
function verdict(code, kept, at, len) {
  const { start, calls } = enclosing(code, at);
  if (calls.some((c) => MARKED.test(c))) return { why: '', start };
  const end = statementEnd(code, at + len);
  const statement = kept.slice(start, end);
  const head = statement.trim();
  let why = '';
  if (HAN.test(statement)) why = 'joined into a Chinese sentence';
  else if (calls.some((c) => /(^|::)fail$/.test(c))) why = 'the failure text itself';
  else if (/^(co_)?return\b/.test(head) && calls.every((c) => c === 'std::string' || c === 'string')) why = 'returned as a text';
  return { why, start, end, head };
}

// The end of the block that holds `at`, or of the one around that (`levels` 2).
function blockEnd(code, at, levels = 1) {
  let depth = 0;
  for (let j = at; j < code.length; j++) {
    if (code[j] === '{') depth++;
    else if (code[j] === '}' && --depth < 0 && --levels === 0) return j;
    if (depth < 0) depth = 0;
  }
  return code.length;
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The findings of one C++ file's text: "line: why: statement". Words kept in a local first
// ("std::string what = e.what();", "failure = e.what();") are followed through the rest of its block.
export function unmarked(src) {
  const code = codeOnly(src);
  const kept = codeOnly(src, { keepStrings: true });
  const found = [];
  const report = (at, why, head) => found.push(`${lineAt(src, at)}: ${why}: ${head.replace(/\s+/g, ' ').slice(0, 160)}`);
  for (const m of code.matchAll(LIBRARY_WORDS)) {
    const v = verdict(code, kept, m.index, m[0].length);
    if (v.why) {
      report(m.index, v.why, v.head);
      continue;
    }
    const held = /^\s*((?:const\s+)?(?:std::)?(?:string|auto)\s+)?([A-Za-z_][\w.]*(?:->\w+)?)\s*=[^=]/.exec(code.slice(v.start, m.index));
    if (!held || v.end === undefined) continue;
    const name = held[2];
    // A local declared here lives to its block's end; one assigned here (declared before a try, the
    // words set in its catch) is read after that block too.
    const stop = blockEnd(code, v.end, held[1] ? 1 : 2);
    for (const use of code.slice(v.end, stop).matchAll(new RegExp(`(?<![\\w.>])${escape(name)}(?![\\w(])`, 'g'))) {
      const at = v.end + use.index;
      const u = verdict(code, kept, at, name.length);
      if (u.why && !/^\s*[\w.]+\s*=[^=]/.test(kept.slice(u.start, at + name.length + 3))) {
        report(at, `${u.why} (through ${name})`, u.head);
        break;
      }
    }
  }
  return found;
}

// Places that hand a library's words on as such, on purpose.
const ALLOWED = [
  {
    why: 'the text helper itself: error_code_text keeps a foreign category\'s own message, and its _with_detail form puts it behind the mark',
    file: 'core/text.cpp',
    when: (f) => f.includes('return ec.message()'),
  },
  {
    why: 'the loader\'s stand-in for curl_easy_strerror: it is the library call',
    file: 'net/curl_lib.hpp',
    when: (f) => f.includes('return api().easy_strerror(c'),
  },
];

const CPP = /\.(cc|cpp|h|hpp)$/;
const SKIP = new Set(['tests', 'fuzz', 'bench', 'tools', 'testing']);
const TEST_FILE = /_test\.(cpp|hpp)$|(^|_)fake[_.]/;

test('the reader finds library words joined unmarked and passes the marked ones', () => {
  const cases = [
    ['return fail(fmt::format("保存失败：{}", ec.message()));', 1],
    ['log("warn", fmt::format("无法改名（{}）：{}", p, ec.message()));', 1],
    ['out = ChannelFailed{fmt::format("直连请求异常结束：{}", e.what()), std::nullopt, false};', 1],
    ['if (ec) co_return fail(ec.message());', 1],
    ['std::string context_error(Query& q) { return q.pa.strerror(q.pa.context_errno(q.context)); }', 1],
    ['return fail(text::with_detail("EA Desktop 配置不是有效 JSON", e.what()));', 0],
    ['return fail(fmt::format("读取失败：{}", text::error_code_text_with_detail(ec)));', 0],
    ['ChannelFailed{text::with_detail("直连请求异常结束", e.what()), std::nullopt, false};', 0],
    // English alone, for a protocol or a test, is not a player's sentence.
    ['return Fail("capture-control-read", std::strerror(errno));', 0],
    ['// 注释里的 ec.message() 不算\nint n = 0;', 0],
    ['auto s = "字符串里的 e.what() 不算";', 0],
    ['const std::string detail = ec.message();\nreturn fail(text::with_detail("失败", detail));', 0],
    // Kept in a local first, then joined.
    ['std::string what = e.what();\nif (x) what = what.substr(2);\nreturn fail("落点数据解析失败：" + what);', 1],
    ['try { failure = run(); } catch (const std::exception& e) { failure = e.what(); }\nif (failure) VARO_LOG("info", kModule, "采集记录流中断：{}", *failure);', 1],
    ['{ { std::string w = e.what(); } }\nlog(fmt::format("中断：{}", w));', 0],
  ];
  for (const [src, n] of cases) assert.equal(unmarked(src).length, n, src);
});

test('no Chinese sentence is followed by a library\'s raw English', () => {
  const found = [];
  let files = 0;
  for (const file of sourceFiles(ROOT, (n) => CPP.test(n) && !TEST_FILE.test(n), SKIP)) {
    files++;
    const src = readFileSync(file, 'utf8');
    const name = relative(ROOT, file);
    for (const f of unmarked(src)) if (!ALLOWED.some((a) => a.file === name && a.when(f))) found.push(`${name}:${f}`);
  }
  assert.ok(files > 100, `no C++ sources under ${ROOT}`);
  assert.deepEqual(found, []);
});
