import { it, expect, vi } from 'vitest';
import { connectLive } from './live.js';

class FakeSource {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    FakeSource.last = this;
  }
  open() {
    this.readyState = 1;
    this.onopen();
  }
  drop(state) {
    this.readyState = state;
    this.onerror();
  }
}

it('checks liveness only when an open stream breaks, and passes snapshots on', () => {
  const store = { streamOpened: vi.fn(), checkLiveness: vi.fn(), onSnapshot: vi.fn() };
  connectLive(store, FakeSource);
  const es = FakeSource.last;
  expect(es.url).toBe('/api/record/levels');
  es.drop(0); // never opened: the browser is still trying
  expect(store.checkLiveness).not.toHaveBeenCalled();
  es.open();
  es.onmessage({ data: '{"me":0}' });
  expect(store.onSnapshot).toHaveBeenCalledWith('{"me":0}');
  es.drop(0);
  es.drop(0); // further errors of the same outage
  expect(store.checkLiveness).toHaveBeenCalledTimes(1);
  es.open();
  es.drop(2);
  expect(store.checkLiveness).toHaveBeenCalledTimes(2);
  expect(store.streamOpened).toHaveBeenCalledTimes(2);
});
