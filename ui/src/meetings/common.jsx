// Pieces both the journal and the meeting view use.
import { useEffect, useRef, useState } from 'preact/hooks';
import { UiButton, UiSheet } from '../ui/controls.jsx';
import { displayName } from './format.js';
import { recordStore as rec } from '../stores/page.js';

// The journal learns the human name of a meeting when its recording ends;
// until then the name the page knows (typed at the start, or told by the
// live stream) stands in for the meeting being recorded.
export function withLiveName(m) {
  const live = rec.recording.value && rec.liveMeeting.value === m.name ? rec.liveName.value : '';
  return live && m.human_name === m.name ? { ...m, human_name: live } : m;
}

export function MeetingName({ meeting }) {
  const n = displayName(meeting);
  if (!n.unnamed) return <span>{n.text}</span>;
  return (
    <span>
      <span class="muted">без имени</span> {n.tail}
    </span>
  );
}

// The inline name editor; Enter saves, Escape cancels. Nothing is saved
// while `disabled` (the program is off).
export function NameEditor({ meeting, okLabel = 'ок', onSave, onCancel, disabled = false }) {
  const [value, setValue] = useState(meeting.human_name === meeting.name ? '' : meeting.human_name);
  const input = useRef(null);
  useEffect(() => input.current && input.current.focus(), []);
  return (
    <span class="row" onClick={(e) => e.stopPropagation()}>
      <input ref={input} aria-label="имя встречи" value={value} onInput={(e) => setValue(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            if (!disabled) onSave(value);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }} />
      <UiButton variant="small" onClick={onCancel}>отмена</UiButton>
      <UiButton variant="small" disabled={disabled} onClick={() => onSave(value)}>{okLabel}</UiButton>
    </span>
  );
}

export function DeleteDialog({ meeting, onConfirm, onClose, disabled = false }) {
  return (
    <UiSheet title="удалить встречу?" onClose={onClose}>
      <p>
        {' папка '}
        <b>{meeting.name}</b>
        {' со всеми файлами уйдёт целиком. отменить будет нечем. '}
      </p>
      <div class="sheet-actions">
        <UiButton variant="ink" disabled={disabled} onClick={onConfirm}>удалить</UiButton>
        <UiButton onClick={onClose}>оставить</UiButton>
      </div>
    </UiSheet>
  );
}

// A download of a meeting file: a link while the program runs, a disabled
// button when it is off (the link would only lead to an error page).
export function FileLink({ href, off, class: cls, children }) {
  if (off) return <button type="button" class={cls} disabled>{children}</button>;
  return <a class={cls} href={href} download>{children}</a>;
}

export const ErrorLine = ({ text }) => (text ? <p class="error-note">{text}</p> : null);
