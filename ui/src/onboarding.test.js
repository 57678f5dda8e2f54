import { it, expect } from 'vitest';
import { needsOnboarding, stillWaiting, canFinish, modelProgress, firstModelFailure, platformOf, modelsDir, missingFiles, fileStatus, dataDirOf, mirrorLine, downloadSize } from './onboarding.js';

const have = { models: [{ name: 'asr', have: true, size_mb: 200, loaded_mb: 200, error: '' }] };
const missing = { models: [{ name: 'asr', have: true, size_mb: 200 }, { name: 'seg', have: false, size_mb: 6, loaded_mb: 3, error: 'сеть' }] };
const debian = { platform: 'debian', mic: false, screen: false, system_audio: false, accessibility: false };
const macAll = { platform: 'mac', mic: true, screen: true, system_audio: true, accessibility: true };

it.each([
  ['everything present on debian', have, debian, false, true],
  ['a model missing', missing, debian, true, false],
  ['the models fetch failed', null, debian, true, false],
  ['the permissions fetch failed', have, null, true, false],
  ['an unknown platform', have, { platform: 'windows' }, true, true],
  ['a mac permission lacking', have, { ...macAll, screen: false }, true, false],
  ['a mac with everything', have, macAll, false, true],
])('%s', (_, models, perms, opens, done) => {
  expect(needsOnboarding(models, perms)).toBe(opens);
  expect(canFinish(models, perms)).toBe(done);
  if (models && perms && perms.platform !== 'windows') expect(stillWaiting(models, perms)).toBe(!done);
});

it('reports the first missing model, else the last one', () => {
  expect(modelProgress(missing)).toEqual({ text: 'seg · 50% · 3 из 6 МБ', cells: 10 });
  expect(modelProgress(have)).toEqual({ text: 'asr · 100% · 200 из 200 МБ', cells: 20 });
  expect(modelProgress({ models: [] })).toBeNull();
  // Nothing of the missing file has arrived: no download at 0 % is shown.
  expect(modelProgress({ models: [{ name: 'enc', have: false, size_mb: 844, loaded_mb: 0 }] })).toBeNull();
});

it('says of each file whether it is there, coming or not downloaded', () => {
  const list = (running) => ({
    running,
    models: [
      { name: 'a', have: true, size_mb: 4, loaded_mb: 4, error: '' },
      { name: 'b', have: false, size_mb: 10, loaded_mb: 0, error: 'не удалось скачать' },
      { name: 'c', have: false, size_mb: 10, loaded_mb: 4, error: '' },
      { name: 'd', have: false, size_mb: 10, loaded_mb: 0, error: '' },
    ],
  });
  const states = (answer) => answer.models.map((m) => fileStatus(answer, m));
  expect(states(list(true))).toEqual(['есть', 'не скачано', '40 %', 'не скачано']);
  expect(states(list(false))).toEqual(['есть', 'не скачано', 'не скачано', 'не скачано']);
  const starting = list(true);
  starting.models[2].loaded_mb = 0;
  expect(fileStatus(starting, starting.models[2])).toBe('качается…');
  expect(dataDirOf({ dir: '/home/u/.local/share/rechevik/models' })).toBe('/home/u/.local/share/rechevik');
  expect([mirrorLine('http://10.0.0.2:8000'), mirrorLine('')]).toEqual(['models.mirror = http://10.0.0.2:8000', 'models.mirror = http://адрес-зеркала:8000']);
});

it('names the first failure with its cause, the folder and the missing files', () => {
  const answer = {
    dir: '/home/u/.local/share/rechevik/models',
    models: [
      { name: 'enc', file: 'enc.onnx', have: true, error: 'не удалось скачать', detail: 'http 404; зеркало: http 404' },
      { name: 'vocab', file: 'vocab.txt', have: false, error: '', detail: '' },
      { name: 'seg', file: 'seg/model.onnx', have: false, error: 'не удалось скачать', detail: 'Could not resolve host: h; зеркало: не задано', cause_text: 'нет сети или адрес сервера не найден' },
      { name: 'vad', file: 'vad.onnx', have: false, error: '', detail: 'файл есть, но sha256 не совпал' },
      { name: 'old', have: false },
    ],
  };
  // The present model's stale failure is not shown.
  expect(firstModelFailure(answer)).toEqual({ error: 'не удалось скачать', detail: 'Could not resolve host: h; зеркало: не задано', cause: 'нет сети или адрес сервера не найден' });
  expect(modelsDir(answer)).toBe('/home/u/.local/share/rechevik/models');
  expect(missingFiles(answer)).toEqual([
    { file: 'vocab.txt', detail: '', cause: '' },
    { file: 'seg/model.onnx', detail: 'Could not resolve host: h; зеркало: не задано', cause: 'нет сети или адрес сервера не найден' },
    { file: 'vad.onnx', detail: 'файл есть, но sha256 не совпал', cause: '' },
  ]);
  // A file put by hand in the folder with the wrong digest is a failure too.
  expect(firstModelFailure({ models: [answer.models[3]] })).toEqual({ error: '', detail: 'файл есть, но sha256 не совпал', cause: '' });
  expect([firstModelFailure(have), modelsDir(null), modelsDir({ dir: 7 }), missingFiles(null)]).toEqual([null, '', '', []]);
});

it('treats every platform but mac as debian', () => {
  expect([platformOf({ platform: 'mac' }), platformOf({ platform: 'linux' }), platformOf(null)]).toEqual(['mac', 'debian', 'debian']);
});

it('adds up what is still to be fetched', () => {
  const m = (have, size) => ({ id: String(size), name: 'x', have, size_mb: size });
  const cases = [
    [{ models: [m(false, 844), m(false, 0.5), m(true, 300)] }, '845 МБ'],
    [{ models: [m(false, 844), m(false, 400)] }, '1,2 ГБ'],
    [{ models: [m(true, 844)] }, ''],
    [null, ''],
  ];
  for (const [models, want] of cases) expect(downloadSize(models)).toBe(want);
});
