import { it, expect } from 'vitest';
import { createModelsStore, LATER_KEY } from './models.js';

const missing = { models: [{ id: 'enc', name: 'кодер', have: false, size_mb: 844 }] };

function store(kept) {
  const answers = { '/api/models': missing, '/api/permissions': { platform: 'debian' } };
  const fetch = async (url, init) => ({ ok: true, status: 200, json: async () => (init && init.method === 'POST' ? {} : answers[url]) });
  const storage = { get: (k) => kept.get(k) ?? null, set: (k, v) => (v === null ? kept.delete(k) : kept.set(k, v)) };
  return createModelsStore({ fetch, storage, setTimeout: () => 0, clearTimeout: () => {} });
}

it('remembers «позже» across page loads until the sheet is opened again', async () => {
  const kept = new Map();
  const first = store(kept);
  await first.start();
  expect(first.open.value).toBe(true);
  first.later();
  expect([first.open.value, kept.get(LATER_KEY)]).toEqual([false, '1']);

  const second = store(kept);  // the next page load
  await second.start();
  expect(second.open.value).toBe(false);
  await second.reopen();
  expect([second.open.value, kept.has(LATER_KEY)]).toEqual([true, false]);

  const third = store(kept);
  await third.start();
  expect(third.open.value).toBe(true);
  // closing by «готово» or the cross is not «позже»
  third.close();
  const fourth = store(kept);
  await fourth.start();
  expect(fourth.open.value).toBe(true);
});
