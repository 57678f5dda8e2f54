// A small Markdown reader for result.md: blocks and inline pieces as plain
// data, never HTML. Whatever the text holds (tags, scripts, odd links) can
// only ever become text; a link keeps its address only when it leads to a
// web page or a mail address, and the page opens it outside.

const heading = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const bullet = /^\s*[-*+]\s+(.*)$/;
const numbered = /^\s*(\d{1,9})[.)]\s+(.*)$/;
const fence = /^\s*(```|~~~)/;
const rule = /^\s*([-*_])(\s*\1){2,}\s*$/;
const quote = /^\s*>\s?(.*)$/;

// A link's address as the page may use it, or null.
export function safeHref(url) {
  const u = String(url || '').trim();
  return /^(https?:\/\/|mailto:)[^\s]+$/i.test(u) ? u : null;
}

// Inline pieces: { t: 'text' | 'strong' | 'em' | 'code' | 'link', text, href }.
export function inline(text) {
  const out = [];
  const s = String(text);
  let plain = '';
  const flush = () => {
    if (plain) out.push({ t: 'text', text: plain });
    plain = '';
  };
  let i = 0;
  while (i < s.length) {
    const rest = s.slice(i);
    let m;
    if ((m = /^`([^`]+)`/.exec(rest))) {
      flush();
      out.push({ t: 'code', text: m[1] });
    } else if ((m = /^\*\*(.+?)\*\*/.exec(rest)) || (m = /^__(.+?)__/.exec(rest))) {
      flush();
      out.push({ t: 'strong', text: m[1] });
    } else if ((m = /^\*([^*\s][^*]*?)\*/.exec(rest)) || (m = /^_([^_\s][^_]*?)_(?![\p{L}\d])/u.exec(rest))) {
      flush();
      out.push({ t: 'em', text: m[1] });
    } else if ((m = /^\[([^\]]+)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/.exec(rest))) {
      flush();
      out.push({ t: 'link', text: m[1], href: safeHref(m[2]) });
    } else {
      plain += s[i];
      i += 1;
      continue;
    }
    i += m[0].length;
  }
  flush();
  return out;
}

// Blocks: { t: 'h', level, inline } | { t: 'p', inline } | { t: 'ul' | 'ol', items: [inline] }
// | { t: 'pre', text } | { t: 'quote', inline } | { t: 'hr' }.
export function parseMarkdown(text) {
  const lines = String(text || '').replace(/\r\n?/g, '\n').split('\n');
  const blocks = [];
  let para = [];
  let list = null;
  const endPara = () => {
    if (para.length) blocks.push({ t: 'p', inline: inline(para.join(' ')) });
    para = [];
  };
  const endList = () => {
    if (list) blocks.push(list);
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let m;
    if (fence.test(line)) {
      endPara();
      endList();
      const mark = fence.exec(line)[1];
      const body = [];
      for (i += 1; i < lines.length && !lines[i].trim().startsWith(mark); i++) body.push(lines[i]);
      blocks.push({ t: 'pre', text: body.join('\n') });
    } else if (!line.trim()) {
      endPara();
      endList();
    } else if ((m = heading.exec(line))) {
      endPara();
      endList();
      blocks.push({ t: 'h', level: m[1].length, inline: inline(m[2]) });
    } else if (rule.test(line)) {
      endPara();
      endList();
      blocks.push({ t: 'hr' });
    } else if ((m = bullet.exec(line)) || (m = numbered.exec(line))) {
      endPara();
      const kind = bullet.test(line) ? 'ul' : 'ol';
      if (list && list.t !== kind) endList();
      if (!list) list = { t: kind, items: [] };
      list.items.push(inline(kind === 'ul' ? m[1] : m[2]));
    } else if ((m = quote.exec(line))) {
      endPara();
      endList();
      blocks.push({ t: 'quote', inline: inline(m[1]) });
    } else if (list && /^\s{2,}\S/.test(line)) {
      // a list item's next line
      const last = list.items[list.items.length - 1];
      list.items[list.items.length - 1] = last.concat([{ t: 'text', text: ' ' }], inline(line.trim()));
    } else {
      endList();
      para.push(line.trim());
    }
  }
  endPara();
  endList();
  return blocks;
}
