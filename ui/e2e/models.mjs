// The first-start sheet on a machine that cannot download the models: the
// program's catalog (the test's own, with the digests of the test's files)
// points at a local server that answers 404, as the mirror does. The sheet
// must say why, where the files go and which are missing; files put there by
// hand then complete it. Screenshots of the sheet in both themes go to
// RECH_E2E_SHOTS when it names a folder.
// Usage: node e2e/models.mjs <path to rechevik>
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Steps } from './harness.mjs';

// The built-in catalog's files, under their own names.
const files = [
  ['gigaam_encoder', 'GigaAM encoder', 'v3_e2e_rnnt_encoder.onnx'],
  ['gigaam_decoder', 'GigaAM decoder', 'v3_e2e_rnnt_decoder.onnx'],
  ['gigaam_joint', 'GigaAM joint', 'v3_e2e_rnnt_joint.onnx'],
  ['gigaam_vocab', 'GigaAM vocab', 'v3_e2e_rnnt_vocab.txt'],
  ['silero', 'Silero', 'silero_vad.onnx'],
  ['campplus', 'CAM++', '3dspeaker_campplus.onnx'],
  ['pyannote', 'pyannote', 'sherpa-onnx-pyannote-segmentation-3-0/model.onnx'],
].map(([id, name, file]) => {
  const bytes = Buffer.from(`test model ${id}\n`);
  return { id, name, file, bytes, sha256: createHash('sha256').update(bytes).digest('hex') };
});

// A model host and mirror that has none of the files.
function startEmptyServer() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('404 page not found\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, hits, base: `http://127.0.0.1:${server.address().port}` })));
}

// Whether any element inside the sheet is wider than its box.
const overflowing = () => {
  const sheet = document.querySelector('.sheet');
  const out = [];
  if (sheet.scrollWidth > sheet.clientWidth) out.push('sheet');
  for (const el of sheet.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    const box = sheet.getBoundingClientRect();
    if (r.width > 0 && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) out.push(el.className || el.tagName);
  }
  return out;
};

await Steps.run('models', process.argv[2], async (h, t) => {
  const mirror = await startEmptyServer();
  try {
    const catalog = join(h.dir, 'catalog.json');
    writeFileSync(catalog, JSON.stringify({
      prefer: 'url',
      models: files.map((f) => ({ id: f.id, name: f.name, file: f.file, size_mb: 1, sha256: f.sha256, url: `${mirror.base}/hub/${f.file}` })),
    }));
    // A long data folder, as a user's may be: the sheet must wrap it.
    const dataDir = join(h.dir, 'данные-пользователя-с-очень-длинным-именем-папки', 'ещё-один-уровень-вложенности-rechevik');
    await h.startProgram({ extraConfig: `models.mirror = ${mirror.base}/mirror\nmodels.catalog = ${catalog}\n`, dataDir });
    const modelsDir = join(dataDir, 'models');

    const browser = await h.startBrowser();
    const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.url.replace(/\/$/, '') });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(h.url);

    const sheet = page.getByRole('dialog', { name: 'добро пожаловать' });
    await sheet.waitFor({ timeout: 15000 });
    await sheet.getByText('не удалось скачать').waitFor({ timeout: 30000 });
    // Every file was asked of the host and then of the mirror.
    const wanted = files.flatMap((f) => [`/hub/${f.file}`, `/mirror/models/${f.file}`]);
    t.check(wanted.every((u) => mirror.hits.includes(u)), 'each file was asked of the host and the mirror: ' + mirror.hits.join(' '));
    await page.waitForFunction(() => document.querySelectorAll('.model-folder .files li').length === 7, null, { timeout: 15000 });

    const cause = await sheet.locator('.error-note .cause').textContent();
    t.check(cause === 'http 404; зеркало: http 404', 'the technical cause under the error: ' + cause);
    const why = await sheet.locator('.error-note .why').textContent();
    t.check(why === 'не удалось скачать: на сервере нет такого файла (HTTP 404)', 'the cause in Russian: ' + why);
    const shownDir = await sheet.locator('.model-folder > code.path').textContent();
    t.check(shownDir === modelsDir, 'the models folder is shown: ' + shownDir);
    const missing = await sheet.locator('.model-folder .files li code').allTextContents();
    t.check(JSON.stringify(missing) === JSON.stringify(files.map((f) => f.file)), 'every missing file is named: ' + missing.join(', '));
    t.check(await sheet.getByText('вручную', { exact: false }).isVisible(), 'the sheet says that files put there by hand are picked up');
    t.check(await sheet.getByRole('button', { name: 'готово' }).isDisabled(), '"готово" is disabled while files are missing');

    await sheet.getByRole('button', { name: 'копировать путь папки' }).click();
    await sheet.getByText('скопировано').waitFor({ timeout: 5000 });
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    t.check(copied === modelsDir, 'the copy button puts the folder on the clipboard: ' + copied);

    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
      const wide = await page.evaluate(overflowing);
      t.check(wide.length === 0, `nothing sticks out of the sheet (${theme}): ` + wide.join(', '));
      if (process.env.RECH_E2E_SHOTS) {
        // tall enough for the whole sheet
        mkdirSync(process.env.RECH_E2E_SHOTS, { recursive: true });
        await page.setViewportSize({ width: 1000, height: 1400 });
        await sheet.screenshot({ path: join(process.env.RECH_E2E_SHOTS, `onboarding-${theme}.png`) });
        await page.setViewportSize({ width: 1000, height: 900 });
      }
    }
    // A narrow window: the long folder and the causes still wrap.
    await page.setViewportSize({ width: 340, height: 900 });
    const narrow = await page.evaluate(overflowing);
    t.check(narrow.length === 0, 'nothing sticks out of the sheet in a narrow window: ' + narrow.join(', '));
    if (process.env.RECH_E2E_SHOTS) await sheet.screenshot({ path: join(process.env.RECH_E2E_SHOTS, 'onboarding-narrow.png') });
    await page.setViewportSize({ width: 1000, height: 900 });

    // A wrong file put there by hand is named as such.
    const first = files[0];
    mkdirSync(modelsDir, { recursive: true });
    writeFileSync(join(modelsDir, first.file), 'not the model\n');
    await page.waitForFunction(() => (document.querySelector('.sheet .error-note .why')?.textContent || '').includes('файл в папке есть, но sha256 не совпал'), null, { timeout: 10000 });
    t.check(true, 'a wrong file in the folder is named as such');

    // The right files, by hand: the sheet's polling sees them.
    for (const f of files) {
      mkdirSync(dirname(join(modelsDir, f.file)), { recursive: true });
      writeFileSync(join(modelsDir, f.file), f.bytes);
    }
    const done = sheet.getByRole('button', { name: 'готово' });
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'готово' && !b.disabled), null, { timeout: 15000 });
    const ticks = await sheet.locator('[role=checkbox][aria-checked=true]').count();
    t.check(ticks === 7, 'every model is ticked: ' + ticks);
    t.check(await sheet.locator('.error-note').count() === 0, 'no failure is shown for files now present');
    t.check(await sheet.locator('.model-folder').count() === 0, 'no missing files are listed');
    await done.click();
    await sheet.waitFor({ state: 'detached', timeout: 5000 });
    t.check(true, '"готово" closes the sheet');
    t.check(errors.length === 0, 'no script errors: ' + errors.join(' | '));
  } finally {
    mirror.server.close();
  }
});
