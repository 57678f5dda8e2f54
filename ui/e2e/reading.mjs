// The meeting as people read it, against the real program with the suite's
// slow small recognition models: the meeting's own page shows its job's
// stage, share done and time left; a recording with a silent microphone
// lights ТИХО and says which side is silent; the transcript
// reads in time order, one row per stretch of speech, with a note between
// the rows of its moment; a search by another form of a word, or by a
// note's word, lands on its row or note, marked.
// Usage: node e2e/reading.mjs <path to rechevik>
// RECH_E2E_SHOTS=<folder>: screenshots of the states above, both themes,
// 1280 and 390 pixels wide.
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { Steps, speech, wavHeader, axeViolations } from './harness.mjs';

function wav(pcm, seconds) {
  return Buffer.concat([wavHeader(seconds), pcm]);
}

// The page as it is now, in both themes at both widths, when asked for.
// and axe-core's check of the page in this state, in both themes.
async function shots(t, page, label) {
  const folder = process.env.RECH_E2E_SHOTS;
  for (const theme of ['light', 'dark']) {
    const before = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), theme);
    const found = await axeViolations(page);
    await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), before);
    t.check(found.length === 0, `no serious or critical accessibility faults: ${label}, ${theme}: ` + found.join(' | '));
  }
  if (!folder) return;
  const theme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  for (const t of ['light', 'dark']) {
    await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), t);
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: width > 600 ? 900 : 844 });
      await page.screenshot({ path: join(folder, `reading-${label}-${width}-${t}.png`) });
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), theme);
}

function manifest(dir, human, seconds) {
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify({
    human_name: human, started_at: '2026-03-14T10:30:00Z', ended_at: '2026-03-14T10:31:00Z', duration_seconds: seconds,
  }, null, 2) + '\n');
}

await Steps.run('reading', process.argv[2], async (h, t) => {
  const models = resolve(dirname(resolve(process.argv[2])), '..', 'asr_models', 'slow');
  const data = join(h.dir, 'data');
  mkdirSync(data, { recursive: true });
  symlinkSync(models, join(data, 'models'));
  await h.startPulse();
  await h.startProgram({ dataDir: data });

  // Remote speech at 2, 6 and 13 s, the microphone at 10 and 17 s, a note at 11 s.
  const talk = '2026-03-14_10-30_a1b2';
  const talkDir = join(h.records, talk);
  mkdirSync(talkDir, { recursive: true });
  const seconds = 60;
  writeFileSync(join(talkDir, 'them.wav'), wav(speech(models, [['привет это тест', 2], ['мы обсудили план', 6], ['следующую неделю', 13]], seconds), seconds));
  writeFileSync(join(talkDir, 'me.wav'), wav(speech(models, [['бюджет идея', 10], ['вопрос ответ', 17]], seconds), seconds));
  writeFileSync(join(talkDir, 'notes.tsv'), '11\tважный момент\n');
  manifest(talkDir, 'созвон по плану', seconds);

  // A meeting already processed, for the search.
  const found = '2026-03-15_09-00_c3d4';
  const foundDir = join(h.records, found);
  mkdirSync(join(foundDir, 'out'), { recursive: true });
  const rows = [];
  for (let i = 0; i < 40; i++) {
    rows.push({ start: i * 5 + 0.5, end: i * 5 + 4, who: 'Я', text: i === 30 ? 'созвонимся в пятницу утром' : 'строка номер ' + i });
  }
  writeFileSync(join(foundDir, 'out', 'dialogue.json'), JSON.stringify({ rows }));
  writeFileSync(join(foundDir, 'transcript.md'), '# Транскрипт: ' + found + '\n');
  writeFileSync(join(foundDir, 'notes.tsv'), '170.2\tпозвонить поставщикам\n');
  manifest(foundDir, 'планы на неделю', 200);

  const browser = await h.startBrowser();
  const { page, errors } = await h.openPage({ viewport: { width: 1280, height: 900 } });
  await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));

  // The job, shown on its meeting's page while it runs.
  const { page: detail, errors: detailErrors } = await h.openPage({ viewport: { width: 1280, height: 900 } });
  await detail.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
  await detail.goto(h.url + '#/meetings/' + talk);
  await detail.getByRole('button', { name: 'Разобрать', exact: true }).click();
  const job = detail.getByRole('status', { name: 'разбор встречи' });
  await job.waitFor({ timeout: 30000 });
  const jobText = await job.textContent();
  t.check(/идёт разбор/.test(jobText) && /\d+%/.test(jobText), 'the meeting page shows its job with the share done: ' + jobText);
  await detail.waitForFunction(() => /осталось ≈ \d/.test(document.querySelector('.job-progress')?.textContent || ''), null, { timeout: 120000 });
  t.check(true, 'and, once it can be guessed, the time left: ' + (await job.textContent()));
  await shots(t, detail, 'job');
  await job.waitFor({ state: 'detached', timeout: 300000 });

  // A recording whose microphone hears nothing (the null source).
  await page.goto(h.url);
  await page.getByRole('button', { name: 'Запись', exact: true }).click();
  await page.getByRole('textbox', { name: 'имя встречи' }).fill('на связи');
  await page.getByRole('button', { name: 'начать запись' }).click();
  await page.locator('.rec-badge').waitFor({ timeout: 20000 });
  const started = Date.now();
  await page.waitForFunction(() => (document.querySelector('canvas.board')?.getAttribute('aria-label') || '').includes('МИКРОФОН МОЛЧИТ'), null, { timeout: 40000 });
  const lit = (Date.now() - started) / 1000;
  const quiet = await page.locator('.quiet-note').textContent();
  t.check(lit <= 25 && /^микрофон молчит 2\d с — проверьте, тот ли выбран$/.test(quiet), `ТИХО for the silent microphone after ${lit.toFixed(1)} s: ${quiet}`);

  await shots(t, page, 'record');
  await page.getByRole('button', { name: 'остановить запись' }).click();
  await page.locator('.rec-badge').waitFor({ state: 'detached', timeout: 30000 });
  await page.close();

  // The rows in time order, the note between the rows of its moment.
  await detail.locator('.drow').nth(4).waitFor({ timeout: 60000 });
  const items = await detail.locator('.dialogue [data-item]').evaluateAll((els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  const want = [/0:02.*Собеседники.*привет это тест/, /0:06.*Собеседники.*мы обсудили план/, /0:10.*Я.*бюджет идея/,
    /0:11.*Заметка.*важный момент/, /0:13.*Собеседники.*следующую неделю/, /0:17.*Я.*вопрос ответ/];
  t.check(items.length === want.length && want.every((re, i) => re.test(items[i])), 'five rows and the note in time order: ' + JSON.stringify(items));

  // A search by another form of a word lands on its row, marked.
  await detail.getByRole('button', { name: 'Встречи', exact: true }).click();
  const box = detail.getByRole('searchbox', { name: 'поиск по встречам' });
  await box.fill('пятница');
  const hit = detail.locator('.search-hit', { hasText: 'созвонимся в пятницу утром' });
  await hit.waitFor({ timeout: 15000 });
  t.check((await hit.locator('mark').textContent()) === 'пятницу', '«пятница» finds «пятницу», marked');
  await hit.click();
  await detail.waitForURL(/\?t=150\.5$/, { timeout: 10000 });
  const inView = (sel) => detail.waitForFunction((s) => {
    const el = document.querySelector(s);
    const b = document.querySelector('.dialogue');
    if (!el || !b) return false;
    const r = el.getBoundingClientRect();
    const v = b.getBoundingClientRect();
    return r.top >= v.top && r.bottom <= v.bottom;
  }, sel, { timeout: 15000 });
  await inView('.landed .drow');
  t.check((await detail.locator('.landed').textContent()).includes('созвонимся в пятницу утром'), 'the hit lands on its row, marked and in view');
  await shots(t, detail, 'landed');

  // A note's word finds the note.
  await detail.getByRole('button', { name: 'Встречи', exact: true }).click();
  await box.fill('поставщики');
  const noteHit = detail.locator('.search-hit', { hasText: 'позвонить поставщикам' });
  await noteHit.waitFor({ timeout: 15000 });
  t.check((await noteHit.textContent()).includes('Заметка'), 'notes are searched too, named as notes');
  await noteHit.click();
  await detail.waitForURL(/\?t=170\.2&note=1$/, { timeout: 10000 });
  await inView('.dnote.landed');
  t.check((await detail.locator('.dnote.landed').textContent()).includes('позвонить поставщикам'), 'and lands on the note, marked');
  // The keyboard alone opens a meeting from the journal.
  await detail.getByRole('button', { name: 'Встречи', exact: true }).click();
  await box.fill('');
  await detail.locator('.meeting-row').first().waitFor({ timeout: 15000 });
  await shots(t, detail, 'journal');
  let tabs = 0;
  while (tabs < 60 && !(await detail.evaluate(() => document.activeElement?.classList.contains('meeting-row')))) {
    await detail.keyboard.press('Tab');
    tabs++;
  }
  const focused = await detail.evaluate(() => document.activeElement?.dataset.meeting || '');
  await detail.keyboard.press('Enter');
  await detail.waitForURL(new RegExp('#/meetings/' + focused + '$'), { timeout: 10000 });
  t.check(focused !== '', `Tab reaches a journal row (${tabs} presses) and Enter opens its meeting`);
  t.check(errors.length === 0 && detailErrors.length === 0, 'no script errors: ' + errors.concat(detailErrors).join(' | '));
  await browser.close();
});
