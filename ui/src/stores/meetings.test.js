import { describe, it, expect } from 'vitest';
import { normalizeMeeting, normalizeMeetings, createMeetingsStore } from './meetings.js';

describe('normalizeMeeting', () => {
  it.each([
    ['not an object', 'x'],
    ['null', null],
    ['an array', ['a']],
    ['no name', { human_name: 'x' }],
    ['empty name', { name: '' }],
    ['name not text', { name: 5 }],
  ])('drops %s', (_, raw) => {
    expect(normalizeMeeting(raw)).toBeNull();
  });

  it('fills fallbacks and keeps only exact true flags', () => {
    const m = normalizeMeeting({
      name: '2024-05-17_14-30_ab12',
      human_name: '',
      duration_seconds: '61',
      has_me_wav: 'true',
      has_them_wav: 1,
      has_transcript: true,
      attachments: ['a.png', 3, null, 'b.txt'],
      started_at: 5,
      ended_at: '2024-05-17T15:00:00Z',
    });
    expect(m).toEqual({
      name: '2024-05-17_14-30_ab12',
      human_name: '2024-05-17_14-30_ab12',
      date: '',
      duration_seconds: undefined,
      has_me_wav: false,
      has_them_wav: false,
      has_transcript: true,
      has_notes: false,
      diar_missing: false,
      attachments: ['a.png', 'b.txt'],
      ended_at: '2024-05-17T15:00:00Z',
    });
  });

  it('keeps finite durations and a human name, empties a non-list of attachments', () => {
    const m = normalizeMeeting({ name: 'n', human_name: 'Планёрка', duration_seconds: 59.5, attachments: 'a.png', date: '2024-05-17T14:30' });
    expect(m.human_name).toBe('Планёрка');
    expect(m.duration_seconds).toBe(59.5);
    expect(m.attachments).toEqual([]);
    expect(m.date).toBe('2024-05-17T14:30');
  });

  it('filters a list and treats a non-list as empty', () => {
    expect(normalizeMeetings([{ name: 'a' }, {}, 'x', { name: 'b' }]).map((m) => m.name)).toEqual(['a', 'b']);
    expect(normalizeMeetings({ name: 'a' })).toEqual([]);
  });
});

const answer = (status, body) => ({ ok: status >= 200 && status < 300, status, json: async () => (typeof body === 'string' ? JSON.parse(body) : body) });

describe('meetings store', () => {
  it.each([
    ['success', async () => answer(200, [{ name: 'a' }]), ['a'], false],
    ['server error', async () => answer(500, 'ошибка чтения журнала'), [], true],
    ['network failure', async () => { throw new TypeError('Failed to fetch'); }, [], true],
    ['broken JSON', async () => answer(200, '[{'), [], true],
  ])('load with %s', async (_, fetchFn, names, error) => {
    const s = createMeetingsStore({ fetch: fetchFn });
    s.meetings.value = [{ name: 'old' }];
    expect(s.loading.value).toBe(true);
    await s.loadMeetings();
    expect(s.meetings.value.map((m) => m.name)).toEqual(names);
    expect(s.loadError.value).toBe(error);
    expect(s.loading.value).toBe(false);
  });

  it('lets only the latest of overlapping loads write', async () => {
    const pending = [];
    const s = createMeetingsStore({ fetch: () => new Promise((r) => pending.push(r)) });
    const first = s.loadMeetings();
    const second = s.loadMeetings();
    pending[1](answer(200, [{ name: 'new' }]));
    await second;
    pending[0](answer(200, [{ name: 'stale' }]));
    await first;
    expect(s.meetings.value.map((m) => m.name)).toEqual(['new']);
  });
});
