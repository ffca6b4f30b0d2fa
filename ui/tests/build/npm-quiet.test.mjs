// The build's npm commands (ui/CMakeLists.txt, which scripts/run builds through) print no notice
// that a newer npm exists: on a fresh machine npm looks for one and says so at the end of a run,
// words of no use to whoever builds the program. A registry on loopback offers a newer npm, so
// that npm has something to announce without going anywhere.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const ROOT = process.env.VARO_SOURCE_DIR || new URL('../../..', import.meta.url).pathname;
const NOTICE = /version of npm available/i;

const registry = http.createServer((req, res) => {
  const doc = {
    name: 'npm',
    'dist-tags': { latest: '999.0.0' },
    versions: { '999.0.0': { name: 'npm', version: '999.0.0', dist: { tarball: 'http://127.0.0.1:9/npm.tgz' } } },
  };
  res.setHeader('content-type', 'application/json');
  res.end(JSON.stringify(doc));
});
await new Promise((done) => registry.listen(0, '127.0.0.1', done));
const registryUrl = `http://127.0.0.1:${registry.address().port}/`;
const work = mkdtempSync(join(tmpdir(), 'varo-npm-quiet-'));
after(() => {
  registry.close();
  rmSync(work, { recursive: true, force: true });
});

// A project with no dependencies whose build does nothing, and what the build's own lines ask of npm.
function project(name) {
  const dir = join(work, name);
  mkdirSync(join(dir, 'project'), { recursive: true });
  const pkg = { name: 'quiet', version: '1.0.0', private: true, scripts: { build: 'node -e "" --' } };
  writeFileSync(join(dir, 'project', 'package.json'), JSON.stringify(pkg));
  writeFileSync(join(dir, 'project', 'package-lock.json'), JSON.stringify({
    name: 'quiet', version: '1.0.0', lockfileVersion: 3, requires: true,
    packages: { '': { name: 'quiet', version: '1.0.0' } },
  }));
  return dir;
}

// Bounded: a hung npm is ended (SIGTERM, then SIGKILL) and fails the test.
function npm(args, dir) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, npm_config_registry: registryUrl, npm_config_update_notifier: 'true' };
    // npm stays quiet in a CI run whatever it is told; the build is judged as on a user's machine.
    for (const k of Object.keys(env)) if (k === 'CI' || k.startsWith('CI_') || k === 'CONTINUOUS_INTEGRATION') delete env[k];
    const child = spawn('npm', args, { cwd: join(dir, 'project'), env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const term = setTimeout(() => child.kill('SIGTERM'), 60_000);
    const kill = setTimeout(() => child.kill('SIGKILL'), 70_000);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(term);
      clearTimeout(kill);
      if (signal) reject(new Error(`npm ${args.join(' ')} ended by ${signal}:\n${out}`));
      else resolve({ code, out });
    });
  });
}

// Every npm command line of the build, with its cache moved into `dir`.
function buildCommands(dir) {
  const cmake = readFileSync(join(ROOT, 'ui', 'CMakeLists.txt'), 'utf8');
  const lines = cmake.split('\n').filter((l) => l.includes('${VARO_NPM} '));
  return lines.map((l) => l.slice(l.indexOf('${VARO_NPM} ') + '${VARO_NPM} '.length).trim().split(/\s+/)
    .map((a) => a.replace('${VARO_WEB_BIN}/npm-cache', join(dir, 'cache'))));
}

// Each command twice, each time in a folder of its own (npm looks once a week, by a file beside its
// cache): without its --no-update-notifier and its log level, so that the test is seen to catch a
// notice at all in that form, and as the build writes it.
const LOUDER = (a) => a !== '--no-update-notifier' && a !== '--silent' && !a.startsWith('--loglevel');
test('the build\'s npm commands print no update notice', async () => {
  const commands = buildCommands(work);
  assert.ok(commands.some((c) => c[0] === 'ci') && commands.some((c) => c[0] === 'run'), JSON.stringify(commands));
  for (const [i, command] of commands.entries()) {
    const control = project(`control-${i}`);
    const loud = await npm(buildCommands(control)[i].filter(LOUDER), control);
    assert.equal(loud.code, 0, loud.out);
    assert.match(loud.out, NOTICE, `npm ${command.filter(LOUDER).join(' ')}`);
    const dir = project(`build-${i}`);
    const args = buildCommands(dir)[i];
    const r = await npm(args, dir);
    assert.equal(r.code, 0, `npm ${args.join(' ')}:\n${r.out}`);
    assert.doesNotMatch(r.out, NOTICE, `npm ${args.join(' ')}`);
  }
});
