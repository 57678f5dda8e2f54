// A recording made elsewhere opened on the journal, against the real program
// with the suite's small recognition models: «Открыть запись…» sends an
// .m4a, the bar follows it to the end of its decoding, and the meeting shows
// in the journal and then, with nothing pressed, its transcript; a long file
// cancelled while it decodes leaves nothing; a text file dropped onto the
// page is refused with its name and the cause.
// Usage: node e2e/import.mjs <path to rechevik>
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { Steps, speech } from './harness.mjs';

const ffmpeg = (args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args]);

await Steps.run('import', process.argv[2], async (h, t) => {
  const models = resolve(dirname(resolve(process.argv[2])), '..', 'asr_models', 'shape');
  const data = join(h.dir, 'data');
  mkdirSync(data, { recursive: true });
  symlinkSync(models, join(data, 'models'));
  // The file: words the small models know, as a phone's recorder writes them.
  const media = join(h.dir, 'media');
  mkdirSync(media);
  const raw = join(media, 'speech.raw');
  writeFileSync(raw, speech(models, [['привет это тест', 1]], 5));
  const call = join(media, 'Звонок клиенту.m4a');
  ffmpeg(['-f', 's16le', '-ar', '16000', '-ac', '1', '-i', raw, '-c:a', 'aac', '-b:a', '192k', call]);
  const long = join(media, 'long.ogg');
  ffmpeg(['-f', 'lavfi', '-i', 'anoisesrc=d=1500:c=pink:r=8000:a=0.1', '-c:a', 'libopus', '-b:a', '12k', long]);

  await h.startPulse();
  // The lowest priority gets no processor on a test machine busy by design.
  await h.startProgram({ dataDir: data, extraConfig: 'processing.live_lowest = off\n' });
  const browser = await h.startBrowser();
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/api/models', (r) => r.fulfill({ contentType: 'application/json', body: '{"models":[]}' }));
  await page.goto(h.url + '#/meetings');
  const box = page.getByRole('region', { name: 'импорт записи' });
  await box.waitFor({ timeout: 30000 });

  // «Открыть запись…»: the file goes up, decodes, and becomes a meeting.
  const seen = new Set();
  const watch = setInterval(async () => {
    for (const label of ['загрузка', 'раскодирование']) {
      if (await box.getByRole('progressbar', { name: label }).count().catch(() => 0)) seen.add(label);
    }
  }, 50);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), box.getByRole('button', { name: 'Открыть запись…' }).click()]);
  await chooser.setFiles(call);
  await box.getByText('готово — встреча в журнале').waitFor({ timeout: 120000 });
  clearInterval(watch);
  t.check(seen.size > 0, 'the bar showed the import under way: ' + [...seen].join(', '));
  const row = page.locator('.meeting-row', { hasText: 'Звонок клиенту' });
  await row.waitFor({ timeout: 30000 });
  t.check(true, 'the meeting is in the journal under the file\'s name');
  const name = await row.getAttribute('data-meeting');
  await page.goto(h.url + '#/meetings/' + name);
  await page.locator('.drow', { hasText: /привет.*это.*тест/ }).waitFor({ timeout: 300000 });
  t.check(true, 'its transcript, written by the automatic job, shows the words');

  // «Отмена» while a long file decodes: nothing is left.
  await page.goto(h.url + '#/meetings');
  await box.waitFor({ timeout: 30000 });
  if (await box.getByRole('button', { name: 'Скрыть' }).count()) await box.getByRole('button', { name: 'Скрыть' }).click();
  const [chooser2] = await Promise.all([page.waitForEvent('filechooser'), box.getByRole('button', { name: 'Открыть запись…' }).click()]);
  await chooser2.setFiles(long);
  await box.getByRole('progressbar', { name: 'раскодирование' }).waitFor({ timeout: 120000 });
  await box.getByRole('button', { name: 'Отмена' }).click();
  await box.getByText('отменено — ничего не сохранено').waitFor({ timeout: 30000 });
  const deadline = Date.now() + 60000;
  let left = [];
  while (Date.now() < deadline) {
    left = readdirSync(h.records).filter((e) => e !== name);
    if (left.length === 0) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  t.check(left.length === 0, 'a cancelled import leaves nothing: ' + JSON.stringify(left));

  // A text file dropped onto the page: refused, named, nothing left.
  await box.getByRole('button', { name: 'Скрыть' }).click();
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['просто текст'], 'заметки.txt', { type: 'text/plain' }));
    for (const type of ['dragenter', 'dragover', 'drop']) document.body.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  const alert = box.getByRole('alert');
  await alert.waitFor({ timeout: 30000 });
  const text = await alert.textContent();
  t.check(text.startsWith('«заметки.txt»: не похоже на аудио или видео'), 'a dropped text file is refused by name: ' + text);
  t.check(readdirSync(h.records).filter((e) => e !== name).length === 0, 'and leaves nothing');
  t.check(errors.length === 0, 'no page errors: ' + errors.join('; '));
});
