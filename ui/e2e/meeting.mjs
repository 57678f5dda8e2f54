// The meeting page against the real program: the player seeks in the
// tracks (served in byte ranges), a row's time plays from that moment and
// the heard row is marked, a search hit lands on its row, a fixed word
// reaches the downloaded subtitles, a summary is made on demand (its
// failure shown, its Markdown shown as text), and a note typed on the
// record page is listed there and kept in notes.tsv.
// Usage: node e2e/meeting.mjs <path to rechevik>
// RECH_E2E_SHOTS=<folder>: screenshots of the meeting page, both themes,
// 1280 and 390 pixels wide.
import { mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Steps, silentWav } from './harness.mjs';

const seconds = 240;
// A row every 4 s; row 50 says the word a search looks for.
function rows() {
  const out = [];
  for (let i = 0; i < seconds / 4; i++) {
    const them = i % 3 !== 2;
    out.push({
      start: i * 4 + 0.5,
      end: i * 4 + 3.5,
      who: them ? 'Собеседник ' + ((i % 2) + 1) : 'Я',
      ...(them ? { speaker: (i % 2) + 1 } : {}),
      text: i === 50 ? 'обсудили редкостный бюджет' : i === 10 ? 'приняли решение по срокам' : 'строка номер ' + i + ' разговора о планах',
    });
  }
  return out;
}

function seedMeeting(records, name) {
  const dir = join(records, name);
  mkdirSync(join(dir, 'out'), { recursive: true });
  const list = rows();
  writeFileSync(join(dir, 'out', 'dialogue.json'), JSON.stringify({ rows: list }));
  writeFileSync(join(dir, 'transcript.md'), `# Транскрипт: ${name}\n\n` + list.map((r) => `**[00:00] ${r.who}:** ${r.text}\n`).join('\n'));
  writeFileSync(join(dir, 'notes.tsv'), '21\tважный момент\n');
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify({ human_name: 'долгая планёрка', started_at: '2026-03-14T10:30:00Z', ended_at: '2026-03-14T10:34:00Z', duration_seconds: seconds }, null, 2) + '\n');
  writeFileSync(join(dir, 'them.wav'), silentWav(seconds));
  writeFileSync(join(dir, 'me.wav'), silentWav(seconds));
  return dir;
}

await Steps.run('meeting', process.argv[2], async (h, t) => {
  await h.startPulse();
  const script = join(h.dir, 'summary.sh');
  const failFlag = join(h.dir, 'fail');
  writeFileSync(script, `#!/bin/sh\nif [ -e '${failFlag}' ]; then echo 'модель не найдена' >&2; exit 2; fi\n` +
    `printf '# Итоги\\n\\n## Решения\\n- бюджет **утверждён**\\n- <script>window.pwned=1</script>\\n\\n[ссылка](javascript:alert(1))\\n'\n`);
  writeFileSync(failFlag, '');
  await h.startProgram({ extraConfig: `post.command = sh ${script}\n` });
  const name = '2026-03-14_10-30_c0de';
  const dir = seedMeeting(h.records, name);
  const browser = await h.startBrowser();
  const page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    errors.push('alert: ' + d.message());
    d.dismiss();
  });
  await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));

  // The player knows the length and seeks.
  await page.goto(h.url + '#/meetings/' + name);
  await page.locator('.drow').first().waitFor({ timeout: 15000 });
  await page.waitForFunction((len) => {
    const a = [...document.querySelectorAll('.mplayer audio')];
    return a.length === 2 && a.every((x) => Number.isFinite(x.duration) && Math.abs(x.duration - len) < 0.5);
  }, seconds, { timeout: 15000 });
  await page.getByText('0:00 / 4:00').waitFor({ timeout: 10000 });
  t.check(true, 'both tracks have a finite length, shown as 4:00');
  await page.getByRole('slider', { name: 'позиция' }).evaluate((el) => {
    el.value = '100';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.waitForFunction(() => [...document.querySelectorAll('.mplayer audio')].every((a) => Math.abs(a.currentTime - 100) < 0.2), null, { timeout: 10000 });
  await page.getByText('1:40 / 4:00').waitFor({ timeout: 10000 });
  t.check(true, 'seeking moves both tracks and the clock');

  // Only a window of the rows is drawn.
  const drawn = await page.locator('.drow').count();
  t.check(drawn > 5 && drawn < 40, 'a window of the 60 rows is drawn: ' + drawn);

  // A row's time plays from there; the heard row is marked.
  await page.getByRole('button', { name: 'слушать с 0:40' }).click();
  await page.waitForFunction(() => {
    const a = [...document.querySelectorAll('.mplayer audio')];
    return a.every((x) => !x.paused && x.currentTime >= 40.5 && x.currentTime < 41.5);
  }, null, { timeout: 10000 });
  t.check(true, 'the row at 00:40 plays from its time, both tracks');
  await page.waitForFunction(() => document.querySelector('.drow.heard')?.dataset.row === '10', null, { timeout: 10000 });
  t.check((await page.locator('.drow[aria-current="true"]').count()) === 1, 'the heard row is marked, only it');
  await page.getByRole('button', { name: 'пауза' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('.mplayer audio')].every((x) => x.paused), null, { timeout: 10000 });

  // A search hit far down the dialogue lands on its row with the player there.
  await page.getByRole('button', { name: 'Встречи', exact: true }).click();
  await page.getByRole('searchbox', { name: 'поиск по встречам' }).fill('редкостный');
  const hit = page.locator('.search-hit', { hasText: 'обсудили редкостный бюджет' });
  await hit.waitFor({ timeout: 15000 });
  await hit.click();
  await page.waitForURL(/\?t=200\.5$/, { timeout: 10000 });
  await page.waitForFunction(() => {
    const row = document.querySelector('.drow[data-row="50"]');
    const box = document.querySelector('.dialogue');
    if (!row || !box) return false;
    const r = row.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    const audios = [...document.querySelectorAll('.mplayer audio')];
    return r.top >= b.top && r.bottom <= b.bottom && row.classList.contains('heard') &&
      audios.every((a) => Math.abs(a.currentTime - 200.5) < 0.1);
  }, null, { timeout: 15000 });
  t.check(true, 'the hit opens the meeting at its row, marked, the player at 03:20');

  // Fixing a word: the row, then the downloaded subtitles.
  const row = page.locator('.drow[data-row="50"]');
  await row.getByRole('button', { name: 'исправить строку' }).click();
  const box = row.getByRole('textbox', { name: 'текст строки' });
  await box.fill('обсудили утверждённый бюджет');
  await box.press('Enter');
  await page.locator('.drow[data-row="50"]', { hasText: 'обсудили утверждённый бюджет' }).waitFor({ timeout: 15000 });
  t.check((await page.locator('.drow[data-row="50"] .dfixed').count()) === 1, 'the row says it was fixed');
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 15000 }),
    page.getByRole('link', { name: 'скачать субтитры SRT' }).click(),
  ]);
  const srt = readFileSync(await download.path(), 'utf8');
  t.check(srt.includes('утверждённый бюджет') && !srt.includes('редкостный'), 'the fixed word is in the downloaded SRT');
  const dialogue = JSON.parse(readFileSync(join(dir, 'out', 'dialogue.json'), 'utf8'));
  t.check(dialogue.rows[50].text === 'обсудили редкостный бюджет', 'what was heard stays in out/dialogue.json');

  // «Разобрать заново» asks first on a fixed meeting.
  await page.getByRole('button', { name: 'Разобрать заново' }).click();
  await page.getByRole('dialog', { name: 'разобрать заново?' }).waitFor({ timeout: 5000 });
  await page.getByRole('button', { name: 'оставить' }).click();
  t.check(existsSync(join(dir, 'out', 'corrections.json')), 'kept: nothing processed without asking');

  // A summary on demand: the failure, then the result as text.
  const summary = page.locator('.summary');
  await summary.getByRole('button', { name: 'Подвести итоги' }).click();
  await summary.locator('.error-note', { hasText: 'команда итогов не удалась' }).waitFor({ timeout: 20000 });
  t.check((await summary.locator('.error-note').textContent()).includes('модель не найдена'), 'a failing command shows its error');
  rmSync(failFlag);
  await summary.getByRole('button', { name: 'Подвести итоги' }).click();
  await summary.getByRole('heading', { name: 'Итоги' }).waitFor({ timeout: 20000 });
  t.check((await summary.locator('li strong').textContent()) === 'утверждён', 'result.md is shown as Markdown');
  t.check((await page.evaluate(() => window.pwned === undefined && document.querySelectorAll('.md script').length === 0)) &&
    (await summary.getByText('<script>window.pwned=1</script>').count()) === 1, 'markup in result.md stays text');
  t.check((await summary.locator('.md a').count()) === 0 && (await summary.locator('.md', { hasText: 'ссылка' }).count()) === 1, 'a link that is not to the web is inert text');
  t.check(existsSync(join(dir, 'result.md')), 'result.md written in the meeting folder');

  if (process.env.RECH_E2E_SHOTS) {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), theme);
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: width > 600 ? 900 : 844 });
        for (const [shot, hash] of [['top', ''], ['hit', '?t=40.5']]) {
          await page.goto(h.url + '#/meetings/' + name + hash);
          await page.reload();
          await page.locator('.drow').first().waitFor({ timeout: 15000 });
          if (hash) await page.locator('.drow.heard').waitFor({ timeout: 15000 });
          await page.evaluate((v) => document.documentElement.setAttribute('data-theme', v), theme);
          await page.screenshot({ path: join(process.env.RECH_E2E_SHOTS, `meeting-${shot}-${width}-${theme}.png`) });
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  }

  // A note typed on the record page during a recording.
  await page.goto(h.url + '#/record');
  await page.getByRole('button', { name: 'начать запись' }).click();
  const field = page.getByRole('textbox', { name: 'заметка' });
  await field.waitFor({ timeout: 20000 });
  await page.waitForFunction(() => /REC 00:00:0[2-9]/.test(document.querySelector('.rec-badge')?.textContent || ''), null, { timeout: 30000 });
  await field.fill('решили\tпереносить релиз');
  await field.press('Enter');
  await page.locator('.notes-taken li', { hasText: 'решили переносить релиз' }).waitFor({ timeout: 10000 });
  await page.waitForFunction(() => (document.querySelector('canvas.board')?.getAttribute('aria-label') || '').includes('ЗАМЕТКА 0:0'), null, { timeout: 10000 });
  t.check((await page.locator('canvas.board').getAttribute('aria-label')).includes(': РЕШИЛИ ПЕРЕНОСИТЬ РЕЛИЗ'), 'the board shows the note');
  t.check((await field.inputValue()) === '', 'the field is empty again');
  await page.getByRole('button', { name: '🔖 отметка' }).click();
  await page.locator('.notes-taken li', { hasText: 'отметка' }).waitFor({ timeout: 10000 });
  t.check(true, 'the note and the bookmark are listed on the record page');
  await page.getByRole('button', { name: 'остановить запись' }).click();
  await page.getByRole('button', { name: 'идёт запись — открыть запись' }).waitFor({ state: 'detached', timeout: 30000 });
  const recorded = JSON.parse(await page.evaluate(() => fetch('/api/meetings').then((r) => r.text()))).find((m) => m.has_notes && m.name !== name);
  t.check(Boolean(recorded), 'the recorded meeting has notes');
  const lines = readFileSync(join(h.records, recorded.name, 'notes.tsv'), 'utf8').trim().split('\n');
  t.check(lines.length === 2 && /^\d+\.\d\tрешили переносить релиз$/.test(lines[0]) && /^\d+\.\d\tотметка$/.test(lines[1]) &&
    Number(lines[0].split('\t')[0]) >= 2, 'notes.tsv holds both, stamped with the recording time: ' + lines.join(' | '));
  t.check(errors.length === 0, 'no script errors or alerts: ' + errors.join(' | '));
});
