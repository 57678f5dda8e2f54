// The page against the real program, for transcripts as data: name a
// remote speaker in the meeting view, download the subtitles, search from
// the journal and land on the meeting with its player at the hit.
// Usage: node e2e/exports.mjs <path to rechevik>
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Steps, silentWav } from './harness.mjs';

// A meeting processed earlier: its dialogue, transcript and tracks.
function seedMeeting(records, name) {
  const dir = join(records, name);
  mkdirSync(join(dir, 'out'), { recursive: true });
  const rows = [
    { start: 0.5, end: 4, who: 'Собеседник 1', speaker: 1, text: 'добрый день, начнём планёрку' },
    { start: 4.5, end: 7, who: 'Собеседник 2', speaker: 2, text: 'бюджет на квартал готов' },
    { start: 7.5, end: 9, who: 'Я', text: 'отлично' },
  ];
  writeFileSync(join(dir, 'out', 'dialogue.json'), JSON.stringify({ rows }));
  writeFileSync(join(dir, 'transcript.md'), `# Транскрипт: ${name}\n\n` + rows.map((r) => `**[00:0${Math.trunc(r.start)}] ${r.who}:** ${r.text}\n`).join('\n'));
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify({ human_name: 'планёрка', started_at: '2026-03-14T10:30:00Z', ended_at: '2026-03-14T10:30:10Z', duration_seconds: 10 }, null, 2) + '\n');
  writeFileSync(join(dir, 'them.wav'), silentWav(10));
  writeFileSync(join(dir, 'me.wav'), silentWav(10));
}

await Steps.run('exports', process.argv[2], async (h, t) => {
  await h.startPulse();
  await h.startProgram();
  const name = '2026-03-14_10-30_a1b2';
  seedMeeting(h.records, name);
  const browser = await h.startBrowser();
  const page = await browser.newPage({ acceptDownloads: true });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    errors.push('alert: ' + d.message());
    d.dismiss();
  });
  await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));

  // Name a speaker in the meeting view.
  await page.goto(h.url + '#/meetings/' + name);
  const field = page.getByRole('textbox', { name: 'Собеседник 1' });
  await field.waitFor({ timeout: 15000 });
  t.check(await page.getByRole('textbox', { name: 'Собеседник 2' }).isVisible(), 'a name field for each remote speaker');
  await field.fill('Анна');
  await page.getByRole('button', { name: 'сохранить имена' }).click();
  await page.getByRole('status').filter({ hasText: 'сохранено' }).waitFor({ timeout: 15000 });
  await page.locator('.drow', { hasText: 'добрый день, начнём планёрку' }).filter({ hasText: 'Анна' }).waitFor({ timeout: 15000 });
  t.check(true, 'the dialogue shows the name');
  const manifest = JSON.parse(readFileSync(join(h.records, name, 'manifest.json'), 'utf8'));
  t.check(manifest.speaker_names && manifest.speaker_names['1'] === 'Анна' && manifest.human_name === 'планёрка', 'the manifest keeps the name: ' + JSON.stringify(manifest));

  // Download the subtitles.
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 15000 }),
    page.getByRole('link', { name: 'скачать субтитры SRT' }).click(),
  ]);
  t.check(download.suggestedFilename() === 'планёрка 2026-03-14.srt', 'the download is named by the meeting\'s name and day: ' + download.suggestedFilename());
  const srt = readFileSync(await download.path(), 'utf8');
  t.check(srt.startsWith('1\n00:00:00,500 --> ') && srt.includes('Анна: добрый день') && srt.includes('Собеседник 2: бюджет'), 'the SRT carries the name: ' + srt.slice(0, 200));

  // Search from the journal and land on the meeting, its player at the hit.
  await page.getByRole('button', { name: 'Встречи', exact: true }).click();
  await page.waitForURL(/#\/meetings$/, { timeout: 10000 });
  await page.getByRole('searchbox', { name: 'поиск по встречам' }).fill('Бюджет квартал');
  const hit = page.locator('.search-hit', { hasText: 'бюджет на квартал готов' });
  await hit.waitFor({ timeout: 15000 });
  t.check((await hit.locator('mark').allTextContents()).join('|') === 'бюджет|квартал', 'the matched words are marked');
  await hit.click();
  await page.waitForURL(/#\/meetings\/2026-03-14_10-30_a1b2\?t=4\.5$/, { timeout: 10000 });
  await page.waitForFunction(() => {
    const audios = [...document.querySelectorAll('audio')];
    return audios.length === 2 && audios.every((a) => Math.abs(a.currentTime - 4.5) < 0.05);
  }, null, { timeout: 15000 });
  t.check(true, 'the meeting opens with both players at 4.5 s');
  t.check(errors.length === 0, 'no script errors or alerts: ' + errors.join(' | '));
});
