import { describe, expect, it } from 'vitest';
import { matchRoute } from './router.js';

describe('matchRoute', () => {
  it.each([
    ['/record', { view: 'record' }],
    ['/record?note=1', { view: 'record', note: true }],
    ['/record?note=2', { view: 'notfound' }],
    ['/shutdown', { view: 'shutdown' }],
    ['/shutdown/x', { view: 'notfound' }],
    ['/meetings/a%20b?t=12', { view: 'meeting', name: 'a b', at: 12 }],
    ['/meetings/a?t=12.5&note=1', { view: 'meeting', name: 'a', at: 12.5, atNote: true }],
    ['/meetings/a?t=&note=1', { view: 'meeting', name: 'a', at: null }],
  ])('%s', (path, want) => {
    expect(matchRoute(path)).toEqual(want);
  });
});
