// Under the transcript: its exports and the names of the remote speakers.
import { useEffect, useState } from 'preact/hooks';
import { UiButton, UiField } from '../ui/controls.jsx';
import { fetchSpeakers, saveSpeakerNames, fileURL } from './actions.js';

const exportsList = [
  ['transcript.srt', 'SRT', 'субтитры SRT'],
  ['transcript.vtt', 'VTT', 'субтитры WebVTT'],
  ['transcript.txt', 'TXT', 'текст'],
];

// Shown only for a meeting whose dialogue exists (processed by this version).
// off: the program is not running; nothing that calls it is offered.
// known: the speakers when the caller has them already (from the dialogue);
// otherwise they are asked for.
export function TranscriptData({ meeting, onRenamed, off = false, known = null }) {
  const [speakers, setSpeakers] = useState(null);
  const [values, setValues] = useState({});
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    const take = (list) => {
      if (!live) return;
      setSpeakers(list);
      setValues(Object.fromEntries((list || []).map((s) => [s.number, s.name || ''])));
    };
    if (known) take(known);
    else {
      setSpeakers(null);
      fetchSpeakers(meeting.name).then(take);
    }
    return () => {
      live = false;
    };
  }, [meeting.name, meeting.has_transcript, known]);
  useEffect(() => setStatus(''), [meeting.name]);
  if (!speakers) return null;

  const save = async () => {
    setBusy(true);
    const err = await saveSpeakerNames(meeting.name, values);
    setBusy(false);
    setStatus(err || 'сохранено');
    if (!err) onRenamed();
  };
  return (
    <section class="textbox">
      <div class="row">
        <strong>экспорт</strong>
        <span style={{ flex: 1 }} />
        {exportsList.map(([file, label, what]) => (
          off ? <button type="button" class="btn btn-small" disabled aria-label={'скачать ' + what}>{label}</button>
            : <a class="btn btn-small" href={fileURL(meeting.name, file)} download aria-label={label + ': скачать ' + what}>{label}</a>
        ))}
      </div>
      {speakers.length > 0 && (
        <div class="stack" style={{ marginTop: '12px' }}>
          <strong>собеседники</strong>
          {speakers.map((s) => (
            <UiField label={s.label} placeholder="имя" value={values[s.number] || ''} disabled={off}
              onInput={(v) => setValues({ ...values, [s.number]: v })}
              onKeyDown={(e) => e.key === 'Enter' && save()} />
          ))}
          <div class="row">
            <UiButton variant="small" disabled={busy || off} onClick={save}>сохранить имена</UiButton>
            <span class="muted" role="status">{status}</span>
          </div>
        </div>
      )}
    </section>
  );
}
