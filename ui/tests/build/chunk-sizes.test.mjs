// The built web UI has no script chunk over Vite's 500 kB warning limit, measured as Vite measures
// it (minified characters / 1000): a fresh clone's first build prints no "(!) Some chunks are
// larger than 500 kB" warning, and the limit is not raised to hide one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const ROOT = process.env.VARO_SOURCE_DIR || new URL('../../..', import.meta.url).pathname;
const DIST = process.env.VARO_WEB_DIST;
const LIMIT_KB = 500;

test('no script chunk of the build is over Vite\'s warning limit', { skip: !DIST && 'VARO_WEB_DIST not set' }, () => {
  const assets = join(DIST, 'assets');
  const scripts = readdirSync(assets).filter((n) => n.endsWith('.js'));
  assert.ok(scripts.length > 5, `no scripts in ${assets}`);
  const large = scripts
    .map((n) => ({ n, kb: readFileSync(join(assets, n), 'utf8').length / 1000 }))
    .filter(({ kb }) => kb > LIMIT_KB)
    .map(({ n, kb }) => `${n}: ${kb.toFixed(1)} kB`);
  assert.deepEqual(large, []);
});

test('the warning limit is Vite\'s own', () => {
  const config = readFileSync(join(ROOT, 'ui', 'web', 'vite.config.js'), 'utf8');
  assert.doesNotMatch(config, /chunkSizeWarningLimit/);
});
