// The record page: the board and, beside it, the controls of a recording.
import { recordStore as rec } from './stores/page.js';
import { UiButton, UiField, UiSeg } from './ui/controls.jsx';
import { RecordBoard } from './board/RecordBoard.jsx';
import { liveBoardSource, quietSide } from './board/live.js';
import { quietText } from './board/model.js';
import { jobProgress } from './meetings/job.js';
import { NoteField } from './record/NoteField.jsx';
import { LiveTranscript } from './LiveTranscript.jsx';
import { SavedCard } from './SavedCard.jsx';

// Another meeting's job beside the recording: one line, the board stays
// the recording's.
function JobLine() {
  const p = rec.process.value;
  if (!rec.recording.value || !p) return null;
  const j = jobProgress(p, rec.processSince.value, Date.now());
  return <p class="job-line muted" role="status">{'идёт разбор «' + p.meeting + '»: ' + j.text}</p>;
}

export function RecordPage() {
  const recording = rec.recording.value;
  const off = rec.shutdown.value;
  const busy = rec.busy.value;
  const quiet = recording ? quietSide.value : null;
  return (
    <div class="record-page">
      <RecordBoard source={liveBoardSource} />
      <div class="record-side">
        {quiet && <p class="error-note quiet-note" role="status">{quietText(quiet)}</p>}
        <JobLine />
        {rec.diskWarning.value && <p class="error-note">{rec.diskWarning.value}</p>}
        {rec.stopWarning.value && <p class="error-note">{rec.stopWarning.value}</p>}
        {rec.sourceError.value && <p class="error-note">{rec.sourceError.value}</p>}
        <SavedCard />
        {!recording && (
          <UiSeg label="источник записи" value={rec.source.value} onChange={(v) => (rec.source.value = v)}
            options={[{ value: 'system', label: 'Система' }, { value: 'tab', label: 'Вкладка браузера' }]} />
        )}
        <UiButton aria-pressed={rec.micMuted.value ? 'true' : 'false'} disabled={off} onClick={() => rec.toggleMic()}>
          {' 🎙 Микрофон: ' + (rec.micMuted.value ? 'выкл' : 'вкл')}
        </UiButton>
        {!recording && (
          <UiField label="имя встречи" hideLabel placeholder="имя встречи…" value={rec.meetingName.value}
            disabled={busy || off}
            onInput={(v) => (rec.meetingName.value = v)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                e.currentTarget.blur();
              }
            }} />
        )}
        <NoteField />
        <UiButton variant="record" disabled={busy || off} onClick={() => rec.toggle()}>
          {recording ? (
            <>■ остановить запись</>
          ) : (
            <>
              <span class="mark">●</span> начать запись
            </>
          )}
        </UiButton>
        <LiveTranscript />
      </div>
    </div>
  );
}
