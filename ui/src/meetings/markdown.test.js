import { describe, it, expect } from 'vitest';
import { parseMarkdown, inline, safeHref } from './markdown.js';

describe('parseMarkdown', () => {
  it('reads the blocks a summary is made of', () => {
    const md = '# Итоги\n\n## Решения\n- бюджет **утверждён**\n- сроки\n  до пятницы\n\n1. Анна — отчёт\n2) Борис — план\n\nВопрос *открыт*.\nещё строка\n\n---\n> цитата\n```\n<b>код</b>\n```';
    expect(parseMarkdown(md)).toEqual([
      { t: 'h', level: 1, inline: [{ t: 'text', text: 'Итоги' }] },
      { t: 'h', level: 2, inline: [{ t: 'text', text: 'Решения' }] },
      { t: 'ul', items: [
        [{ t: 'text', text: 'бюджет ' }, { t: 'strong', text: 'утверждён' }],
        [{ t: 'text', text: 'сроки' }, { t: 'text', text: ' ' }, { t: 'text', text: 'до пятницы' }],
      ] },
      { t: 'ol', items: [[{ t: 'text', text: 'Анна — отчёт' }], [{ t: 'text', text: 'Борис — план' }]] },
      { t: 'p', inline: [{ t: 'text', text: 'Вопрос ' }, { t: 'em', text: 'открыт' }, { t: 'text', text: '. ещё строка' }] },
      { t: 'hr' },
      { t: 'quote', inline: [{ t: 'text', text: 'цитата' }] },
      { t: 'pre', text: '<b>код</b>' },
    ]);
  });

  it('keeps markup and scripts as text and links only to the web or mail', () => {
    const cases = [
      ['<script>alert(1)</script>', [{ t: 'text', text: '<script>alert(1)</script>' }]],
      ['<img src=x onerror=alert(1)>', [{ t: 'text', text: '<img src=x onerror=alert(1)>' }]],
      ['[сайт](https://example.org/a?b=1)', [{ t: 'link', text: 'сайт', href: 'https://example.org/a?b=1' }]],
      ['[x](javascript:alert(1))', [{ t: 'link', text: 'x', href: null }, { t: 'text', text: ')' }]],
      ['[x](data:text/html,hi)', [{ t: 'link', text: 'x', href: null }]],
      ['[почта](mailto:a@b.ru)', [{ t: 'link', text: 'почта', href: 'mailto:a@b.ru' }]],
      ['`<i>` и snake_case_name', [{ t: 'code', text: '<i>' }, { t: 'text', text: ' и snake_case_name' }]],
    ];
    for (const [text, want] of cases) expect(inline(text), text).toEqual(want);
    expect(safeHref(' http://x ')).toBe('http://x');
    expect(safeHref('/api/shutdown')).toBe(null);
  });
});
