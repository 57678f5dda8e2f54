// The transcript that follows a recording, against the real program with
// the suite's small recognition models: words played into both devices
// show on the record page while it records; after the stop the meeting
// page shows the draft and then, without anyone pressing anything, the
// final transcript; while that job runs, nothing on the record page or the
// meeting page scrolls sideways on a phone's screen.
// Usage: node e2e/live.mjs <path to rechevik>
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { Steps, speech } from './harness.mjs';

// What the helper left in the meeting being recorded, for a failure's report.
function liveFiles(h) {
  const out = [];
  for (const name of existsSync(h.records) ? readdirSync(h.records) : []) {
    for (const f of ['out/live/log.txt', 'out/live/view.json']) {
      const p = join(h.records, name, f);
      out.push(`${name}/${f}: ` + (existsSync(p) ? readFileSync(p, 'utf8').slice(-2000) : '(none)'));
    }
  }
  return out.join('\n');
}

function play(h, sink, bytes) {
  const p = h.spawn('pacat', ['--playback', '--raw', '-d', sink, '--format=s16le', '--rate=16000', '--channels=1'],
    { env: h.pulseEnv(), stdio: ['pipe', 'ignore', 'pipe'] }, 'pacat');
  p.stdin.end(bytes);
  return p;
}

await Steps.run('live', process.argv[2], async (h, t) => {
  const models = resolve(dirname(resolve(process.argv[2])), '..', 'asr_models', 'shape');
  const data = join(h.dir, 'data');
  mkdirSync(data, { recursive: true });
  symlinkSync(models, join(data, 'models'));
  await h.startPulse();
  // The lowest priority gets no processor on a test machine busy by design.
  await h.startProgram({ dataDir: data, extraConfig: 'processing.live_lowest = off\n' });
  const browser = await h.startBrowser();
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
  await page.goto(h.url);
  await page.getByRole('button', { name: 'Запись', exact: true }).click();
  await page.getByRole('textbox', { name: 'имя встречи' }).fill('по ходу');
  await page.getByRole('button', { name: 'начать запись' }).click();
  const live = page.getByRole('region', { name: 'текст по ходу записи' });
  await live.waitFor({ timeout: 30000 });

  // The first chunk is whole after 25 s of recording.
  play(h, 'speakers', speech(models, [['привет это тест', 3], ['мы обсудили план', 14]], 40));
  play(h, 'micsink', speech(models, [['бюджет идея', 8]], 40));
  await live.getByText('Собеседники: привет это тест').waitFor({ timeout: 120000 }).catch((err) => {
    throw new Error(err.message + '\n' + liveFiles(h));
  });
  t.check(true, 'the record page shows the remote side while recording');
  await live.getByText('Я: бюджет идея').waitFor({ timeout: 60000 });
  t.check(true, 'and the microphone side');

  // The meeting's page is open in a second tab when the recording stops.
  const listed = await (await fetch(h.url + 'api/meetings')).json();
  const m = listed.find((x) => x.human_name === 'по ходу');
  t.check(Boolean(m), 'the meeting is listed while it records');
  const detail = await browser.newPage();
  detail.on('pageerror', (e) => errors.push(String(e)));
  await detail.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
  await detail.goto(h.url + '#/meetings/' + m.name);
  await detail.getByText('транскрипта пока нет').waitFor({ timeout: 30000 });

  await page.getByRole('button', { name: 'остановить запись' }).click();
  await page.locator('.rec-badge').waitFor({ state: 'detached', timeout: 30000 });
  // The draft, then the final transcript, with nothing pressed.
  await detail.locator('.draft-note').waitFor({ timeout: 120000 });
  t.check(true, 'the meeting page shows the draft');
  // While the job runs, nothing scrolls sideways on a phone's screen (the
  // page nor its main view), on the record page (the board in its processing
  // state) nor on the meeting page (its button held). The widths count only if the status stream still
  // says the job runs once both are measured; a job that ended sooner is
  // started again.
  const running = (p) => p.evaluate((name) => new Promise((done) => {
    const es = new EventSource('/api/record/levels');
    const end = (v) => { es.close(); done(v); };
    setTimeout(() => end(false), 10000);
    es.onmessage = (e) => end(JSON.parse(e.data).process?.meeting === name);
    es.onerror = () => end(false);
  }), m.name);
  const shows = [
    [page, () => !document.querySelector('.rec-badge') && !/^Табло записи\. ГОТОВ/.test(document.querySelector('canvas.board')?.getAttribute('aria-label') || 'ГОТОВ')],
    [detail, () => [...document.querySelectorAll('button')].some((b) => b.textContent.startsWith('Разобрать') && b.disabled)],
  ];
  const idle = () => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Разобрать заново' && !b.disabled);
  const wide = page.viewportSize();
  let widths = null;
  for (let tries = 0; !widths && tries < 5; tries++) {
    if (tries > 0) {
      await detail.waitForFunction(idle, null, { timeout: 180000 });
      await detail.getByRole('button', { name: 'Разобрать заново' }).click();
    }
    widths = await Promise.all(shows.map(async ([p, processing]) => {
      await p.setViewportSize({ width: 360, height: 780 });
      await p.waitForFunction(processing, null, { timeout: 30000 });
      await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // the page, and the main view that scrolls on its own
      return p.evaluate(() => {
        const v = document.querySelector('main.view');
        return Math.max(document.documentElement.scrollWidth, v.scrollWidth - v.clientWidth + 360);
      });
    })).catch(() => null);
    if (widths && !(await running(detail))) widths = null;
  }
  t.check(widths !== null, 'both pages were measured while the job ran');
  t.check(widths !== null && widths.every((w) => w <= 360), 'the record and meeting pages while processing: nothing scrolls sideways at 360 px: ' + widths);
  await detail.waitForFunction(idle, null, { timeout: 180000 });
  for (const p of [page, detail]) await p.setViewportSize(wide);
  await detail.locator('.draft-note').waitFor({ state: 'detached', timeout: 180000 });
  // the final transcript as the meeting page shows it: a row of the dialogue
  await detail.locator('.drow', { hasText: /привет.*это.*тест/ }).filter({ hasText: 'Собеседники' }).waitFor({ timeout: 30000 });
  const md = readFileSync(join(h.records, m.name, 'transcript.md'), 'utf8');
  t.check(md.startsWith('# Транскрипт: ') && md.includes('бюджет идея'), 'then the final transcript: ' + md.slice(0, 200));
  t.check(errors.length === 0, 'no script errors: ' + errors.join(' | '));
});
