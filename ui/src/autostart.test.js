import { describe, expect, it } from 'vitest';
import { loadAutostart, setAutostart } from './autostart.js';

const answer = (status, body, type = 'application/json') => () =>
  Promise.resolve(new Response(body, { status, headers: { 'Content-Type': type } }));

describe('autostart', () => {
  it.each([
    ['on', answer(200, '{"enabled":true}\n'), true],
    ['off', answer(200, '{"enabled":false}\n'), false],
    ['not offered', answer(503, 'автозапуск не настроен\n', 'text/plain'), null],
    ['unreadable', answer(500, 'stat /x: permission denied\n', 'text/plain'), null],
    ['garbled', answer(200, '{"enabled":"yes"}'), null],
    ['no program', () => Promise.reject(new TypeError('failed')), null],
  ])('reads the state: %s', async (_, fetchFn, want) => {
    expect(await loadAutostart(fetchFn)).toBe(want);
  });

  it('sets it and reports the program\'s error', async () => {
    const sent = [];
    const ok = (url, init) => {
      sent.push([url, init.method, init.body]);
      return answer(200, '{"enabled":true}\n')();
    };
    expect(await setAutostart(ok, true)).toEqual({ on: true });
    expect(sent).toEqual([['/api/autostart', 'POST', '{"enabled":true}']]);
    const refused = answer(500, 'mkdir /home/u/.config/autostart: permission denied\n', 'text/plain');
    expect(await setAutostart(refused, false)).toEqual({ error: 'mkdir /home/u/.config/autostart: permission denied' });
    expect(await setAutostart(() => Promise.reject(new TypeError('x')), false)).toEqual({ error: 'нет связи с программой' });
  });
});
