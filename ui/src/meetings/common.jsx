// Pieces both the journal and the meeting view use.
import { useEffect, useRef, useState } from 'preact/hooks';
import { UiButton, UiSheet } from '../ui/controls.jsx';
import { displayName } from './format.js';

export function MeetingName({ meeting }) {
  const n = displayName(meeting);
  if (!n.unnamed) return <span>{n.text}</span>;
  return (
    <span>
      <span class="muted">без имени</span> {n.tail}
    </span>
  );
}

// The inline name editor; Enter saves, Escape cancels.
export function NameEditor({ meeting, okLabel = 'ок', onSave, onCancel }) {
  const [value, setValue] = useState(meeting.human_name === meeting.name ? '' : meeting.human_name);
  const input = useRef(null);
  useEffect(() => input.current && input.current.focus(), []);
  return (
    <span class="row" onClick={(e) => e.stopPropagation()}>
      <input ref={input} aria-label="имя встречи" value={value} onInput={(e) => setValue(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            onSave(value);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }} />
      <UiButton variant="small" onClick={onCancel}>отмена</UiButton>
      <UiButton variant="small" onClick={() => onSave(value)}>{okLabel}</UiButton>
    </span>
  );
}

export function DeleteDialog({ meeting, onConfirm, onClose }) {
  return (
    <UiSheet title="удалить встречу?" onClose={onClose}>
      <p>
        {' папка '}
        <b>{meeting.name}</b>
        {' со всеми файлами уйдёт целиком. отменить будет нечем. '}
      </p>
      <div class="sheet-actions">
        <UiButton variant="ink" onClick={onConfirm}>удалить</UiButton>
        <UiButton onClick={onClose}>оставить</UiButton>
      </div>
    </UiSheet>
  );
}

export const ErrorLine = ({ text }) => (text ? <p class="error-note">{text}</p> : null);
