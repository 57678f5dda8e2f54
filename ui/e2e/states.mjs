// What the page claims against what the program does: a recording started
// and stopped by a command-line client, the attachment viewer when a file
// is gone or the clipboard takes it, every control that calls the program
// disabled while it is off, and the record page's glyphs drawn by a font.
// Usage: node e2e/states.mjs <path to rechevik>
import { writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { Steps, curl } from './harness.mjs';

// A 2 × 2 red PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==',
  'base64',
);

await Steps.run('states', process.argv[2], async (h, t) => {
  await h.startPulse();
  // No models here and none to fetch: an empty catalog of the program's own.
  const catalog = join(h.dir, 'catalog.json');
  writeFileSync(catalog, '{"prefer":"url","models":[]}');
  await h.startProgram({ extraConfig: `models.catalog = ${catalog}\n` });
  await h.startBrowser();
  const { page, errors } = await h.openPage();
  await page.goto(h.url);
  await page.getByText('записей ещё нет', { exact: false }).waitFor({ timeout: 15000 });

  // The microphone button's glyph is drawn by a font, not as an empty box:
  // it must differ from a code point that no font has.
  const glyph = await page.evaluate(() => {
    const draw = (ch) => {
      const c = document.createElement('canvas');
      c.width = 48;
      c.height = 48;
      const g = c.getContext('2d');
      g.font = '32px ' + getComputedStyle(document.body).fontFamily;
      g.fillText(ch, 4, 36);
      return c.toDataURL();
    };
    return { mic: draw('🎙'), none: draw('\u{10FFFD}'), empty: draw('') };
  });
  t.check(glyph.mic !== glyph.none && glyph.mic !== glyph.empty, 'the 🎙 glyph renders (a font has it)');

  // A recording started by a command-line client: the page joins it, names
  // the meeting on the board and marks its row in the journal.
  let r = await curl(['-X', 'POST', '-d', '{"name":"из терминала"}', h.url + 'api/record/start']);
  t.check(r.status === 200, 'curl starts a recording: ' + r.status + ' ' + r.body);
  const folder = JSON.parse(r.body).meeting;
  const badge = page.getByRole('button', { name: 'идёт запись — открыть запись' });
  await badge.waitFor({ timeout: 15000 });
  const row = page.locator(`.meeting-row[data-meeting="${folder}"]`);
  await row.getByRole('button', { name: '■ Остановить' }).waitFor({ timeout: 15000 });
  t.check((await row.textContent()).includes('из терминала'), 'the journal shows the meeting by its name, with its stop button');
  await page.getByRole('button', { name: 'Запись', exact: true }).click();
  await page.waitForFunction(() => (document.querySelector('canvas.board')?.getAttribute('aria-label') || '').includes('ИДЁТ ЗАПИСЬ · из терминала'), null, { timeout: 15000 });
  t.check(true, 'the board names the meeting started elsewhere');
  if (process.env.RECH_E2E_SHOTS) await page.locator('.record-side').screenshot({ path: join(process.env.RECH_E2E_SHOTS, 'record-side.png') });
  await page.waitForFunction(() => /REC 00:00:0[2-9]/.test(document.querySelector('.rec-badge')?.textContent || ''), null, { timeout: 30000 });
  await page.getByRole('button', { name: 'остановить запись' }).click();
  await badge.waitFor({ state: 'detached', timeout: 30000 });
  r = await curl(['-X', 'POST', h.url + 'api/record/stop']);
  t.check(r.status === 409, 'stopped from the page: the program records no more (' + r.status + ')');
  let listed = JSON.parse((await curl([h.url + 'api/meetings'])).body);
  const meeting = listed.find((m) => m.name === folder);
  t.check(meeting && meeting.has_me_wav && meeting.has_them_wav && meeting.duration_seconds > 0, 'the meeting was finished with both tracks');
  t.check((await page.locator('.error-note').count()) === 0, 'no warning after the stop');

  // Started and stopped elsewhere: the page follows both.
  r = await curl(['-X', 'POST', h.url + 'api/record/start']);
  await badge.waitFor({ timeout: 15000 });
  await page.waitForFunction(() => /REC 00:00:0[3-9]/.test(document.querySelector('.rec-badge')?.textContent || ''), null, { timeout: 30000 });
  r = await curl(['-X', 'POST', h.url + 'api/record/stop']);
  t.check(r.status === 200, 'curl stops it: ' + r.status + ' ' + r.body);
  await badge.waitFor({ state: 'detached', timeout: 15000 });
  await page.waitForFunction(() => (document.querySelector('canvas.board')?.getAttribute('aria-label') || '').startsWith('Табло записи. ГОТОВ'), null, { timeout: 15000 });
  t.check(true, 'a recording stopped elsewhere is no longer shown as running');

  // Attachments of the first meeting: a text and an image.
  const att = join(h.records, folder, 'attachments');
  mkdirSync(att, { recursive: true });
  writeFileSync(join(att, 'note.txt'), 'первая строка заметки\nвторая\n');
  writeFileSync(join(att, 'shot.png'), png);
  await page.getByRole('button', { name: 'Встречи', exact: true }).click();
  await row.click();
  await page.getByText('вложения · 2').waitFor({ timeout: 15000 });
  const viewer = page.getByRole('dialog');
  const status = viewer.getByRole('status');
  await page.locator('.card', { hasText: 'note.txt' }).click();
  await viewer.getByText('первая строка заметки').waitFor({ timeout: 10000 });
  await viewer.getByRole('button', { name: 'Копировать' }).click();
  await status.getByText('скопировано').waitFor({ timeout: 5000 });
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  t.check(copied === 'первая строка заметки\nвторая\n', 'a loaded text is copied as it is');
  await viewer.getByRole('button', { name: 'следующее' }).click();
  await page.waitForFunction(() => document.querySelector('.viewer-body img')?.naturalWidth === 2, null, { timeout: 5000 });
  await viewer.getByRole('button', { name: 'Копировать' }).click();
  await status.getByText(/скопировано|не удалось скопировать/).waitFor({ timeout: 5000 });
  const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((i) => i.types));
  t.check((await status.textContent()) === 'скопировано' && types.includes('image/png'), 'an image is copied as PNG: ' + types.join(','));
  await viewer.getByRole('button', { name: 'закрыть' }).click();

  // The program ends: every control on the page that would call it is
  // disabled, in the meeting view, the journal and the record page.
  await h.stopProgram();
  await page.getByText('Речевичка выключена').waitFor({ timeout: 20000 });
  const disabled = async (loc, what) => t.check(await loc.isDisabled(), what + ' is disabled when off');
  await disabled(page.getByRole('button', { name: 'изменить имя' }), '"✎"');
  await disabled(page.getByRole('button', { name: 'Разобрать', exact: true }), '"Разобрать" (never processed)');
  await disabled(page.getByRole('button', { name: 'Удалить', exact: true }), '"Удалить"');
  await disabled(page.locator('.card').first(), 'an attachment card');
  await page.getByRole('button', { name: 'Встречи', exact: true }).click();
  await row.waitFor({ timeout: 5000 });
  await disabled(row.getByRole('button', { name: 'Разбор' }), '"Разбор"');
  await disabled(row.getByRole('button', { name: '🖼 1' }), 'the image badge');
  await disabled(row.getByRole('button', { name: 'T 1' }), 'the text badge');
  await row.getByRole('button', { name: 'ещё действия' }).click();
  await disabled(row.getByRole('button', { name: 'Имя' }), 'the menu\'s "Имя"');
  await disabled(row.getByRole('button', { name: 'Удалить' }), 'the menu\'s "Удалить"');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Запись', exact: true }).click();
  await disabled(page.getByRole('button', { name: 'начать запись' }), 'the record button');
  await disabled(page.getByRole('button', { name: /Микрофон/ }), 'the microphone button');
  await disabled(page.getByRole('button', { name: 'выключить' }), 'the shutdown button');

  await h.runProgram();
  await page.getByText('Речевичка выключена').waitFor({ state: 'detached', timeout: 30000 });
  t.check(await page.getByRole('button', { name: 'начать запись' }).isEnabled(), 'back on: the record button works again');

  // Files that go away after the journal was read (under names the browser
  // has not fetched, so nothing comes from its cache): the viewer says so
  // and copies nothing.
  writeFileSync(join(att, 'gone.txt'), 'пропавший текст\n');
  writeFileSync(join(att, 'gone.png'), png);
  await page.getByRole('button', { name: 'Встречи', exact: true }).click();
  await row.getByRole('button', { name: '🖼 2' }).waitFor({ timeout: 15000 });
  rmSync(join(att, 'gone.txt'));
  rmSync(join(att, 'gone.png'));
  await page.evaluate(() => navigator.clipboard.writeText('до'));
  await row.getByRole('button', { name: 'T 2' }).click();
  await viewer.getByText('gone.txt').waitFor({ timeout: 5000 });
  await viewer.getByText('файл не открылся').waitFor({ timeout: 10000 });
  await viewer.getByRole('button', { name: 'Копировать' }).click();
  await status.getByText('не удалось скопировать').waitFor({ timeout: 5000 });
  t.check(true, 'copying a text that did not load fails openly');
  await viewer.getByRole('button', { name: 'предыдущее' }).click();
  await viewer.getByText('gone.png').waitFor({ timeout: 5000 });
  await viewer.getByText('файл не открылся').waitFor({ timeout: 10000 });
  t.check((await viewer.locator('img').count()) === 0, 'an image that did not load shows "файл не открылся"');
  await viewer.getByRole('button', { name: 'Копировать' }).click();
  await status.getByText('не удалось скопировать').waitFor({ timeout: 5000 });
  t.check((await page.evaluate(() => navigator.clipboard.readText())) === 'до', 'copying an image that did not load fails openly, the clipboard untouched');
  t.check(errors.length === 0, 'no script errors or alerts: ' + errors.join(' | '));
});
