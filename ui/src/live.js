// The one event-source connection to the live status stream. The browser
// reconnects on its own (the stream announces 300 ms); this only watches the
// connection state for the liveness check.
export function connectLive(store, EventSourceImpl = globalThis.EventSource) {
  const es = new EventSourceImpl('/api/record/levels');
  let open = false;
  es.onopen = () => {
    open = true;
    store.streamOpened();
  };
  es.onmessage = (e) => store.onSnapshot(e.data);
  es.onerror = () => {
    if (open && es.readyState !== 1) {
      open = false;
      store.checkLiveness();
    }
  };
  return es;
}
