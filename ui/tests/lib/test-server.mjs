// The test-mode UI server as browser tests reach it: the page's address with its token, commands,
// the calls the page made, fixtures and events.
import assert from 'node:assert/strict';
import fs from 'node:fs';

export function testServer(server) {
  const base = server.url;
  async function api(method, p, body) {
    const res = await fetch(base + p.slice(1), {
      method, headers: { 'X-Varo-Token': server.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(res.status, 200, `${method} ${p}`);
    return res.json();
  }
  const allCalls = async () => (await api('GET', '/__varo/test/calls')).calls;
  return {
    base,
    appUrl: `${base}?varo_token=${encodeURIComponent(server.token)}`,
    api,
    invoke: (cmd, args = {}) => api('POST', '/__varo/invoke', { cmd, args }),
    allCalls,
    calls: async (cmd) => (await allCalls()).filter((c) => c.cmd === cmd),
    reset: () => api('POST', '/__varo/test/reset', {}),
    fixtures: (f) => api('POST', '/__varo/test/fixtures', f),
  };
}

// Errors the app itself reports: the lines of its own error handler (Vue hands every component
// error to it, so they never reach the page as uncaught) and uncaught page errors. Each one fails
// the case that caused it.
const APP_ERROR = /^\[varo-ui\] (未处理的组件错误|未捕获的 Promise 拒绝)/;
export function watchAppErrors(context) {
  const seen = [];
  context.on('console', (m) => {
    if (m.type() === 'error' && APP_ERROR.test(m.text())) seen.push(`${m.text()} @ ${m.location().url || '?'}`);
  });
  context.on('weberror', (e) => {
    const err = e.error();
    // A case's own init script runs in every document, about:blank included, and may throw there;
    // only errors raised in code the app served count.
    const frames = String(err.stack || '').split('\n').slice(1).join('\n');
    if (/\bhttps?:\/\//.test(frames)) seen.push(`pageerror: ${err.stack}`);
  });
  const allowed = [];
  return {
    seen,
    // A case that provokes an error on purpose names it; every other one still fails the case.
    allow(pattern) { allowed.push(pattern); },
    check() {
      const left = seen.filter((line) => !allowed.some((p) => p.test(line)));
      if (left.length) throw new Error(`the app reported ${left.length} error(s):\n  ${left.join('\n  ')}`);
    },
  };
}

// What a failed case's pages showed, beside the run's other pictures: a failure seen once on a
// loaded machine must be readable afterwards.
async function keepFailedPages(context, name) {
  const dir = process.env.VARO_ARTIFACTS;
  if (!dir) return;
  const slug = name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 60);
  let n = 0;
  for (const page of context.pages()) {
    n += 1;
    const file = `${dir}/failed-${slug}-${n}.png`;
    try {
      fs.mkdirSync(dir, { recursive: true });
      await page.screenshot({ path: file, timeout: 10000 });
      console.log(`# the page as the case failed: ${file}`);
    } catch (e) {
      console.log(`# no picture of the failed page: ${e.message.split('\n')[0]}`);
    }
  }
}

// Named cases, each in a fresh browser context of the given size; prints "ok"/"not ok" lines and
// counts the failures.
export function caseRunner(browser, viewport, only = '') {
  let failures = 0;
  async function test(name, fn) {
    if (only && !name.includes(only)) return;
    const context = await browser.newContext({ viewport });
    const appErrors = watchAppErrors(context);
    try {
      await fn(context);
      appErrors.check();
      console.log(`ok - ${name}`);
    } catch (e) {
      failures += 1;
      console.log(`not ok - ${name}\n${e.stack}`);
      await keepFailedPages(context, name);
    } finally {
      // A route handler still fetching when the case ends would throw from a disposed response
      // after its page is gone, out of every case: the case is over, its routes' answers no longer
      // matter.
      for (const page of context.pages()) await page.unrouteAll({ behavior: 'ignoreErrors' });
      await context.unrouteAll({ behavior: 'ignoreErrors' });
      await context.close();
    }
  }
  return { test, failures: () => failures };
}

// The pixels of a picture the page can load (a data URL of a screenshot, say) as the browser's own
// decoder gives them: { width, height, rgba }, rgba a plain array of 4 values a pixel, row by row.
export async function pagePixels(page, url) {
  return page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return { width: c.width, height: c.height, rgba: [...g.getImageData(0, 0, c.width, c.height).data] };
  }, url);
}
