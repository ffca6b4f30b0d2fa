// The floors of the house and what each may include are written once, in the README's floors
// table; this scan reads them from there. A feature that included another feature or app/ would
// tie two rooms together that are built and tested apart, and a unit whose header is included
// back by what it includes is no stack any more: whichever of the two changes, both rebuild and
// neither can be read alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, normalize, relative, sep } from 'node:path';
import { sourceFiles } from './tree.mjs';
import { codeOnly } from './cxx_text.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

// { folder: [folders it may include besides itself] | null (everything) } from the rows between
// the README's floors markers. "every feature" stands for the folders of the features' row.
export function floorsFrom(readme) {
  const start = readme.indexOf('<!-- floors: the test reads the rows below -->');
  const end = readme.indexOf('<!-- floors: end -->');
  assert.ok(start >= 0 && end > start, 'README.md has no floors table between its markers');
  const rows = readme.slice(start, end).split('\n').filter((l) => /^\|/.test(l)).slice(2);
  const names = (cell) => [...cell.matchAll(/`([a-z_]+)\/`/g)].map((m) => m[1]);
  const parsed = rows.map((row) => {
    const [, who, may] = row.split('|').map((c) => c.trim());
    return { who: names(who), may, isFeatures: /^the features/.test(who) };
  });
  const features = parsed.find((r) => r.isFeatures)?.who ?? [];
  const rules = {};
  for (const { who, may } of parsed) {
    let allowed;
    if (may === 'everything') allowed = null;
    else if (may === 'nothing') allowed = [];
    else allowed = [...names(may.replace(/\(never[^)]*\)/, '')), ...(/every feature/.test(may) ? features : [])];
    for (const w of who) rules[w] = allowed;
  }
  return rules;
}

export const MAY_INCLUDE = floorsFrom(readFileSync(join(ROOT, 'README.md'), 'utf8'));

// Test code (unit tests, fuzz targets, test support) may also stand on the developer tools: the
// fake world and the stand-in services live there.
const TEST_CODE = /(^|\/)(tests|fuzz|testing)(\/|$)/;

const isFile = (p) => statSync(p, { throwIfNoEntry: false })?.isFile() ?? false;

// The file of the tree (root-relative, with "/") that an include of `rel` names, as the compiler
// finds it: a quoted one beside the includer first, then (either spelling) under the root, the
// project's one include folder; null where it is none of ours (a system or library header).
// `..` and detours through other folders are resolved first, so they reach what they name.
export function resolveInclude(rel, include, quoted, root) {
  const candidates = [];
  if (quoted) candidates.push(join(dirname(rel), include));
  candidates.push(include);
  for (const c of candidates) {
    const n = normalize(c).split(sep).join('/');
    if (n.startsWith('../') || n.startsWith('/')) continue;
    if (isFile(join(root, n))) return n;
  }
  return null;
}

// [{line, include, target}] for every include of `src` that names a file of the tree.
export function includesOf(rel, src, root) {
  const found = [];
  codeOnly(src, { keepStrings: true }).split('\n').forEach((text, i) => {
    const m = /^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)/.exec(text);
    if (!m) return;
    const target = resolveInclude(rel, m[1] ?? m[2], m[1] !== undefined, root);
    if (target) found.push({ line: i + 1, include: m[1] !== undefined ? `"${m[1]}"` : `<${m[2]}>`, target });
  });
  return found;
}

// [{line, include}] for every include of `src` that its folder may not make.
export function includesAgainstFloors(file, src, root, rules = MAY_INCLUDE) {
  const rel = relative(root, file).split(sep).join('/');
  const top = rel.split('/')[0];
  const allowed = rules[top];
  if (!allowed) return [];
  const may = new Set([top, ...allowed, ...(TEST_CODE.test(rel) ? ['tools'] : [])]);
  return includesOf(rel, src, root).filter((f) => !may.has(f.target.split('/')[0]));
}

const CXX = (name) => /\.(cpp|hpp|h|cc|inc)$/.test(name);
const unitOf = (rel) => rel.replace(/\.(cpp|hpp|h|cc|inc)$/, '');

// The circles of units inside one top folder: a unit is a file and its header (`a.cpp` with
// `a.hpp`), and it stands on every unit of its folder whose file it includes. Each circle (a
// strongly connected set of two or more units) comes back sorted, as "a b c".
export function unitCircles(files) {
  const edges = new Map();
  for (const { rel, includes } of files) {
    const u = unitOf(rel);
    if (!edges.has(u)) edges.set(u, new Set());
    for (const t of includes) {
      const v = unitOf(t);
      if (v !== u && t.split('/')[0] === rel.split('/')[0]) edges.get(u).add(v);
    }
  }
  return circlesOf(edges);
}

// The circles of folders: a folder stands on every other folder (a subfolder or its parent
// included) that one of its files includes a file of, so two folders whose files include each
// other's are a circle even where no two units are.
export function folderCircles(files) {
  const edges = new Map();
  const folderOf = (rel) => rel.split('/').slice(0, -1).join('/') || '.';
  for (const { rel, includes } of files) {
    const a = folderOf(rel);
    if (!edges.has(a)) edges.set(a, new Set());
    for (const t of includes) if (folderOf(t) !== a) edges.get(a).add(folderOf(t));
  }
  return circlesOf(edges);
}

// Each strongly connected set of two or more nodes of `edges` (a Map of node to the Set of nodes
// it stands on), sorted, as "a b c".
function circlesOf(edges) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const circles = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const members = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        members.push(w);
      } while (w !== v);
      if (members.length > 1) circles.push(members.sort().join(' '));
    }
  };
  for (const v of [...edges.keys()].sort()) if (!index.has(v)) visit(v);
  return circles.sort();
}

// Circles still standing in folders whose turn has not come; each is to be opened, never added
// to. A circle that is gone must leave this list too, so that it cannot come back unseen.
const OPEN_CIRCLES = [
  'account/cloud_sync account/settings_sync account/sync_formats',
  'core/applog core/shutdown core/threads',
  'display/displays display/filter display/nvidia',
  'matches/vision matches/vision_module',
  'performance/adapter_text performance/background performance/process_tuning performance/registry_adapters',
];

// Folders of product code whose files include each other's, held like OPEN_CIRCLES: to be opened,
// never added to.
const OPEN_FOLDER_CIRCLES = [
];

function treeFiles() {
  return [...sourceFiles(ROOT, CXX)].map((file) => {
    const rel = relative(ROOT, file).split(sep).join('/');
    return { file, rel, src: readFileSync(file, 'utf8') };
  });
}

test('the floors table names every folder with C++ code', () => {
  const tops = new Set(treeFiles().map((f) => f.rel.split('/')[0]).filter((t) => !t.includes('.')));
  const unnamed = [...tops].filter((t) => !(t in MAY_INCLUDE));
  assert.deepEqual(unnamed, [], `folders missing from the floors table in README.md: ${unnamed.join(', ')}`);
});

test('every include stays on its floor', () => {
  const faults = [];
  for (const { file, rel, src } of treeFiles()) {
    for (const f of includesAgainstFloors(file, src, ROOT)) faults.push(`${rel}:${f.line}: #include ${f.include}`);
  }
  assert.deepEqual(faults, [], `includes against the floors:\n${faults.join('\n')}`);
});

test('no unit includes, inside its folder, a header that includes it back', () => {
  const files = treeFiles().map(({ rel, src }) => ({ rel, includes: includesOf(rel, src, ROOT).map((f) => f.target) }));
  const circles = unitCircles(files);
  const fresh = circles.filter((c) => !OPEN_CIRCLES.includes(c));
  const gone = OPEN_CIRCLES.filter((c) => !circles.includes(c));
  assert.deepEqual(fresh, [], `units that include each other back:\n${fresh.join('\n')}`);
  assert.deepEqual(gone, [], `circles no longer there (or changed): take them out of OPEN_CIRCLES:\n${gone.join('\n')}`);
});

test('no folder of product code includes one that includes it back', () => {
  const product = treeFiles().filter(({ rel }) => !TEST_CODE.test(rel) && !/^(tools|bench|tests)\//.test(rel));
  const files = product.map(({ rel, src }) => ({ rel, includes: includesOf(rel, src, ROOT).map((f) => f.target) }));
  const circles = folderCircles(files);
  const fresh = circles.filter((c) => !OPEN_FOLDER_CIRCLES.includes(c));
  const gone = OPEN_FOLDER_CIRCLES.filter((c) => !circles.includes(c));
  assert.deepEqual(fresh, [], `folders that include each other back:\n${fresh.join('\n')}`);
  assert.deepEqual(gone, [], `circles no longer there (or changed): take them out of OPEN_FOLDER_CIRCLES:\n${gone.join('\n')}`);
});

test('the scan sees an include placed against the floors, however spelled', () => {
  // Only includes of files that exist count, so each case names a real file of the folder.
  const real = (folder) => relative(ROOT, [...sourceFiles(join(ROOT, folder), CXX)][0]).split(sep).join('/');
  const share = real('share');
  const app = real('app');
  const cases = [
    // [includer, include line, refused]
    ['recorder/session.cpp', `#include "${share}"`, true],
    ['recorder/session.cpp', `#include <${share}>`, true],
    ['recorder/session.cpp', `#include "../${share}"`, true],
    ['recorder/sub/x.cpp', `#include "../../${share}"`, true],
    ['core/x.cpp', `#include "core/../${app}"`, true],
    ['core/x.cpp', `#  include <./core/../${app}>`, true],
    ['media/encode/x.cpp', `#include "${real('recorder')}"`, true],
    ['core/x.cpp', `#include "${real('platform')}"`, true],
    ['net/x.cpp', `#include "${real('account')}"`, true],
    ['share/x.cpp', `#include "${app}"`, true],
    ['share/x.cpp', `#include "${real('tools')}"`, true],
    ['share/tests/x_test.cpp', `#include "${real('tools')}"`, false],
    ['recorder/session.cpp', `#include "${real('media')}"`, false],
    ['recorder/session.cpp', `#include "../${real('media')}"`, false],
    ['app/run.cpp', `#include <${share}>`, false],
    ['media/capture/x.cpp', `#include "${real('capture_helper')}"`, false],
    ['platform/x.cpp', '#include <net/if.h>', false],
  ];
  for (const [includer, line, refused] of cases) {
    const got = includesAgainstFloors(join(ROOT, includer), `// a line\n${line}\n`, ROOT).length > 0;
    assert.equal(got, refused, `${includer}: ${line}`);
  }
  // Inside a comment or a string it is no include.
  assert.deepEqual(
    includesAgainstFloors(join(ROOT, 'core/x.cpp'), `// #include "${app}"\nconst char* s = "#include <${app}>";\n`, ROOT),
    [],
  );
});

test('the floors table reads as the README writes it', () => {
  assert.deepEqual(MAY_INCLUDE.core, []);
  assert.deepEqual(MAY_INCLUDE.platform, ['core']);
  assert.ok(MAY_INCLUDE.replay.includes('media') && !MAY_INCLUDE.replay.includes('share'));
  assert.ok(!MAY_INCLUDE.replay.includes('app') && !MAY_INCLUDE.replay.includes('ui'));
  assert.ok(MAY_INCLUDE.app.includes('share') && MAY_INCLUDE.app.includes('ui'));
  assert.equal(MAY_INCLUDE.tools, null);
});

test('the circle scan finds units that include each other back, and only those', () => {
  const circles = unitCircles([
    { rel: 'replay/session.cpp', includes: ['replay/session.hpp', 'replay/writing.hpp', 'replay/types.hpp'] },
    { rel: 'replay/writing.hpp', includes: ['replay/session.hpp'] },
    { rel: 'replay/a.cpp', includes: ['replay/b.hpp'] },
    { rel: 'replay/b.cpp', includes: ['replay/c.hpp'] },
    { rel: 'replay/c.hpp', includes: ['replay/a.hpp'] },
    { rel: 'replay/d.cpp', includes: ['replay/types.hpp', 'media/x.hpp'] },
    { rel: 'media/x.cpp', includes: ['replay/d.hpp'] },
  ]);
  assert.deepEqual(circles, ['replay/a replay/b replay/c', 'replay/session replay/writing']);
});

test('the folder scan finds folders that include each other back, through their parents too', () => {
  const circles = folderCircles([
    { rel: 'share/commands.cpp', includes: ['share/session/session.hpp'] },
    { rel: 'share/session/validate.hpp', includes: ['share/video_profile.hpp'] },
    { rel: 'share/link/a.cpp', includes: ['share/components/b.hpp'] },
    { rel: 'share/components/b.cpp', includes: ['core/x.hpp'] },
    { rel: 'media/a/x.cpp', includes: ['media/b/y.hpp'] },
    { rel: 'media/b/y.cpp', includes: ['media/c/z.hpp'] },
    { rel: 'media/c/z.hpp', includes: ['media/a/w.hpp'] },
    { rel: 'core/x.cpp', includes: ['core/x.hpp'] },
  ]);
  assert.deepEqual(circles, ['media/a media/b media/c', 'share share/session']);
});
