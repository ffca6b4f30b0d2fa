// Every tracked C++ file is in the house style of .clang-format, as clang-format 14 (Debian 12's)
// writes it: a later clang-format breaks some lines differently, and a check that followed
// whichever one is installed would fail on files nobody touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, sep } from 'node:path';
import { sourceFiles } from './tree.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;
const CXX = /\.(cpp|hpp|h|cc|inc)$/;

function clangFormat() {
  for (const exe of ['clang-format-14', 'clang-format']) {
    const r = spawnSync(exe, ['--version'], { encoding: 'utf8' });
    if (r.status === 0 && / version 14\./.test(r.stdout)) return exe;
  }
  assert.fail('clang-format 14 is not installed (bash scripts/setup installs it)');
}

// The C++ files under version control; a tree without git (an unpacked archive) is walked.
function trackedCxx(root) {
  const r = spawnSync('git', ['-C', root, 'ls-files', '-z'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status === 0) return r.stdout.split('\0').filter((f) => CXX.test(f));
  return [...sourceFiles(root, (n) => CXX.test(n))].map((f) => relative(root, f).split(sep).join('/'));
}

// The files of `files` (relative to `root`) that clang-format would change, judged by the
// .clang-format found above each file.
export function misformatted(exe, root, files) {
  const bad = new Set();
  for (let i = 0; i < files.length; i += 200) {
    const batch = files.slice(i, i + 200);
    const r = spawnSync(exe, ['--dry-run', '--Werror', ...batch], { cwd: root, encoding: 'utf8', maxBuffer: 64 << 20 });
    if (r.error) throw r.error;
    for (const m of r.stderr.matchAll(/^(.+?):\d+:\d+: (?:error|warning): code should be clang-formatted/gm)) bad.add(m[1]);
    if (r.status !== 0 && bad.size === 0) assert.fail(`clang-format failed: ${r.stderr.slice(0, 2000)}`);
  }
  return [...bad].sort();
}

test('every tracked C++ file is formatted', () => {
  const exe = clangFormat();
  const files = trackedCxx(ROOT);
  assert.ok(files.length > 100, `only ${files.length} C++ files found under ${ROOT}`);
  const bad = misformatted(exe, ROOT, files);
  assert.deepEqual(bad, [], `not in the house style (clang-format -i them):\n${bad.join('\n')}`);
});

test('the check sees a misformatted file', () => {
  const exe = clangFormat();
  const dir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'format-check-'));
  try {
    copyFileSync(join(ROOT, '.clang-format'), join(dir, '.clang-format'));
    writeFileSync(join(dir, 'good.cpp'), 'int add(int a, int b) { return a + b; }\n');
    writeFileSync(join(dir, 'bad.cpp'), 'int add(int a,int b){\nreturn a+b;}\n');
    writeFileSync(join(dir, 'bad.hpp'), '#pragma once\nstruct   S { int x; };\n');
    assert.deepEqual(misformatted(exe, dir, ['good.cpp', 'bad.cpp', 'bad.hpp']), ['bad.cpp', 'bad.hpp']);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
