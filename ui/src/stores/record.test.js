import { describe, it, expect, vi } from 'vitest';
import { normalizeSnapshot, formatElapsed, stopWarningFor, createRecordStore, restartSequence } from './record.js';

describe('normalizeSnapshot', () => {
  it.each([
    ['not JSON', 'data'],
    ['an array', '[1]'],
    ['a number', '5'],
    ['null', 'null'],
  ])('ignores %s', (_, data) => {
    expect(normalizeSnapshot(data)).toBeNull();
  });

  it('coerces fields and keeps a process only with a meeting', () => {
    expect(normalizeSnapshot('{"me":"x","them":0.5,"elapsed_ms":true,"failed":1,"mic_muted":"yes","process":{"meeting":""}}')).toEqual({
      me: 0, them: 0.5, elapsedMs: 0, failed: true, micMuted: true, warning: '', meeting: '', humanName: '', process: null, imports: [],
    });
    expect(normalizeSnapshot('{"warning":"мало места"}').warning).toBe('мало места');
    expect(normalizeSnapshot('{"warning":5}').warning).toBe('');
    const live = normalizeSnapshot('{"meeting":"2024-05-17_14-30_ab12","human_name":"Планёрка"}');
    expect([live.meeting, live.humanName]).toEqual(['2024-05-17_14-30_ab12', 'Планёрка']);
    expect(normalizeSnapshot('{"meeting":7,"human_name":["x"]}')).toMatchObject({ meeting: '', humanName: '' });
    expect(normalizeSnapshot('{"process":{"meeting":"m","stage":3,"cells":"7"}}').process).toEqual({ meeting: 'm', stage: '', cells: 0, line: '' });
    expect(normalizeSnapshot('{"process":{"meeting":"m","stage":"распознаю","cells":7,"line":"l"}}').process).toEqual({
      meeting: 'm', stage: 'распознаю', cells: 7, line: 'l',
    });
    expect(normalizeSnapshot('{"process":["m"]}').process).toBeNull();
    // Imports naming a meeting, fields coerced.
    expect(normalizeSnapshot('{"imports":[{"meeting":"m","file":"a.mp3","stage":"раскодирование","percent":42},{"meeting":""},null,{"meeting":"n","percent":"9","error":5}]}').imports).toEqual([
      { meeting: 'm', file: 'a.mp3', stage: 'раскодирование', percent: 42, error: '' },
      { meeting: 'n', file: '', stage: '', percent: 0, error: '' },
    ]);
    expect(normalizeSnapshot('{"imports":{"meeting":"m"}}').imports).toEqual([]);
  });
});

it.each([
  [0, '00:00:00.000'],
  [725250, '00:12:05.250'],
  [3600000 * 12 + 59999, '12:00:59.999'],
])('formatElapsed(%d) = %s', (ms, text) => {
  expect(formatElapsed(ms)).toBe(text);
});

it('writes the stop warning for a partial stop only', () => {
  expect(stopWarningFor({ ok: true })).toBe('');
  expect(stopWarningFor(null)).toBe('');
  expect(stopWarningFor({ ok: true, partial: true, failed: [{ track: 'them', reason: 'нет звука 3 с' }, { track: 'me', reason: 'x' }] })).toBe(
    'запись сохранена частично — отвалилась дорожка: them (нет звука 3 с), me (x)',
  );
});

// A scripted server: each call to a path takes the next answer.
function server(routes) {
  const calls = [];
  const fetchFn = async (url, init = {}) => {
    calls.push({ url, method: init.method || 'GET', body: init.body ? JSON.parse(init.body) : undefined, type: init.headers && init.headers['Content-Type'] });
    const queue = routes[url];
    const next = Array.isArray(queue) ? queue.shift() : queue;
    if (next === undefined) throw new Error('unexpected ' + url);
    if (next instanceof Error) throw next;
    const [status, body = ''] = next;
    return { ok: status >= 200 && status < 300, status, text: async () => body, json: async () => JSON.parse(body) };
  };
  return { fetchFn, calls };
}

function store(routes, extra = {}) {
  const srv = server(routes);
  const alerts = [];
  const reloads = { n: 0 };
  const titles = [];
  const s = createRecordStore({
    fetch: srv.fetchFn,
    alert: (m) => alerts.push(m),
    now: () => 1000,
    sleep: async () => {},
    setTitle: (t) => titles.push(t),
    reloadMeetings: () => reloads.n++,
    ...extra,
  });
  return { s, calls: srv.calls, alerts, reloads, titles };
}

describe('recording toggle', () => {
  it('starts with the trimmed name and the remembered mute, then stops', async () => {
    const { s, calls, reloads } = store({
      '/api/record/start': [[200, '{"meeting":"2024-05-17_14-30_ab12"}\n']],
      '/api/record/stop': [[200, '{"ok":true}\n']],
    });
    s.meetingName.value = '  Планёрка  ';
    await s.toggleMic(); // idle: only remembered
    expect(calls).toHaveLength(0);
    await s.toggle();
    expect(calls[0]).toEqual({ url: '/api/record/start', method: 'POST', body: { name: 'Планёрка', mic_muted: true }, type: 'application/json' });
    expect(s.recording.value).toBe(true);
    expect(s.liveMeeting.value).toBe('2024-05-17_14-30_ab12');
    expect(s.liveName.value).toBe('Планёрка');
    expect(s.meetingName.value).toBe('');
    expect(reloads.n).toBe(1);

    s.stopWarning.value = 'old';
    await s.toggle();
    expect(calls[1].url).toBe('/api/record/stop');
    expect(s.recording.value).toBe(false);
    expect(s.liveMeeting.value).toBe('');
    expect(s.liveName.value).toBe('');
    expect(s.stopWarning.value).toBe('');
    expect(reloads.n).toBe(2);
    // What was saved, for the page to link to; a new start forgets it.
    expect(s.lastSaved.value).toEqual({ meeting: '2024-05-17_14-30_ab12', name: 'Планёрка' });
  });

  it('joins a running recording on 409 without an alert', async () => {
    const { s, alerts } = store({ '/api/record/start': [[409, 'запись уже идёт\n']] });
    await s.toggle();
    expect(s.recording.value).toBe(true);
    expect(alerts).toEqual([]);
  });

  it.each([
    ['an error status', [500, 'инициализация сессии: boom\n'], 'start: инициализация сессии: boom'],
    ['a network failure', new TypeError('Failed to fetch'), 'start: Failed to fetch'],
  ])('alerts a start refused with %s and releases the tab capture', async (_, answer, text) => {
    const release = vi.fn();
    const { s, alerts, calls } = store({ '/api/record/start': [answer] }, {
      startTabCapture: async () => ({ rate: 48000, feed: vi.fn(), release }),
    });
    s.source.value = 'tab';
    await s.toggle();
    expect(calls[0].body).toEqual({ name: '', source: 'tab', rate: 48000 });
    expect(alerts).toEqual([text]);
    expect(release).toHaveBeenCalledOnce();
    expect(s.recording.value).toBe(false);
    expect(s.busy.value).toBe(false);
  });

  it('shows a failed tab capture and makes no start call', async () => {
    const { s, calls } = store({}, { startTabCapture: async () => { throw new Error('Вкладка не выбрана — запись не началась.'); } });
    s.source.value = 'tab';
    await s.toggle();
    expect(calls).toEqual([]);
    expect(s.sourceError.value).toBe('Вкладка не выбрана — запись не началась.');
    expect(s.busy.value).toBe(false);
  });

  it('feeds tab chunks after the start and releases the capture first on stop', async () => {
    const order = [];
    let onError;
    const cap = { rate: 44100, feed: (f) => { onError = f; order.push('feed'); }, release: () => order.push('release') };
    const { s, calls } = store({
      '/api/record/start': [[200, '{"meeting":"m"}']],
      '/api/record/stop': [[200, '{"ok":true}']],
    }, { startTabCapture: async () => cap });
    s.source.value = 'tab';
    await s.toggle();
    onError('them: очередь кусков переполнена');
    expect(s.sourceError.value).toBe('кусок не принят — them: очередь кусков переполнена');
    const before = calls.length;
    await s.toggle();
    expect(order).toEqual(['feed', 'release']);
    expect(calls.length).toBe(before + 1);
  });

  it('writes the partial stop warning and alerts a failed stop, leaving recording off either way', async () => {
    const { s, alerts } = store({
      '/api/record/stop': [[200, '{"ok":true,"partial":true,"failed":[{"track":"them","reason":"тишина"}]}'], [500, 'обе дорожки\n'], new Error('down')],
    });
    const warnings = [];
    for (const expected of [[], ['stop: обе дорожки'], ['stop: обе дорожки', 'stop: down']]) {
      s.setRecording(true);
      await s.toggle();
      expect(s.recording.value).toBe(false);
      expect(alerts).toEqual(expected);
      warnings.push(s.stopWarning.value);
    }
    expect(warnings).toEqual(['запись сохранена частично — отвалилась дорожка: them (тишина)', '', '']);
  });

  it('ignores clicks while a call is in flight', async () => {
    let answer;
    const s = createRecordStore({
      fetch: () => new Promise((r) => (answer = r)),
      alert: () => {},
      reloadMeetings: () => {},
    });
    const first = s.toggle();
    await Promise.resolve();
    await s.toggle();
    expect(s.busy.value).toBe(true);
    answer({ ok: true, status: 200, json: async () => ({ meeting: 'm' }), text: async () => '' });
    await first;
    expect(s.busy.value).toBe(false);
    expect(s.recording.value).toBe(true);
  });
});

describe('microphone button', () => {
  it.each([
    ['accepted', [204, ''], true, []],
    ['refused', [409, 'запись не идёт\n'], false, ['микрофон: запись не идёт']],
    ['lost', new Error('Failed to fetch'), false, ['микрофон: Failed to fetch']],
  ])('while recording, %s', async (_, answer, muted, alerts) => {
    const t = store({ '/api/record/mic': [answer] });
    t.s.setRecording(true);
    await t.s.toggleMic();
    expect(t.calls[0].body).toEqual({ muted: true });
    expect(t.s.micMuted.value).toBe(muted);
    expect(t.alerts).toEqual(alerts);
  });
});

describe('live snapshots', () => {
  it('marks a recording started elsewhere and follows the server mute', () => {
    const { s } = store({});
    s.micMuted.value = true;
    s.onSnapshot('{"me":0.2,"them":0.1,"elapsed_ms":0,"failed":false,"mic_muted":false}');
    expect(s.recording.value).toBe(false);
    expect(s.micMuted.value).toBe(true); // idle: the button's own state
    expect(s.levelsSeen.value).toBe(true);
    expect(s.lastFrameAt.value).toBe(1000);
    s.onSnapshot('{"me":0.2,"them":0.1,"elapsed_ms":1500,"failed":false,"mic_muted":false}');
    expect(s.recording.value).toBe(true);
    expect(s.micMuted.value).toBe(false);
    expect(s.elapsedLabel.value).toBe('00:00:01.500');
    expect(s.statusLine.value).toBe('● пишем');
  });

  it('learns the meeting of a recording started elsewhere and leaves it when stopped elsewhere', async () => {
    const { s, reloads, calls } = store({ '/api/record/stop': [[200, '{"ok":true}']] });
    // The first moment of a recording: no time yet, but the folder is named.
    s.onSnapshot('{"elapsed_ms":0,"meeting":"2024-05-17_14-30_ab12","human_name":"из терминала"}');
    expect(s.recording.value).toBe(true);
    expect(s.liveMeeting.value).toBe('2024-05-17_14-30_ab12');
    expect(s.liveName.value).toBe('из терминала');
    expect(reloads.n).toBe(1); // the journal is asked for the meeting
    s.onSnapshot('{"elapsed_ms":300,"meeting":"2024-05-17_14-30_ab12"}');
    expect(reloads.n).toBe(1);
    // Stopped by another client: the page no longer claims a recording.
    s.onSnapshot('{"elapsed_ms":0}');
    expect(s.recording.value).toBe(false);
    expect(s.liveMeeting.value).toBe('');
    expect(reloads.n).toBe(2);

    // Joined again, and stopped from this page like any other.
    s.onSnapshot('{"elapsed_ms":5000,"meeting":"m2"}');
    await s.toggle();
    expect(calls.map((c) => c.url)).toEqual(['/api/record/stop']);
    expect(s.recording.value).toBe(false);
  });

  it('keeps its own new recording through an idle snapshot sent before it began', async () => {
    const { s } = store({ '/api/record/start': [[200, '{"meeting":"m"}']] });
    await s.toggle();
    s.onSnapshot('{"elapsed_ms":0}');
    expect(s.recording.value).toBe(true);
    expect(s.liveMeeting.value).toBe('m');
  });

  it('learns the folder after joining through a refused start', async () => {
    const { s, reloads } = store({ '/api/record/start': [[409, 'запись уже идёт\n']] });
    await s.toggle();
    expect(s.liveMeeting.value).toBe('');
    s.onSnapshot('{"elapsed_ms":0,"meeting":"m"}');
    expect(s.liveMeeting.value).toBe('m');
    expect(s.liveName.value).toBe(''); // none given: the board shows the folder
    expect(reloads.n).toBe(1);
  });

  it('ignores an unreadable event entirely', () => {
    const { s } = store({});
    s.onSnapshot('{broken');
    expect(s.levelsSeen.value).toBe(false);
    expect(s.lastFrameAt.value).toBeNull();
  });

  it('does not bring back a recording while its stop is in flight', () => {
    const { s } = store({});
    s.busy.value = true;
    s.onSnapshot('{"elapsed_ms":9000}');
    expect(s.recording.value).toBe(false);
  });
});

describe('liveness', () => {
  it('goes off after three failed version checks and back on when the stream opens', async () => {
    const { s, calls, titles } = store({ '/api/version': [new Error('refused'), [502, ''], new Error('refused')] });
    s.setRecording(true);
    await Promise.all([s.checkLiveness(), s.checkLiveness()]); // the second is a no-op
    expect(calls.filter((c) => c.url === '/api/version')).toHaveLength(3);
    expect(s.shutdown.value).toBe(true);
    expect(s.recording.value).toBe(false);
    expect(titles).toEqual(['● запись · речевичка', 'Речевичка выключена']);
    expect(s.statusLine.value).toBe('выключена');
    s.streamOpened();
    expect(s.shutdown.value).toBe(false);
    expect(titles).toEqual(['● запись · речевичка', 'Речевичка выключена', 'речевичка']);
  });

  it('stays on at the first answering check', async () => {
    const { s, calls } = store({ '/api/version': [new Error('refused'), [200, '{"version":"v"}']] });
    await s.checkLiveness();
    expect(calls).toHaveLength(2);
    expect(s.shutdown.value).toBe(false);
  });

  it('enters the off state after a shutdown even when the call fails', async () => {
    const { s, titles } = store({ '/api/shutdown': [new Error('gone')] });
    await s.shutdownProgram();
    expect(s.shutdown.value).toBe(true);
    expect(titles).toEqual(['Речевичка выключена']);
  });
});

describe('restart', () => {
  it('gives up after 40 failed checks and reloads anyway', async () => {
    const { fetchFn, calls } = server({ '/api/restart': [[200, '{"ok":true}']], '/api/version': Array(40).fill(new Error('down')) });
    const reload = vi.fn();
    await restartSequence({ fetch: fetchFn, sleep: async () => {}, reload });
    expect(calls.filter((c) => c.url === '/api/version')).toHaveLength(40);
    expect(reload).toHaveBeenCalledOnce();
  });

  it('reloads at the first answer', async () => {
    const { fetchFn, calls } = server({ '/api/restart': [new Error('x')], '/api/version': [new Error('down'), [200, '{}']] });
    const reload = vi.fn();
    await restartSequence({ fetch: fetchFn, sleep: async () => {}, reload });
    expect(calls.map((c) => c.url)).toEqual(['/api/restart', '/api/version', '/api/version']);
    expect(reload).toHaveBeenCalledOnce();
  });
});
