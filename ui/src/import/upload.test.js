import { describe, it, expect } from 'vitest';
import { createImporter, importURL } from './upload.js';

function fakeXHR() {
  const r = { upload: {}, headers: {}, aborted: false };
  r.open = (method, url) => Object.assign(r, { method, url });
  r.setRequestHeader = (k, v) => (r.headers[k] = v);
  r.send = (body) => (r.body = body);
  r.abort = () => (r.aborted = true);
  r.answer = (status, text) => {
    r.status = status;
    r.responseText = text;
    r.onload();
  };
  return r;
}

describe('importer', () => {
  it('builds the address from the name, the time and the layout', () => {
    expect(importURL({ name: 'звонок #1.m4a', lastModified: 1700000000123.5 }, true)).toBe(
      '/api/import?filename=%D0%B7%D0%B2%D0%BE%D0%BD%D0%BE%D0%BA%20%231.m4a&modified=1700000000123&layout=split');
    expect(importURL({ name: 'a.mp3' }, false)).toBe('/api/import?filename=a.mp3');
  });

  it('follows the upload, then the decoding, to the meeting', () => {
    const r = fakeXHR();
    let reloaded = 0;
    const im = createImporter({ xhr: () => r, reload: () => reloaded++ });
    expect(im.start({ name: 'a.mp3' }, false)).toBe(true);
    expect(im.start({ name: 'b.mp3' }, false)).toBe(false); // one at a time
    r.upload.onprogress({ lengthComputable: true, loaded: 50, total: 200 });
    expect(im.state.value).toMatchObject({ phase: 'upload', percent: 25 });
    r.answer(202, '{"meeting":"2024-05-17_14-30_abcd"}\n');
    expect(im.state.value).toMatchObject({ phase: 'decode', meeting: '2024-05-17_14-30_abcd' });
    im.follow([{ meeting: 'other', stage: 'готово', percent: 100 }]);
    expect(im.state.value.phase).toBe('decode');
    im.follow([{ meeting: '2024-05-17_14-30_abcd', stage: 'раскодирование', percent: 40 }]);
    expect(im.state.value.percent).toBe(40);
    im.follow([{ meeting: '2024-05-17_14-30_abcd', stage: 'готово', percent: 100 }]);
    expect(im.state.value.phase).toBe('done');
    expect(reloaded).toBe(1);
  });

  it.each([
    ['a refusal', (r) => r.answer(415, '«x.txt»: не похоже на аудио или видео\n'), '«x.txt»: не похоже на аудио или видео'],
    ['a broken connection', (r) => r.onerror(), '«x.txt»: связь с программой оборвалась'],
  ])('shows %s', (_, end, text) => {
    const r = fakeXHR();
    const im = createImporter({ xhr: () => r });
    im.start({ name: 'x.txt' }, false);
    end(r);
    expect(im.state.value).toMatchObject({ phase: 'failed', error: text });
  });

  it('cancels the upload by aborting it and the decoding through the program', async () => {
    const r = fakeXHR();
    const calls = [];
    const im = createImporter({ xhr: () => r, fetch: async (url, init) => calls.push([url, init.method]) });
    im.start({ name: 'a.mp3' }, false);
    await im.cancel();
    expect(r.aborted).toBe(true);
    expect(im.state.value.phase).toBe('cancelled');

    const r2 = fakeXHR();
    const im2 = createImporter({ xhr: () => r2, fetch: async (url, init) => calls.push([url, init.method]) });
    im2.start({ name: 'a.mp3' }, false);
    r2.answer(202, '{"meeting":"m 1"}');
    await im2.cancel();
    expect(calls).toEqual([['/api/import/m%201/cancel', 'POST']]);
    expect(im2.state.value.phase).toBe('cancelled');
  });
});
