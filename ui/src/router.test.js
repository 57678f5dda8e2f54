import { describe, it, expect } from 'vitest';
import { matchRoute } from './router.js';

describe('matchRoute', () => {
  it('knows the record page with the note field wanted', () => {
    const cases = [
      ['/record', { view: 'record' }],
      ['/record?note=1', { view: 'record', note: true }],
      ['/record?from=tray&note=1', { view: 'record', note: true }],
      ['/record?note=10', { view: 'notfound' }],
      ['/meetings/2026-03-14_10-30_c0de?t=4.5', { view: 'meeting', name: '2026-03-14_10-30_c0de', at: 4.5 }],
    ];
    for (const [path, want] of cases) expect(matchRoute(path), path).toEqual(want);
  });
});
