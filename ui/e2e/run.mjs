// The page against the real program: it loads, the record page shows the
// board, a recording starts and stops, and the meeting shows in the journal;
// the page goes off when the program ends and on when it is back; then a
// recording of a browser tab, fed by the page's own PCM chunks.
// Usage: node e2e/run.mjs <path to rechevik>
import { Harness, report, reportFailure } from './harness.mjs';

const exe = process.argv[2];
if (!exe) {
  console.error('usage: node e2e/run.mjs <path to rechevik>');
  process.exit(2);
}

const steps = [];
function check(ok, what) {
  steps.push([ok, what]);
  if (!ok) throw new Error('failed: ' + what);
}

const h = new Harness(exe);
let failed = false;
try {
  await h.startPulse();
  await h.startProgram();
  const browser = await h.startBrowser();
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // No model files exist here and none may be fetched: the catalog is
  // answered as complete so the first-start sheet stays closed.
  await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));

  await page.goto(h.url);
  check((await page.title()) === 'речевичка', 'the title is "речевичка"');
  await page.waitForURL(/#\/meetings$/, { timeout: 15000 });
  await page.getByText('записей ещё нет', { exact: false }).waitFor({ timeout: 15000 });
  check(true, 'an empty journal');

  await page.getByRole('button', { name: 'Запись', exact: true }).click();
  const board = page.locator('canvas.board');
  await board.waitFor({ timeout: 15000 });
  await page.waitForFunction(() => (document.querySelector('canvas.board')?.getAttribute('aria-label') || '').startsWith('Табло записи. ГОТОВ'), null, { timeout: 15000 });
  check(true, 'the record page shows the board, ready');

  await page.getByRole('textbox', { name: 'имя встречи' }).fill('  проверка пульта ');
  await page.getByRole('button', { name: 'начать запись' }).click();
  const badge = page.getByRole('button', { name: 'идёт запись — открыть запись' });
  await badge.waitFor({ timeout: 20000 });
  await page.waitForFunction(() => (document.querySelector('canvas.board')?.getAttribute('aria-label') || '').includes('ИДЁТ ЗАПИСЬ · проверка пульта'), null, { timeout: 20000 });
  // Let the clock run past a second so there is audio to keep.
  await page.waitForFunction(() => /REC 00:00:0[2-9]/.test(document.querySelector('.rec-badge')?.textContent || ''), null, { timeout: 30000 });
  check(true, 'the recording runs and the badge counts');

  await page.getByRole('button', { name: 'остановить запись' }).click();
  await badge.waitFor({ state: 'detached', timeout: 30000 });
  const warning = await page.locator('.error-note').allTextContents();
  check(warning.length === 0, 'a complete stop, no warning: ' + warning.join(' | '));

  await page.getByRole('button', { name: 'Встречи', exact: true }).click();
  const row = page.locator('.meeting-row', { hasText: 'проверка пульта' });
  await row.waitFor({ timeout: 15000 });
  check(/ · \d+ с/.test(await row.textContent()), 'the journal row shows the duration in seconds: ' + (await row.textContent()));
  await row.click();
  await page.waitForURL(/#\/meetings\/.+/, { timeout: 10000 });
  await page.getByText('me · them', { exact: false }).waitFor({ timeout: 10000 });
  check(true, 'the meeting view lists both tracks');
  check(errors.length === 0, 'no script errors: ' + errors.join(' | '));

  // The program goes away: the broken stream and three failed version
  // checks put the page in the off state; a new program clears it.
  await h.stopProgram();
  await page.getByText('Речевичка выключена').waitFor({ timeout: 20000 });
  check((await page.title()) === 'Речевичка выключена', 'the off banner and title after the program ended');
  check(await page.getByRole('button', { name: 'выключить' }).isDisabled(), 'the shutdown button is disabled when off');
  await h.runProgram();
  await page.getByText('Речевичка выключена').waitFor({ state: 'detached', timeout: 30000 });
  check((await page.title()) === 'речевичка', 'back on when the stream reconnects');

  // The same with the sound of a browser tab: the page captures the tab and
  // the microphone itself and pushes both as PCM chunks.
  const tabBrowser = await h.startBrowser({ fakeMedia: true });
  const tab = await tabBrowser.newPage();
  tab.on('pageerror', (e) => errors.push(String(e)));
  tab.on('dialog', (d) => {
    errors.push('alert: ' + d.message());
    d.dismiss();
  });
  await tab.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
  let startBody = null;
  const chunks = { me: 0, them: 0, refused: 0 };
  tab.on('request', (r) => {
    if (r.url().endsWith('/api/record/start')) startBody = JSON.parse(r.postData() || 'null');
  });
  tab.on('response', (r) => {
    const m = /\/api\/record\/tab\/(me|them)$/.exec(r.url());
    if (m) r.status() === 204 ? chunks[m[1]]++ : chunks.refused++;
  });
  await tab.goto(h.url);
  await tab.getByRole('button', { name: 'Запись', exact: true }).click();
  await tab.getByRole('radio', { name: 'Вкладка браузера' }).click();
  await tab.getByRole('textbox', { name: 'имя встречи' }).fill('вкладка');
  await tab.getByRole('button', { name: 'начать запись' }).click();
  await tab.waitForFunction(() => /REC 00:00:0[3-9]/.test(document.querySelector('.rec-badge')?.textContent || ''), null, { timeout: 30000 });
  check(startBody && startBody.source === 'tab' && startBody.rate > 0, 'the start call names the tab and its rate: ' + JSON.stringify(startBody));
  await tab.getByRole('button', { name: 'остановить запись' }).click();
  await tab.locator('.rec-badge').waitFor({ state: 'detached', timeout: 30000 });
  const tabNotes = await tab.locator('.error-note').allTextContents();
  check(tabNotes.length === 0, 'the tab recording stopped complete: ' + tabNotes.join(' | '));
  check(chunks.me > 0 && chunks.them > 0 && chunks.refused === 0, 'chunks of both tracks accepted: ' + JSON.stringify(chunks));
  const listed = await (await fetch(h.url + 'api/meetings')).json();
  const tabMeeting = listed.find((m) => m.human_name === 'вкладка');
  check(tabMeeting && tabMeeting.has_me_wav && tabMeeting.has_them_wav, 'the tab meeting has both tracks');
  check(errors.length === 0, 'no script errors or alerts: ' + errors.join(' | '));
} catch (err) {
  failed = true;
  reportFailure(h, err);
} finally {
  await h.stop();
}
report('', steps, failed);
