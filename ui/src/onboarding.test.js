import { it, expect } from 'vitest';
import { needsOnboarding, stillWaiting, canFinish, modelProgress, firstModelFailure, platformOf, modelsDir, missingFiles } from './onboarding.js';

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
});

it('names the first failure with its cause, the folder and the missing files', () => {
  const answer = {
    dir: '/home/u/.local/share/rechevik/models',
    models: [
      { name: 'enc', file: 'enc.onnx', have: true, error: 'не удалось скачать', detail: 'http 404; зеркало: http 404' },
      { name: 'vocab', file: 'vocab.txt', have: false, error: '', detail: '' },
      { name: 'seg', file: 'seg/model.onnx', have: false, error: 'не удалось скачать', detail: 'Could not resolve host: h; зеркало: не задано' },
      { name: 'vad', file: 'vad.onnx', have: false, error: '', detail: 'файл есть, но sha256 не совпал' },
      { name: 'old', have: false },
    ],
  };
  // The present model's stale failure is not shown.
  expect(firstModelFailure(answer)).toEqual({ error: 'не удалось скачать', detail: 'Could not resolve host: h; зеркало: не задано' });
  expect(modelsDir(answer)).toBe('/home/u/.local/share/rechevik/models');
  expect(missingFiles(answer)).toEqual([
    { file: 'vocab.txt', detail: '' },
    { file: 'seg/model.onnx', detail: 'Could not resolve host: h; зеркало: не задано' },
    { file: 'vad.onnx', detail: 'файл есть, но sha256 не совпал' },
  ]);
  // A file put by hand in the folder with the wrong digest is a failure too.
  expect(firstModelFailure({ models: [answer.models[3]] })).toEqual({ error: '', detail: 'файл есть, но sha256 не совпал' });
  expect([firstModelFailure(have), modelsDir(null), modelsDir({ dir: 7 }), missingFiles(null)]).toEqual([null, '', '', []]);
});

it('treats every platform but mac as debian', () => {
  expect([platformOf({ platform: 'mac' }), platformOf({ platform: 'linux' }), platformOf(null)]).toEqual(['mac', 'debian', 'debian']);
});
