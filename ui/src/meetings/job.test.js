import { it, expect } from 'vitest';
import { jobProgress } from './job.js';

it('tells the stage, the share done and the time left once it can be guessed', () => {
  const t0 = 1_000_000;
  const cases = [
    [null, t0, t0, null],
    [{ stage: 'разметка голосов', cells: 1 }, t0, t0 + 60_000, 'разметка голосов · 5% · оцениваю, сколько осталось'],
    [{ stage: 'система', cells: 4 }, t0, t0 + 3_000, 'система · 20% · оцениваю, сколько осталось'],
    [{ stage: 'система', cells: 5 }, t0, t0 + 60_000, 'система · 25% · осталось ≈ 3:00'],
    [{ stage: 'микрофон', cells: 16 }, t0, t0 + 4_000 * 60 * 4, 'микрофон · 80% · осталось ≈ 4:00'],
    [{ stage: 'система', cells: 2 }, t0, t0 + 2 * 3600_000 / 9, 'система · 10% · осталось ≈ 2:00:00'],
    [{ stage: 'склейка', cells: 20 }, t0, t0 + 60_000, 'склейка · 100% · почти готово'],
    [{ stage: '', cells: 99 }, null, t0, 'разбор · 100% · почти готово'],
  ];
  for (const [process, since, now, want] of cases) {
    const got = jobProgress(process, since, now);
    expect(got && got.text, JSON.stringify(process)).toBe(want);
  }
});
