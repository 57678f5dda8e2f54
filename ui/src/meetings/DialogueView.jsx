// The transcript as a dialogue: one row per line with its time, speaker and
// text, the notes in their places. A row's time plays from there; the row
// being heard is marked and kept in view; a row's text and speaker can be
// fixed in place. Only the rows in view are drawn, so meetings of
// thousands of rows stay smooth.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useComputed, useSignal } from '@preact/signals';
import { UiButton } from '../ui/controls.jsx';
import { formatClock } from './search.js';
import { layoutItems, heardItem, itemAt, offsetsOf, windowOf, speakerTone } from './dialogue.js';
import { fixRow } from './actions.js';

const estimate = 56; // px, a row not measured yet

function RowEditor({ row, speakers, onSave, onCancel, disabled }) {
  const [text, setText] = useState(row.text);
  const [speaker, setSpeaker] = useState(row.speaker);
  const box = useRef(null);
  useEffect(() => {
    if (!box.current) return;
    box.current.focus();
    box.current.setSelectionRange(box.current.value.length, box.current.value.length);
  }, []);
  const save = () => {
    const change = { index: row.index };
    if (text !== row.text) change.text = text;
    if (speaker !== row.speaker && speaker !== null) change.speaker = speaker;
    if (change.text === undefined && change.speaker === undefined) return onCancel();
    onSave(change);
  };
  return (
    <div class="drow-edit">
      <textarea ref={box} aria-label="текст строки" rows={3} value={text} onInput={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            if (!disabled) save();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }} />
      <div class="row">
        {row.side === 'them' && row.speaker !== null && speakers.length > 1 && (
          <label class="row">
            <span class="muted">кто говорит</span>
            <select aria-label="кто говорит" value={String(speaker)} onChange={(e) => setSpeaker(Number(e.currentTarget.value))}>
              {speakers.map((s) => <option value={String(s.number)}>{s.name || s.label}</option>)}
            </select>
          </label>
        )}
        <span class="spacer" />
        <UiButton variant="small" onClick={onCancel}>отмена</UiButton>
        <UiButton variant="small" disabled={disabled} onClick={save}>сохранить</UiButton>
      </div>
    </div>
  );
}

function Row({ row, heard, editing, off, player, onEdit, editor }) {
  const fixed = row.heardText !== null || row.heardWho !== null;
  return (
    <div class={'drow' + (heard ? ' heard' : '')} data-row={row.index} aria-current={heard ? 'true' : undefined}>
      <button type="button" class="dtime" tabIndex={-1} aria-label={'слушать с ' + formatClock(row.start)} onClick={() => player.playFrom(row.start)}>
        {formatClock(row.start)}
      </button>
      <span class={'dwho ' + speakerTone(row)}>{row.who}</span>
      {editing ? editor : (
        <>
          <span class="dtext">
            {row.text}
            {fixed && (
              <span class="dfixed muted" title={'распознано: ' + (row.heardWho ? row.heardWho + ': ' : '') + (row.heardText ?? row.text)}>
                {' · исправлено'}
              </span>
            )}
          </span>
          <button type="button" class="dedit" tabIndex={-1} aria-label="исправить строку" disabled={off} onClick={onEdit}>✎</button>
        </>
      )}
    </div>
  );
}

// dialogue: normalised (dialogue.js); at: a search hit's moment or null;
// onFixed: called after a fix was stored.
export function DialogueView({ meeting, dialogue, player, at = null, atNote = false, off = false, onFixed }) {
  const items = useMemo(() => layoutItems(dialogue.rows, dialogue.notes), [dialogue]);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const itemsSig = useSignal(items);
  useEffect(() => {
    itemsSig.value = items;
  }, [items]);
  // Only a change of the heard row draws the list again, not every tick.
  const heard = useComputed(() => heardItem(itemsSig.value, player.time.value));
  const box = useRef(null);
  const after = useRef(null);
  const heights = useRef(new Map());
  const [view, setView] = useState({ top: 0, height: 600 });
  const [, setMeasured] = useState(0);
  const [editing, setEditing] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => heights.current.clear(), [dialogue]);

  const offsets = offsetsOf(items.length, heights.current, estimate);
  const [from, to] = windowOf(offsets, view.top, view.height);
  const heardNow = heard.value;

  // Heights of the rows drawn; a change moves the rows below.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let changed = false;
    for (const node of el.querySelectorAll('[data-item]')) {
      const i = Number(node.dataset.item);
      const h = node.offsetHeight;
      if (h && heights.current.get(i) !== h) {
        heights.current.set(i, h);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const onScroll = () => setView({ top: el.scrollTop, height: el.clientHeight });
    onScroll();
    el.addEventListener('scroll', onScroll, { passive: true });
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(onScroll) : null;
    if (ro) ro.observe(el);
    return () => {
      el.removeEventListener('scroll', onScroll);
      if (ro) ro.disconnect();
    };
  }, []);

  const bring = (i, where = 0.3) => {
    const el = box.current;
    if (!el || i < 0) return;
    const o = offsetsOf(itemsRef.current.length, heights.current, estimate);
    const top = o[i];
    const bottom = o[i + 1];
    if (top >= el.scrollTop && bottom <= el.scrollTop + el.clientHeight) return;
    el.scrollTop = Math.max(0, top - el.clientHeight * where);
  };
  // The heard row stays in view while playing (moved before it is painted).
  useLayoutEffect(() => {
    if (player.playing.value && editing === null) bring(heardNow);
  }, [heardNow]);
  // A search hit: its row in view, the page at the dialogue; once, not
  // again when the dialogue is read anew after a fix.
  const landed = useRef(null);
  // The item landed on stays marked until the user plays from elsewhere.
  const [marked, setMarked] = useState(-1);
  useEffect(() => {
    if (at === null || !items.length || landed.current === at) return;
    landed.current = at;
    const i = itemAt(items, at, atNote);
    setMarked(i);
    bring(i);
    // once drawn rows are measured, once more
    requestAnimationFrame(() => bring(i));
    if (box.current && box.current.scrollIntoView) box.current.scrollIntoView({ block: 'nearest' });
  }, [at, items]);

  const save = async (change) => {
    setBusy(true);
    const err = await fixRow(meeting.name, change);
    setBusy(false);
    setError(err || '');
    if (!err) {
      setEditing(null);
      onFixed && onFixed();
    }
  };

  const drawn = [];
  for (let i = from; i < to; i++) {
    const it = items[i];
    if (it.kind === 'note') {
      drawn.push(
        <div class={'dnote' + (i === marked ? ' landed' : '')} data-item={i} key={'n' + i}>
          <span class="dtime muted">{formatClock(it.note.sec)}</span>
          <span>{'📝 Заметка: ' + it.note.text}</span>
        </div>,
      );
      continue;
    }
    const row = it.row;
    drawn.push(
      <div data-item={i} key={'r' + row.index} class={i === marked ? 'landed' : undefined}>
        <Row row={row} heard={i === heardNow} editing={editing === row.index} off={off || busy} player={player}
          onEdit={() => {
            setError('');
            setEditing(row.index);
          }}
          editor={editing === row.index && (
            <RowEditor row={row} speakers={dialogue.speakers} disabled={off || busy} onSave={save} onCancel={() => setEditing(null)} />
          )} />
      </div>,
    );
  }
  // One tab stop for the whole dialogue: the arrows walk its rows' buttons.
  const walk = (e) => {
    const delta = { ArrowDown: 1, ArrowUp: -1 }[e.key];
    if (!delta || !box.current || editing !== null) return;
    const list = [...box.current.querySelectorAll('.dtime, .dedit:not(:disabled)')];
    if (!list.length) return;
    e.preventDefault();
    const at = list.indexOf(document.activeElement);
    const next = at < 0 ? (delta > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, at + delta));
    list[next].focus();
  };
  return (
    <section class="dialogue-wrap" aria-label="транскрипт">
      <button type="button" class="skip-link" onClick={() => after.current && after.current.focus()}>пропустить транскрипт</button>
      {error && <p class="error-note">{error}</p>}
      <div class="dialogue" ref={box} tabIndex={0} onKeyDown={walk} aria-label={'разговор · строк ' + dialogue.rows.length + ' · стрелки — по строкам'}>
        <div style={{ height: offsets[from] + 'px' }} />
        {drawn}
        <div style={{ height: offsets[items.length] - offsets[to] + 'px' }} />
      </div>
      <span ref={after} tabIndex={-1} class="after-dialogue" />
    </section>
  );
}
