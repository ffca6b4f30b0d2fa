// The house has floors, and an include may only reach down or sideways within its own room:
// core <- platform <- (capture_helper's record formats, media, net, gamefiles, ui) <- features
// <- app <- tools, bench. A feature that included another feature or app/ would tie two rooms
// together that are built and tested apart; this scan keeps such includes out of the sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { sourceFiles } from './tree.mjs';
import { codeOnly } from './cxx_text.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

const FEATURES = [
  'share', 'recorder', 'replay', 'matches', 'liveapi', 'performance', 'crosshair', 'gamecfg',
  'display', 'launcher', 'streams', 'news', 'esports', 'account', 'maintenance',
];
const FLOORS_BELOW_FEATURES = ['core', 'platform', 'capture_helper', 'media', 'net', 'gamefiles'];

// What each top folder may include besides itself. Folders left out (tools, bench, tests) stand
// on everything.
export const MAY_INCLUDE = {
  core: [],
  platform: ['core'],
  capture_helper: ['core', 'platform'],
  media: ['core', 'platform', 'capture_helper'],
  net: ['core', 'platform'],
  gamefiles: ['core', 'platform'],
  ui: ['core', 'platform'],
  ...Object.fromEntries(FEATURES.map((f) => [f, FLOORS_BELOW_FEATURES])),
  app: [...FLOORS_BELOW_FEATURES, 'ui', ...FEATURES],
};

// Test code (unit tests, fuzz targets, test support) may also stand on the developer tools: the
// fake world and the stand-in services live there.
const TEST_CODE = /(^|\/)(tests|fuzz|testing)(\/|$)/;

// The folder of the project that a quoted include names, or null where it is not one of ours
// (a library's own "media/base/..." header, a file beside the includer).
export function projectFolderOf(include, root) {
  const slash = include.indexOf('/');
  if (slash <= 0) return null;
  return existsSync(join(root, include)) ? include.slice(0, slash) : null;
}

// [{line, include}] for every quoted include of `src` that its folder may not make.
export function includesAgainstFloors(file, src, root) {
  const rel = relative(root, file).split(sep).join('/');
  const top = rel.split('/')[0];
  const allowed = MAY_INCLUDE[top];
  if (!allowed) return [];
  const may = new Set([top, ...allowed, ...(TEST_CODE.test(rel) ? ['tools'] : [])]);
  const found = [];
  const lines = codeOnly(src, { keepStrings: true }).split('\n');
  lines.forEach((text, i) => {
    const m = /^\s*#\s*include\s*"([^"]+)"/.exec(text);
    if (!m) return;
    const folder = projectFolderOf(m[1], root);
    if (folder && !may.has(folder)) found.push({ line: i + 1, include: m[1] });
  });
  return found;
}

const CXX = (name) => /\.(cpp|hpp|h|cc|inc)$/.test(name);

test('every include stays on its floor', () => {
  const faults = [];
  for (const file of sourceFiles(ROOT, CXX)) {
    for (const f of includesAgainstFloors(file, readFileSync(file, 'utf8'), ROOT)) {
      faults.push(`${relative(ROOT, file)}:${f.line}: #include "${f.include}"`);
    }
  }
  assert.deepEqual(faults, [], `includes against the floors:\n${faults.join('\n')}`);
});

test('the scan sees an include placed against the floors', () => {
  const cases = [
    // [includer, include, refused]
    ['recorder/session.cpp', 'share/session/session.hpp', true],
    ['media/encode/x.cpp', 'recorder/settings.hpp', true],
    ['core/x.cpp', 'platform/hotkey.hpp', true],
    ['net/x.cpp', 'account/account.hpp', true],
    ['share/x.cpp', 'app/commands.hpp', true],
    ['share/x.cpp', 'tools/fakeworld/fixture.hpp', true],
    ['share/tests/x_test.cpp', 'tools/fakeworld/fixture.hpp', false],
    ['recorder/session.cpp', 'media/capture/capture_client.hpp', false],
    ['app/run.cpp', 'share/session/session.hpp', false],
    ['media/capture/x.cpp', 'capture_helper/record_format.hpp', false],
  ];
  for (const [includer, include, refused] of cases) {
    // Only includes of files that exist count, so the case's include must name a real file.
    const folder = include.split('/')[0];
    const real = [...sourceFiles(join(ROOT, folder), CXX)][0];
    const target = relative(ROOT, real).split(sep).join('/');
    const src = `// a line\n#include "${target}"\n`;
    const got = includesAgainstFloors(join(ROOT, includer), src, ROOT).length > 0;
    assert.equal(got, refused, `${includer} including ${target}`);
  }
  // Inside a comment or a string it is no include.
  assert.deepEqual(
    includesAgainstFloors(join(ROOT, 'core/x.cpp'), '// #include "app/main.cpp"\nconst char* s = "#include \\"app/x\\"";\n', ROOT),
    [],
  );
});
