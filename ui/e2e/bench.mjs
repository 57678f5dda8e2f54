// Page figures for docs/benchmarks.md: gzip sizes of the built bundles, and
// in headless chromium against the real program the time from navigation
// to the board drawing the first live snapshot, next to the time to load
// the built-in "я жив" page of a program that has no page compiled in.
// Usage: node e2e/bench.mjs <rechevik with the page> [<rechevik without it>]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Harness } from './harness.mjs';

const runs = Number(process.env.RECH_BENCH_RUNS || 10);
const [withPage, withoutPage] = process.argv.slice(2);
const dist = join(dirname(fileURLToPath(import.meta.url)), '../../web/dist/assets');

function bundles() {
  const sum = { js: [0, 0], css: [0, 0] };
  for (const f of readdirSync(dist)) {
    const kind = f.endsWith('.js') ? 'js' : f.endsWith('.css') ? 'css' : null;
    if (!kind) continue;
    const bytes = readFileSync(join(dist, f));
    sum[kind][0] += statSync(join(dist, f)).size;
    sum[kind][1] += gzipSync(bytes, { level: 9 }).length;
    console.log(`${f}: ${bytes.length} B, gzip ${gzipSync(bytes, { level: 9 }).length} B`);
  }
  return sum;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(exe, startRecording, probe) {
  const h = new Harness(exe);
  try {
    await h.startPulse();
    await h.startProgram();
    if (startRecording) {
      const res = await fetch(h.url + 'api/record/start', { method: 'POST' });
      if (!res.ok) throw new Error('start: ' + (await res.text()));
    }
    const browser = await h.startBrowser();
    const times = [];
    for (let i = 0; i < runs + 1; i++) {
      const ctx = await browser.newContext();
      const page = await ctx.newPage();
      await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
      await page.goto(h.url, { waitUntil: 'commit' });
      const t = await page.waitForFunction(probe, null, { polling: 'raf', timeout: 30000 });
      const ms = await t.jsonValue();
      if (i > 0) times.push(ms); // the first load warms the program and the browser
      await ctx.close();
    }
    if (startRecording) await fetch(h.url + 'api/record/stop', { method: 'POST' });
    return times;
  } finally {
    await h.stop();
  }
}

const sizes = bundles();
console.log(`JS total ${sizes.js[0]} B, gzip ${sizes.js[1]} B; CSS total ${sizes.css[0]} B, gzip ${sizes.css[1]} B`);
// What index.html itself pulls in (the gallery and the board showcase load
// their own chunks only when opened).
const html = readFileSync(join(dist, '../index.html'), 'utf8');
let first = 0;
for (const [, f] of html.matchAll(/"\/assets\/([^"]+)"/g)) first += gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
console.log(`loaded by index.html: gzip ${first} B`);

const drawn = await measure(withPage, true, () => {
  const c = document.querySelector('canvas.board');
  return c && (c.getAttribute('aria-label') || '').includes('ИДЁТ ЗАПИСЬ') ? performance.now() : false;
});
console.log(`first snapshot drawn: median ${median(drawn).toFixed(0)} ms, min ${Math.min(...drawn).toFixed(0)}, max ${Math.max(...drawn).toFixed(0)} (${runs} loads)`);
if (withoutPage) {
  const alive = await measure(withoutPage, false, () =>
    document.readyState === 'complete' && (document.querySelector('h1')?.textContent || '') === 'я жив' ? performance.now() : false);
  console.log(`built-in "я жив" page loaded: median ${median(alive).toFixed(0)} ms, min ${Math.min(...alive).toFixed(0)}, max ${Math.max(...alive).toFixed(0)} (${runs} loads)`);
}
