import { describe, it, expect } from 'vitest';
import { groupByDay, dayHeading, durationShort, durationClock, displayName, notesPreview, transcriptPreview, timeOf, recordedNothing } from './format.js';
import { fileURL } from '../api.js';
import { facts } from './facts.js';

it.each([
  [4, '4 с'],
  [59.9, '59 с'],
  [60, '1:00'],
  [307, '5:07'],
  [3599, '59:59'],
  [3600, '1:00:00'],
  [8985, '2:29:45'],
  [undefined, '—'],
])('duration %s s → %s', (sec, text) => {
  expect(durationShort(sec)).toBe(text);
});

it('writes the meeting clock as m:ss, with hours from one hour on', () => {
  expect([durationClock(0), durationClock(307), durationClock(3723), durationClock(undefined)]).toEqual(['0:00', '5:07', '1:02:03', '']);
});

it('groups consecutive days and names them', () => {
  const ms = [{ date: '2024-05-17T14:30' }, { date: '2024-05-17T09:00' }, { date: '' }, { date: '2024-05-16T10:00' }, { date: '2024-05-17T08:00' }];
  expect(groupByDay(ms).map((g) => [g.day, g.meetings.length])).toEqual([['2024-05-17', 2], ['', 1], ['2024-05-16', 1], ['2024-05-17', 1]]);
  const today = new Date(2024, 4, 17, 12);
  expect(dayHeading('2024-05-17', today)).toBe('сегодня · 17 мая');
  expect(dayHeading('2024-05-16', today)).toBe('вчера · 16 мая');
  expect(dayHeading('2024-01-03', today)).toBe('3 января');
  expect(dayHeading('2024-03-01', new Date(2024, 2, 2))).toBe('вчера · 1 марта');
  expect(dayHeading('', today)).toBe('без даты');
  expect([timeOf('2024-05-17T14:30'), timeOf('')]).toEqual(['14:30', '—']);
});

it('shows an unnamed meeting as "без имени" and the folder tail', () => {
  expect(displayName({ name: '2024-05-17_14-30_ab12', human_name: '2024-05-17_14-30_ab12' })).toEqual({ unnamed: true, tail: 'ab12' });
  expect(displayName({ name: 'x_ab12', human_name: 'Планёрка' })).toEqual({ unnamed: false, text: 'Планёрка' });
});

it('knows an empty folder', () => {
  const m = { has_me_wav: false, has_them_wav: false, has_transcript: false, has_notes: false };
  expect(recordedNothing(m)).toBe(true);
  expect(recordedNothing({ ...m, has_notes: true })).toBe(false);
});

it('percent-encodes every path element of a file address', () => {
  expect(fileURL('2024 05#x', 'attachments/a b?.png')).toBe('/api/meetings/2024%2005%23x/files/attachments/a%20b%3F.png');
});

describe('previews', () => {
  it('takes the text after the first tab of notes lines', () => {
    expect(notesPreview('00:01\t первое \nбез табуляции\n00:02\t\n00:03\tвторое\tс хвостом\n00:04\tтретье\n00:05\tчетвёртое')).toEqual([
      'первое', 'второе\tс хвостом', 'третье',
    ]);
  });
  it('takes only turn lines of a transcript', () => {
    const md = '# Встреча\n\n> 📝 **[00:00:05] Заметка:** нет\n\n**[00:00:01] Я:** привет\n\n**[00:00:04] Спикер 2:** да, слышу\r\n\nпросто текст\n';
    expect(transcriptPreview(md)).toEqual(['Я 00:00:01 привет', 'Спикер 2 00:00:04 да, слышу']);
  });
});

it('joins the facts line', () => {
  expect(facts({ date: '2024-05-17T14:30', duration_seconds: 307, has_me_wav: true, has_them_wav: false, has_transcript: true, has_notes: false })).toBe(
    '17 мая · 14:30 · 5:07 · me · транскрипт',
  );
  // notes are «заметки»; «итоги» is the summary alone
  expect(facts({ date: '', duration_seconds: 8985, has_me_wav: false, has_them_wav: true, has_transcript: false, has_notes: true })).toBe('2:29:45 · them · заметки');
});
