// One meeting: name, facts, the player, the transcript as a dialogue, the
// summary, notes and attachments.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { meetingsStore as ms, recordStore as rec } from '../stores/page.js';
import { navigate } from '../router.js';
import { UiButton, UiSheet } from '../ui/controls.jsx';
import { isImage, notesPreview, transcriptPreview, firstLine } from './format.js';
import { facts } from './facts.js';
import { MeetingName, NameEditor, DeleteDialog, ErrorLine, FileLink, withLiveName } from './common.jsx';
import { AttachmentViewer, attachmentItems, viewerItem } from './AttachmentViewer.jsx';
import { processMeeting, renameMeeting, deleteMeeting, fetchText, fetchDialogue, fileURL } from './actions.js';
import { TranscriptData } from './TranscriptData.jsx';
import { draftNote, isDraft, useFollowJob } from '../LiveTranscript.jsx';
import { ModelsMissingNote } from '../OnboardingSheet.jsx';
import { createPlayer } from './player.js';
import { MeetingPlayer } from './MeetingPlayer.jsx';
import { DialogueView } from './DialogueView.jsx';
import { SummaryPanel } from './SummaryPanel.jsx';
import { normalizeDialogue } from './dialogue.js';
import { jobProgress } from './job.js';

// Asked before a meeting with fixed rows is processed again.
function ReprocessDialog({ onConfirm, onClose, disabled }) {
  return (
    <UiSheet title="разобрать заново?" onClose={onClose}>
      <p>в транскрипте есть ваши исправления. новый разбор заменит транскрипт, исправления пропадут.</p>
      <div class="sheet-actions">
        <UiButton variant="ink" disabled={disabled} onClick={onConfirm}>разобрать</UiButton>
        <UiButton onClick={onClose}>оставить</UiButton>
      </div>
    </UiSheet>
  );
}


// The meeting's own job while it runs: stage, share done, time left; the
// guess is redone every second.
function JobProgress({ process, since }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const p = jobProgress(process, since, now);
  return (
    <section class="job-progress" role="status" aria-label="разбор встречи">
      <div class="row">
        <strong>идёт разбор</strong>
        <span class="job-text">{p.text}</span>
      </div>
      <progress max="100" value={p.percent} aria-label={'разбор: ' + p.percent + '%'} />
    </section>
  );
}

function TextBox({ title, empty, exists, url, lines, onOpen, off }) {
  return (
    <section class="textbox">
      <div class="row">
        <strong>{title}</strong>
        <span style={{ flex: 1 }} />
        {exists && <UiButton variant="small" disabled={off} onClick={onOpen}>Открыть</UiButton>}
        {exists && <FileLink class="btn btn-small" off={off} href={url}>Скачать</FileLink>}
      </div>
      {exists ? <div class="preview">{lines.map((l) => <div>{l}</div>)}</div> : <p class="muted">{empty}</p>}
    </section>
  );
}

function AttachmentCard({ meeting, name, onOpen, off }) {
  const url = fileURL(meeting, 'attachments/' + name);
  const [line, setLine] = useState('');
  useEffect(() => {
    if (isImage(name)) return;
    let live = true;
    fetchText(url).then((t) => live && setLine(t ? firstLine(t) : ''));
    return () => {
      live = false;
    };
  }, [url]);
  return (
    <button type="button" class="card" disabled={off} onClick={onOpen}>
      {isImage(name) ? <img src={url} alt={name} /> : <div class="cap">{line}</div>}
      <div class="cap muted">{name}</div>
    </button>
  );
}

// at: seconds the player starts at (a search hit's moment), or null;
// atNote: the hit is a note taken then.
export function MeetingDetail({ name, at = null, atNote = false }) {
  const [error, setError] = useState('');
  const [editing, setEditing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [reprocess, setReprocess] = useState(false);
  const [viewer, setViewer] = useState(null);
  const [notes, setNotes] = useState([]);
  const [transcript, setTranscript] = useState([]);
  const [dialogue, setDialogue] = useState(null); // normalised, or null
  const [draft, setDraft] = useState(false);  // transcript.md is the draft written at the stop
  const [rendered, setRendered] = useState(0);  // bumped when the transcript was rendered again
  const player = useMemo(() => createPlayer(), [name]);
  useEffect(() => () => player.pause(), [player]);
  useEffect(() => {
    // a meeting started from another page may be newer than the list
    if (ms.loading.value || !ms.meetings.value.some((x) => x.name === name)) ms.loadMeetings();
  }, [name]);
  useFollowJob(name, () => ms.loadMeetings(), () => setRendered((n) => n + 1));
  const found = ms.meetings.value.find((x) => x.name === name);
  const m = found && withLiveName(found);

  useEffect(() => {
    setNotes([]);
    setTranscript([]);
    setDraft(false);
    if (!m) return;
    let live = true;
    if (m.has_notes) fetchText(fileURL(m.name, 'notes.tsv')).then((t) => live && setNotes(t ? notesPreview(t) : []));
    if (m.has_transcript) {
      fetchDialogue(m.name).then((r) => {
        if (!live) return;
        setDialogue(r.dialogue ? normalizeDialogue(r.dialogue) : null);
        if (r.error && !r.missing) setError(r.error);
        // none kept (processed before it was, or only the draft written at
        // the stop): the Markdown's lines
        if (!r.dialogue) {
          fetchText(fileURL(m.name, 'transcript.md')).then((t) => {
            if (!live) return;
            setTranscript(t ? transcriptPreview(t) : []);
            setDraft(isDraft(t));
          });
        } else {
          setDraft(false);
        }
      });
    } else {
      setDialogue(null);
      setDraft(false);
    }
    return () => {
      live = false;
    };
  }, [m && m.name, m && m.has_notes, m && m.has_transcript, m && m.attachments.length, rendered]);

  if (!m) {
    if (ms.loading.value) return <p class="muted">загрузка…</p>;
    return <p class="error-note">встречи нет в журнале</p>;
  }
  const recordingThis = rec.recording.value && rec.liveMeeting.value === m.name;
  const jobRuns = Boolean(rec.process.value);
  const job = rec.process.value && rec.process.value.meeting === m.name ? rec.process.value : null;
  // Off: nothing here can reach the program.
  const off = rec.shutdown.value;
  const items = attachmentItems(m);
  const tracks = [m.has_me_wav && { label: 'me', src: fileURL(m.name, 'me.wav') }, m.has_them_wav && { label: 'them', src: fileURL(m.name, 'them.wav') }].filter(Boolean);
  const fixed = Boolean(dialogue && dialogue.rows.some((r) => r.heardText !== null || r.heardWho !== null));
  const runProcess = async () => setError((await processMeeting(m.name)) || '');
  return (
    <div class="stack">
      <ErrorLine text={error} />
      <div class="row">
        {editing ? (
          <NameEditor meeting={m} disabled={off} onCancel={() => setEditing(false)} onSave={async (v) => {
            const err = await renameMeeting(m.name, v);
            setError(err || '');
            if (!err) setEditing(false);
          }} />
        ) : (
          <>
            <h1 class="h1"><MeetingName meeting={m} /></h1>
            <UiButton variant="small" aria-label="изменить имя" disabled={off} onClick={() => setEditing(true)}>✎</UiButton>
          </>
        )}
      </div>
      <div class="muted">{facts(m)}</div>
      <div class="row">
        <UiButton disabled={recordingThis || jobRuns || off || !(m.has_me_wav || m.has_them_wav)}
          onClick={() => (fixed ? setReprocess(true) : runProcess())}>{m.has_transcript ? 'Разобрать заново' : 'Разобрать'}</UiButton>
        {!recordingThis && <UiButton disabled={off} onClick={() => setDeleting(true)}>Удалить</UiButton>}
      </div>
      <ModelsMissingNote what="разбор встречи" />
      {job && <JobProgress process={job} since={rec.processSince.value} />}
      <SummaryPanel meeting={m} off={off} recording={recordingThis} />
      <TextBox title="заметки" empty="заметок нет" exists={m.has_notes} url={fileURL(m.name, 'notes.tsv')} lines={notes} off={off}
        onOpen={() => setViewer({ items: [viewerItem(m.name, 'notes.tsv', false)], start: 0 })} />
      {tracks.length > 0 && <MeetingPlayer player={player} tracks={tracks} start={at} disabled={off} />}
      {draft && <p class="muted draft-note">{draftNote}</p>}
      {dialogue ? (
        <section class="stack">
          <div class="row">
            <strong>транскрипт</strong>
            <span class="muted">{'строк ' + dialogue.rows.length}</span>
            <span class="spacer" />
            <FileLink class="btn btn-small" off={off} href={fileURL(m.name, 'transcript.md')}>Скачать</FileLink>
          </div>
          <DialogueView meeting={m} dialogue={dialogue} player={player} at={at} atNote={atNote} off={off} onFixed={() => setRendered(rendered + 1)} />
        </section>
      ) : (
        <TextBox title="транскрипт" empty={job ? 'транскрипт появится, когда разбор закончится' : 'транскрипта пока нет'} exists={m.has_transcript} url={fileURL(m.name, 'transcript.md')} lines={transcript} off={off}
          onOpen={() => setViewer({ items: [viewerItem(m.name, 'transcript.md', false)], start: 0 })} />
      )}
      {dialogue && <TranscriptData meeting={m} known={dialogue.speakers} off={off} onRenamed={() => setRendered(rendered + 1)} />}
      <section>
        <h2 class="h2">{m.attachments.length ? 'вложения · ' + m.attachments.length : 'вложений нет'}</h2>
        <div class="cards">
          {m.attachments.map((a, i) => <AttachmentCard meeting={m.name} name={a} off={off} onOpen={() => setViewer({ items, start: i })} />)}
        </div>
      </section>
      {viewer && <AttachmentViewer items={viewer.items} start={viewer.start} onClose={() => setViewer(null)} />}
      {reprocess && (
        <ReprocessDialog disabled={off} onClose={() => setReprocess(false)} onConfirm={() => {
          setReprocess(false);
          runProcess();
        }} />
      )}
      {deleting && (
        <DeleteDialog meeting={m} disabled={off} onClose={() => setDeleting(false)} onConfirm={async () => {
          const err = await deleteMeeting(m.name);
          setDeleting(false);
          if (err) setError(err);
          else navigate('/meetings');
        }} />
      )}
    </div>
  );
}
