// Meeting page figures for docs/benchmarks.md: a 3-hour meeting of 3000
// rows in headless chromium against the real program — time from
// navigation to the first drawn row, frame times while the dialogue is
// scrolled end to end, and while the marked row follows playback at 2×.
// Usage: node e2e/bench-meeting.mjs <path to rechevik>
import { mkdirSync, writeFileSync, openSync, writeSync, ftruncateSync, closeSync } from 'node:fs';
import { loadavg, cpus } from 'node:os';
import { join } from 'node:path';
import { Harness, wavHeader } from './harness.mjs';

const runs = Number(process.env.RECH_BENCH_RUNS || 5);
const hours = 3;
const seconds = hours * 3600;
const rowsCount = 3000;

// A silent WAV of `sec` seconds, 16 kHz mono 16-bit, written sparse.
function wav(path, sec) {
  const h = wavHeader(sec);
  const fd = openSync(path, 'w');
  writeSync(fd, h);
  ftruncateSync(fd, 44 + 2 * 16000 * sec);
  closeSync(fd);
}

const words = 'бюджет квартал срок релиз договорились проверить отчёт команда клиент задача план вопрос решение дизайн тест'.split(' ');
function seed(records, name) {
  const dir = join(records, name);
  mkdirSync(join(dir, 'out'), { recursive: true });
  const step = seconds / rowsCount;
  const rows = [];
  for (let i = 0; i < rowsCount; i++) {
    const them = i % 3 !== 2;
    const len = 6 + ((i * 7) % 30); // 6…35 words: rows of one to four lines
    const text = Array.from({ length: len }, (_, k) => words[(i + k * 3) % words.length]).join(' ');
    rows.push({ start: i * step + 0.2, end: (i + 1) * step - 0.1, who: them ? 'Собеседник ' + ((i % 4) + 1) : 'Я', ...(them ? { speaker: (i % 4) + 1 } : {}), text });
  }
  writeFileSync(join(dir, 'out', 'dialogue.json'), JSON.stringify({ rows }));
  writeFileSync(join(dir, 'transcript.md'), '# Транскрипт\n');
  writeFileSync(join(dir, 'notes.tsv'), Array.from({ length: 40 }, (_, i) => `${i * 270 + 5}\tзаметка ${i}`).join('\n') + '\n');
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify({ human_name: 'три часа', duration_seconds: seconds }) + '\n');
  wav(join(dir, 'me.wav'), seconds);
  wav(join(dir, 'them.wav'), seconds);
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const fmt = (xs) => `median ${pct(xs, 0.5).toFixed(1)} ms, p95 ${pct(xs, 0.95).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}`;

const h = new Harness(process.argv[2]);
const load0 = loadavg();
try {
  await h.startPulse();
  await h.startProgram();
  const name = '2026-03-14_10-30_b3c4';
  seed(h.records, name);
  const browser = await h.startBrowser();

  const firstRow = [];
  const afterAnswer = []; // from the dialogue's answer to the first drawn row
  const serverTime = []; // the dialogue request, sent to answered
  for (let i = 0; i < runs + 1; i++) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await ctx.newPage();
    await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
    await page.goto(h.url + '#/meetings/' + name, { waitUntil: 'commit' });
    const t = await page.waitForFunction(() => (document.querySelector('.drow') ? performance.now() : false), null, { polling: 'raf', timeout: 60000 });
    const drawnAt = await t.jsonValue();
    const answered = await page.evaluate(() => performance.getEntriesByType('resource').find((e) => e.name.endsWith('/dialogue'))?.responseEnd ?? NaN);
    if (i > 0) {
      firstRow.push(drawnAt);
      afterAnswer.push(drawnAt - answered);
      serverTime.push(await page.evaluate(() => { const e = performance.getEntriesByType('resource').find((x) => x.name.endsWith('/dialogue')); return e ? e.responseEnd - e.startTime : NaN; }));
    }
    if (i === runs) {
      const entries = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => `${e.name.replace(/^https?:\/\/[^/]+/, '')} ${e.startTime.toFixed(0)}→${e.responseEnd.toFixed(0)} ms`));
      const nav = await page.evaluate(() => { const n = performance.getEntriesByType('navigation')[0]; return `document ${n.responseEnd.toFixed(0)} ms, DOMContentLoaded ${n.domContentLoadedEventEnd.toFixed(0)} ms`; });
      console.log('last load: ' + nav + '\n  ' + entries.join('\n  '));
    }
    await ctx.close();
  }
  console.log(`first row drawn after navigation: ${fmt(firstRow)} (${runs} loads)`);
  console.log(`  of which GET /dialogue (3000 rows, sent to answered): ${fmt(serverTime)}`);
  console.log(`  and from its answer to the first drawn row: ${fmt(afterAnswer)}`);

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
  await page.goto(h.url + '#/meetings/' + name);
  await page.locator('.drow').first().waitFor({ timeout: 60000 });
  await page.waitForFunction(() => [...document.querySelectorAll('.mplayer audio')].every((a) => Number.isFinite(a.duration)), null, { timeout: 60000 });
  console.log('rows in the DOM: ' + (await page.locator('.drow').count()) + ' of ' + rowsCount);

  // Scrolling: the dialogue end to end, 400 px a frame.
  const scroll = await page.evaluate(async () => {
    const box = document.querySelector('.dialogue');
    const frames = [];
    let last = performance.now();
    let longTasks = 0;
    const obs = new PerformanceObserver((l) => (longTasks += l.getEntries().length));
    obs.observe({ type: 'longtask', buffered: false });
    while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
      box.scrollTop += 400;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    obs.disconnect();
    return { frames, longTasks, rows: document.querySelectorAll('.drow').length };
  });
  console.log(`scrolling end to end (${scroll.frames.length} frames, ${scroll.rows} rows drawn at the end): frame ${fmt(scroll.frames)}; long tasks ${scroll.longTasks}`);

  // Playback at 2× from the middle: the marked row follows.
  await page.getByRole('radio', { name: '2×' }).click();
  await page.evaluate(() => {
    document.querySelector('.dialogue').scrollTop = 0;
  });
  await page.getByRole('slider', { name: 'позиция' }).evaluate((el) => {
    el.value = '5400';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.getByRole('button', { name: 'слушать', exact: true }).click();
  const play = await page.evaluate(async () => {
    const frames = [];
    let marks = 0;
    let lastRow = null;
    let last = performance.now();
    let longTasks = 0;
    const obs = new PerformanceObserver((l) => (longTasks += l.getEntries().length));
    obs.observe({ type: 'longtask', buffered: false });
    const end = last + 20000;
    let inView = 0;
    let checks = 0;
    while (performance.now() < end) {
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
      const row = document.querySelector('.drow.heard');
      const id = row ? row.dataset.row : null;
      if (id !== lastRow) {
        marks++;
        lastRow = id;
        const box = document.querySelector('.dialogue').getBoundingClientRect();
        const r = row && row.getBoundingClientRect();
        checks++;
        if (r && r.top >= box.top && r.bottom <= box.bottom) inView++;
      }
    }
    obs.disconnect();
    return { frames, marks, longTasks, inView, checks };
  });
  console.log(`playing at 2× for 20 s: ${play.marks} marked rows (${play.inView} of ${play.checks} in view when marked); frame ${fmt(play.frames)}; long tasks ${play.longTasks}`);
} finally {
  await h.stop();
}
const load1 = loadavg();
console.log(`machine: ${cpus().length} cores (${cpus()[0].model}); load average before ${load0.map((x) => x.toFixed(1)).join(' ')}, after ${load1.map((x) => x.toFixed(1)).join(' ')}`);
