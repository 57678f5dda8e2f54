import { describe, it, expect } from 'vitest';
import { boardDb, litSegments, speaking, deriveState, boardName, tickerText, tickerPositions, tickerLines, Tape, lamps, qualityLine, sizeLabel, BoardClock, QuietWatch, quietText } from './model.js';
import { textColumns, textWidth, glyphFor } from './font.js';

it.each([
  [1, 0, 10],
  [0.5, -30, 5],
  [0, -60, 0],
  [2, 0, 10],
  [NaN, -60, 0],
])('level %d → %d board dB, %d segments', (level, db, segs) => {
  expect(boardDb(level)).toBe(db);
  expect(litSegments(db)).toBe(segs);
});

it('speaks above -34 dB only, never when blank', () => {
  expect([speaking(-33), speaking(-34), speaking(null)]).toEqual([true, false, false]);
});

describe('deriveState', () => {
  const base = { recording: true, levelsSeen: true, lastFrameAt: 10000, failed: false, process: null };
  it.each([
    ['rec', {}, 12000],
    ['offline', {}, 13001],
    ['offline', { levelsSeen: false }, 10000],
    ['failed', { failed: true }, 10000],
    ['idle', { recording: false }, 99999],
    ['rec', { process: { cells: 19 } }, 10000],  // the recording keeps the board
    ['process', { recording: false, process: { cells: 19 } }, 10000],
    ['rec', { process: { cells: 20 } }, 10000],
    ['silence', { quiet: true }, 10000],
    ['failed', { quiet: true, failed: true }, 10000],
    ['idle', { recording: false, quiet: true }, 10000],
    ['idle', { recording: false, process: { cells: 20 } }, 10000],
  ])('%s for %j at %d', (state, over, now) => {
    expect(deriveState({ ...base, ...over }, now)).toBe(state);
  });
});

it('names the board after the typed name, else the folder, and nothing when idle', () => {
  expect(boardName({ recording: true, liveName: 'Планёрка', liveMeeting: 'm' })).toBe('Планёрка');
  expect(boardName({ recording: true, liveName: '', liveMeeting: 'm' })).toBe('m');
  expect(boardName({ recording: false, liveName: 'x', liveMeeting: 'm' })).toBe('');
});

it.each([
  ['idle', 'ГОТОВ · '],
  ['rec', 'ИДЁТ ЗАПИСЬ · А · МИКРОФОН И СИСТЕМА ПИШУТСЯ'],
  ['silence', 'В СИСТЕМЕ ТИШИНА 1:05 · ПРОВЕРЬТЕ, КУДА ИДЁТ ЗВУК ЗВОНКА'],
  ['lost', 'НЕ ПИШЕТСЯ СИСТЕМА С 1:00:00 · МИКРОФОН ПИШЕТСЯ'],
  ['failed', 'ЗАПИСАНО ДО 1:01:05'],
  ['offline', 'НЕТ СВЯЗИ · ПЕРЕПОДКЛЮЧАЮСЬ'],
  ['process', 'РЕПЛИКА 3'],
])('ticker text in %s', (state, text) => {
  const name = state === 'idle' ? '' : 'А';
  expect(tickerText({ state, name, elapsedSec: 3665, sinceSec: 3600, process: { line: 'РЕПЛИКА 3' } })).toBe(text);
});

it('names a side that stays below -50 dB for 20 s of recording', () => {
  const w = new QuietWatch();
  const feed = (from, to, me, them, muted = false) => {
    for (let t = from; t <= to; t += 500) w.add(t, me, them, muted);
  };
  feed(0, 19500, -60, -20);
  expect(w.quiet()).toBe(null);
  feed(20000, 20000, -60, -20);
  expect(w.quiet()).toEqual({ side: 'me', sec: 20 });
  expect(quietText(w.quiet())).toBe('микрофон молчит 20 с — проверьте, тот ли выбран');
  expect(tickerText({ state: 'silence', name: 'А', elapsedSec: 20, quiet: w.quiet() })).toBe('МИКРОФОН МОЛЧИТ 20 С — ПРОВЕРЬТЕ, ТОТ ЛИ ВЫБРАН');
  // speech over -50 dB starts the count again; a muted microphone is not silent
  feed(20500, 21000, -45, -20);
  expect(w.quiet()).toBe(null);
  feed(21500, 45000, -60, -20, true);
  expect(w.quiet()).toBe(null);
  // the remote side quiet for 20 s, once the microphone is heard
  feed(45500, 65000, -40, -55);
  expect(w.quiet()).toEqual({ side: 'them', sec: 20 });
  expect(quietText(w.quiet())).toBe('система молчит 20 с — проверьте, куда идёт звук звонка');
  // a new recording's clock starts over
  w.add(0, -60, -60);
  expect(w.quiet()).toBe(null);
});

it('shows a note just taken while recording', () => {
  const note = { sec: 75.4, text: 'решили перенести' };
  expect(tickerText({ state: 'rec', name: 'А', elapsedSec: 80, note })).toBe('ИДЁТ ЗАПИСЬ · А · ЗАМЕТКА 1:15: РЕШИЛИ ПЕРЕНЕСТИ');
  expect(tickerText({ state: 'failed', name: 'А', elapsedSec: 80, note })).toBe('ЗАПИСАНО ДО 0:01:20');
});

describe('ticker motion', () => {
  it('slides a short text in and centres it', () => {
    const w = textWidth('ГОТОВ · ');
    expect(tickerPositions('idle', w, 0)).toEqual([182]);
    expect(tickerPositions('idle', w, 5)).toEqual([Math.round((182 - w) / 2)]);
  });

  it('swings a long text to show its end and back', () => {
    const w = 300;
    const at = (t) => tickerPositions('idle', w, t)[0];
    expect(at(1)).toBe(1); // still at the left
    const travel = (w - 180) / 16;
    expect(at(0.5 + 1.5 + travel + 0.5)).toBe(1 - (w - 180)); // end visible
    expect(at(0.5 + 2 * (1.5 + travel) + 0.2)).toBe(1); // back at the start
  });

  it('scrolls while recording at 16 dots a second with repeated copies', () => {
    const w = 100;
    const a = tickerPositions('rec', w, 1);
    const b = tickerPositions('rec', w, 2);
    expect(a[0] - b[0] === 16 || b.length !== a.length).toBe(true);
    for (const xs of [a, b]) for (let i = 1; i < xs.length; i++) expect(xs[i] - xs[i - 1]).toBe(w + 24);
  });

  it('breaks text into lines of at most 180 dots for reduced motion', () => {
    const text = 'В СИСТЕМЕ ТИШИНА 1:05 · ПРОВЕРЬТЕ, КУДА ИДЁТ ЗВУК ЗВОНКА';
    const lines = tickerLines(text);
    expect(lines.length).toBeGreaterThan(1);
    expect(lines.every((l) => textWidth(l) <= 180)).toBe(true);
    expect(lines.join(' ')).toBe(text);
    expect(tickerLines('Ж'.repeat(40)).every((l) => textWidth(l) <= 180)).toBe(true);
  });
});

describe('dot font', () => {
  it('maps look-alikes, lower case and dashes, and unknown characters to a question mark', () => {
    expect(glyphFor('A')).toBe(glyphFor('А'));
    expect(glyphFor('ж')).toBe(glyphFor('Ж'));
    expect(glyphFor('—')).toBe(glyphFor('-'));
    expect(glyphFor('€')).toBe(glyphFor('?'));
    expect(glyphFor('R')).not.toBe(glyphFor('?'));
  });
  it('leaves one blank column between characters', () => {
    expect(textColumns('11')).toHaveLength(11);
    expect(textColumns('11')[5]).toBe(0);
    expect(textWidth('11')).toBe(11);
  });
});

describe('tape', () => {
  it('closes a bar every 500 ms with the loudest value, ticks every 20th and keeps 120', () => {
    const t = new Tape();
    t.add(0, -50, -40);
    t.add(100, -20, -45);
    t.add(500, -30, -60);
    expect(t.bars).toEqual([{ me: -20, them: -40, tick: false, lost: false }]);
    for (let ms = 600; ms <= 80000; ms += 100) t.add(ms, -10, -10);
    expect(t.bars).toHaveLength(120);
    expect(t.bars.filter((b) => b.tick).length).toBe(6);
    t.clear();
    expect(t.bars).toEqual([]);
  });
});

describe('lamps', () => {
  it('blinks REC in the last 0.4 s and lights the lamps by state', () => {
    expect(lamps('rec', 5, 0.5, false)).toMatchObject({ rec: 'on', mic: true, sys: true, quiet: false, fault: false, process: false });
    expect(lamps('rec', 5, 0.7, false).rec).toBe('dim');
    expect(lamps('lost', 5, 0.2, false)).toMatchObject({ mic: true, sys: false, fault: true });
    expect(lamps('silence', 5, 0.2, false)).toMatchObject({ quiet: true, sys: true });
    expect(lamps('offline', 0, 0, false)).toMatchObject({ rec: 'off', mic: false, sys: false });
    // A muted microphone's lamp is out; the rest of the recording goes on.
    expect(lamps('rec', 5, 0.2, false, true)).toMatchObject({ rec: 'on', mic: false, sys: true });
  });
  it('toggles the fault lamp after a failure, steady with reduced motion', () => {
    const seq = [0.1, 0.4, 0.6, 0.9, 1.1, 1.4, 2].map((t) => lamps('failed', t, 0, false).fault);
    expect(seq).toEqual([true, false, true, false, true, false, true]);
    expect(lamps('failed', 0.4, 0.9, true)).toMatchObject({ fault: true });
    expect(lamps('rec', 0, 0.9, true).rec).toBe('on');
  });
});

it('writes the quality line and sizes', () => {
  expect(qualityLine('process', { cells: 7 }, false)).toBe('РАЗБОР 7/20');
  expect(qualityLine('idle', { cells: 20 }, false)).toBe('ГОТОВО');
  expect(qualityLine('rec', null, true)).toBe('16 КГЦ');
  expect(qualityLine('idle', null, false)).toBe('');
  expect([sizeLabel(null), sizeLabel(5e6), sizeLabel(1234567890)]).toEqual(['', '5 МБ', '1,2 ГБ']);
});

describe('board clock', () => {
  it('restarts the state timers on a state change and the ticker on a new job line', () => {
    const c = new BoardClock();
    let r = c.step({ state: 'rec', elapsedSec: 10 }, 1000);
    expect([r.inputs.sinceSec, r.stateT, r.tickerT]).toEqual([10, 0, 0]);
    r = c.step({ state: 'rec', elapsedSec: 12 }, 3000);
    expect([r.inputs.sinceSec, r.stateT, r.tickerT]).toEqual([10, 2, 2]);
    r = c.step({ state: 'offline', elapsedSec: 12 }, 4000);
    expect([r.inputs.sinceSec, r.stateT]).toEqual([12, 0]);
    c.step({ state: 'process', elapsedSec: 0, process: { line: 'a' } }, 5000);
    r = c.step({ state: 'process', elapsedSec: 0, process: { line: 'b' } }, 6000);
    expect([r.stateT, r.tickerT]).toEqual([1, 0]);
  });
});
