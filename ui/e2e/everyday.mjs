// A first start with no model host within reach, and the everyday page on a
// phone: the models sheet says why in Russian and can be put off; a
// recording then starts and stops, its meeting is linked; the microphone
// chosen in the settings is the one the next recording hears; the system's
// dark theme is followed; the program switched off says how to start it.
// In every state the page reaches, nothing scrolls sideways at 360 px.
// Screenshots of each state at 390 and 1280 px in both themes go to
// RECH_E2E_SHOTS when it names a folder.
// Usage: node e2e/everyday.mjs <path to rechevik>
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Steps } from './harness.mjs';

const shots = process.env.RECH_E2E_SHOTS;

// Mean absolute sample of a 16-bit WAV's data chunk.
function loudness(path) {
  const b = readFileSync(path);
  let off = 12;
  while (off + 8 <= b.length) {
    const id = b.toString('ascii', off, off + 4);
    const size = b.readUInt32LE(off + 4);
    if (id === 'data') {
      const end = Math.min(b.length, off + 8 + size);
      let sum = 0, n = 0;
      for (let i = off + 8; i + 1 < end; i += 2, n++) sum += Math.abs(b.readInt16LE(i));
      return n ? sum / n : 0;
    }
    off += 8 + size + (size % 2);
  }
  return 0;
}

await Steps.run('everyday', process.argv[2], async (h, t) => {
  await h.startPulse();
  // A second microphone that hears noise; the default one hears silence.
  const env = h.pulseEnv();
  await new Promise((resolve, reject) => {
    const p = spawn('pactl', ['load-module', 'module-null-sink', 'sink_name=othermic', 'rate=48000', 'channels=1'], { env, stdio: 'ignore' });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('pactl load-module: ' + code))));
  });
  h.spawn('pacat', ['--playback', '--raw', '-d', 'othermic', '--format=s16le', '--rate=48000', '--channels=1', '/dev/urandom'], { env }, 'pacat');

  // Every model lives on a host whose name never resolves; the mirror (set
  // by the harness) refuses.
  const catalog = join(h.dir, 'catalog.json');
  const ids = ['enc', 'dec', 'vad'];
  writeFileSync(catalog, JSON.stringify({
    prefer: 'url',
    models: ids.map((id) => ({ id, name: 'model ' + id, file: id + '.onnx', size_mb: 3, sha256: '0'.repeat(64), url: `http://models.invalid/${id}.onnx` })),
  }));
  await h.startProgram({ extraConfig: `models.catalog = ${catalog}\n` });
  await h.startBrowser();
  // The system is dark and nothing was chosen on the page.
  const { context, page, errors } = await h.openPage({ viewport: { width: 360, height: 780 }, colorScheme: 'dark' });

  // Nothing wider than the screen, at 360 and 390 px; screenshots at 390 and
  // 1280 px in both themes.
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const state = async (name) => {
    for (const width of [360, 390]) {
      await page.setViewportSize({ width, height: 780 });
      await frame();
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      t.check(wide <= width, `${name}: nothing scrolls sideways at ${width} px (${wide})`);
    }
    if (shots) {
      mkdirSync(shots, { recursive: true });
      const shown = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      for (const width of [390, 1280]) {
        await page.setViewportSize({ width, height: width < 600 ? 844 : 800 });
        for (const theme of ['light', 'dark']) {
          await page.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
          await frame();
          await page.screenshot({ path: join(shots, `${name}-${width}-${theme}.png`) });
          // A sheet taller than the screen: its end too.
          const scrolled = await page.evaluate(() => {
            const sheet = document.querySelector('.sheet');
            if (!sheet || sheet.scrollHeight <= sheet.clientHeight) return false;
            sheet.scrollTop = sheet.scrollHeight;
            return true;
          });
          if (scrolled) {
            await page.screenshot({ path: join(shots, `${name}-${width}-${theme}-end.png`) });
            await page.evaluate(() => {
              document.querySelector('.sheet').scrollTop = 0;
            });
          }
        }
      }
      await page.evaluate((th) => document.documentElement.setAttribute('data-theme', th), shown);
    }
    await page.setViewportSize({ width: 360, height: 780 });
  };

  await page.goto(h.url);
  t.check((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'dark', 'a dark system and no choice: the page is dark');
  t.check((await page.title()) === 'речевичка', 'the title is the product\'s name');

  // The sheet: why in Russian, each file not downloaded, a retry, the mirror.
  const sheet = page.getByRole('dialog', { name: 'добро пожаловать' });
  await sheet.waitFor({ timeout: 15000 });
  const note = sheet.locator('.error-note').first();
  await note.waitFor({ timeout: 30000 });
  await page.waitForFunction(() => /нет сети или адрес сервера не найден/.test(document.querySelector('.sheet .error-note')?.textContent || ''), null, { timeout: 30000 });
  t.check((await note.locator('.cause').textContent()).includes('models.invalid'), 'the technical text is kept beside the cause');
  await page.waitForFunction(() => [...document.querySelectorAll('.model-state')].every((e) => e.textContent === 'не скачано'), null, { timeout: 30000 });
  t.check(!/\d+\s*%/.test(await sheet.textContent()), 'no file is shown at 0 %: each is "не скачано"');
  const retry = sheet.getByRole('button', { name: 'Повторить' });
  await page.waitForFunction(() => [...document.querySelectorAll('.sheet button')].some((b) => b.textContent === 'Повторить' && !b.disabled), null, { timeout: 30000 });
  await retry.click();
  await page.waitForFunction(() => [...document.querySelectorAll('.sheet button')].some((b) => b.textContent === 'Повторить' && !b.disabled), null, { timeout: 30000 });
  t.check((await note.textContent()).includes('нет сети или адрес сервера не найден'), '«Повторить» runs the download again, with the same cause');
  await sheet.getByText('зеркало — если основной адрес недоступен').click();
  const line = await sheet.locator('.mirror-line').textContent();
  t.check(line === 'models.mirror = http://127.0.0.1:9/', 'the mirror line as set: ' + line);
  await sheet.getByRole('button', { name: 'копировать строку зеркала' }).click();
  await sheet.getByText('скопировано').first().waitFor({ timeout: 5000 });
  t.check((await page.evaluate(() => navigator.clipboard.readText())) === line, 'the mirror line is copied');
  await state('sheet');

  // Put off: recording needs no models.
  await sheet.getByRole('button', { name: 'позже' }).click();
  await sheet.waitFor({ state: 'detached', timeout: 5000 });
  t.check(true, '«позже» closes the sheet');
  await page.getByText('записей ещё нет', { exact: false }).waitFor({ timeout: 15000 });
  await state('journal-empty');

  // The settings: the folders, and a microphone of the sound server's.
  await page.getByRole('button', { name: 'настройки' }).click();
  const settings = page.getByRole('dialog', { name: 'настройки' });
  const mic = settings.getByRole('combobox', { name: 'микрофон' });
  await mic.waitFor({ timeout: 15000 });
  const offered = await mic.locator('option').evaluateAll((os) => os.map((o) => o.value));
  t.check(['micsink.monitor', 'speakers.monitor', 'othermic.monitor'].every((s) => offered.includes(s)), 'the microphone choice lists the sound server\'s sources: ' + offered.join(', '));
  t.check((await settings.textContent()).includes(h.records), 'the records folder is shown');
  t.check(await settings.getByRole('radio', { name: 'как в системе' }).getAttribute('aria-checked') === 'true', '«как в системе» is the theme chosen by default');
  t.check((await settings.getByRole('link', { name: 'ds' }).count()) === 0, 'no gallery link in the settings');
  await mic.selectOption('othermic.monitor');
  await settings.getByText('сохранено').waitFor({ timeout: 10000 });
  const stored = await (await fetch(h.url + 'api/settings')).json();
  t.check(stored.mic.chosen === 'othermic.monitor', 'the choice is stored: ' + JSON.stringify(stored.mic.chosen));
  await state('settings');
  await settings.getByRole('button', { name: 'закрыть' }).click();

  // The record page: ready, recording, saved.
  await page.getByRole('button', { name: 'Запись', exact: true }).click();
  await page.waitForFunction(() => (document.querySelector('canvas.board')?.getAttribute('aria-label') || '').startsWith('Табло записи. ГОТОВ'), null, { timeout: 15000 });
  await state('ready');
  await page.getByRole('textbox', { name: 'имя встречи' }).fill('планёрка с очень длинным названием отдела');
  await page.getByRole('button', { name: 'начать запись' }).click();
  await page.waitForFunction(() => /REC 00:00:0[3-9]/.test(document.querySelector('.rec-badge')?.textContent || ''), null, { timeout: 30000 });
  t.check((await page.title()) === '● запись · речевичка', 'the title shows the recording: ' + await page.title());
  await state('recording');
  await page.getByRole('button', { name: 'остановить запись' }).click();
  const saved = page.locator('.saved-card');
  await saved.getByRole('link', { name: 'планёрка с очень длинным названием отдела' }).waitFor({ timeout: 30000 });
  await page.waitForFunction(() => /\d+:\d\d/.test(document.querySelector('.saved-card')?.textContent || ''), null, { timeout: 15000 });
  t.check((await page.title()) === 'речевичка', 'the title is plain again after the stop');
  await state('saved');

  // The next recording heard the chosen microphone: noise, not silence.
  const folder = readdirSync(h.records).find((n) => !n.startsWith('.'));
  const me = loudness(join(h.records, folder, 'me.wav'));
  t.check(me > 100, 'the recording used the chosen microphone (mean level ' + me.toFixed(1) + ')');

  await saved.getByRole('link').click();
  await page.waitForURL(/#\/meetings\/.+/, { timeout: 10000 });
  await page.getByRole('button', { name: 'Разобрать', exact: true }).waitFor({ timeout: 10000 });
  t.check(true, 'the link opens the meeting, which offers «Разобрать»');
  await page.getByText('разбор встречи — нужны модели', { exact: false }).waitFor({ timeout: 10000 });
  await state('meeting');
  await page.getByRole('button', { name: 'скачать модели' }).click();
  await sheet.waitFor({ timeout: 5000 });
  t.check(true, 'the note leads back to the models sheet');
  await sheet.getByRole('button', { name: 'позже' }).click();
  await sheet.waitFor({ state: 'detached', timeout: 5000 });

  // Processing without the models: it ends with its reason.
  await page.getByRole('button', { name: 'Разобрать', exact: true }).click();
  await page.locator('.error-note').first().waitFor({ timeout: 30000 }).catch(() => {});
  await state('processing');

  await page.getByRole('button', { name: 'Встречи', exact: true }).click();
  const row = page.locator(`.meeting-row[data-meeting="${folder}"]`);
  await row.waitFor({ timeout: 15000 });
  const nameBox = await row.locator('.name').evaluate((e) => ({ shown: e.clientWidth, needs: e.scrollWidth }));
  t.check(nameBox.shown >= nameBox.needs || nameBox.shown >= 150, 'the journal row keeps the name readable: ' + JSON.stringify(nameBox));
  await state('journal');

  // #/record opened while nothing records stays there.
  const fresh = await context.newPage();
  fresh.on('pageerror', (e) => errors.push(String(e)));
  await fresh.goto(h.url + '#/record');
  // «позже» was pressed earlier in this browser: the sheet stays put off.
  await fresh.getByRole('button', { name: 'начать запись' }).waitFor({ timeout: 15000 });
  t.check(!(await fresh.getByRole('dialog', { name: 'добро пожаловать' }).isVisible()), 'a sheet put off with «позже» stays off in a new page');
  t.check(fresh.url().endsWith('#/record'), '#/record stays on the record page: ' + fresh.url());
  await fresh.close();

  // Switched off: the footer says so, the page says how to start again.
  await page.getByRole('button', { name: 'выключить' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'выключить' }).click();
  await page.getByText('Речевичка выключена', { exact: true }).waitFor({ timeout: 20000 });
  const footer = await page.locator('footer').textContent();
  t.check(!footer.includes('готова') && footer.includes('выключена'), 'the footer no longer says «готова»: ' + footer);
  t.check((await page.locator('.off-banner').textContent()).includes('systemctl --user start rechevik'), 'the page says how to start it again');
  await state('off');
  t.check(errors.length === 0, 'no script errors or alerts: ' + errors.join(' | '));
});
