// One meeting: name, facts, notes, transcript, attachments and audio.
import { useEffect, useRef, useState } from 'preact/hooks';
import { meetingsStore as ms, recordStore as rec } from '../stores/page.js';
import { navigate } from '../router.js';
import { UiButton, UiPlayer } from '../ui/controls.jsx';
import { isImage, notesPreview, transcriptPreview, firstLine } from './format.js';
import { facts } from './facts.js';
import { MeetingName, NameEditor, DeleteDialog, ErrorLine, FileLink, withLiveName } from './common.jsx';
import { AttachmentViewer, attachmentItems, viewerItem } from './AttachmentViewer.jsx';
import { processMeeting, renameMeeting, deleteMeeting, fetchText, fileURL } from './actions.js';
import { TranscriptData } from './TranscriptData.jsx';
import { draftNote, isDraft, useFollowJob } from '../LiveTranscript.jsx';
import { ModelsMissingNote } from '../OnboardingSheet.jsx';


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

// at: seconds the players start at (a search hit's moment), or null.
export function MeetingDetail({ name, at = null }) {
  const [error, setError] = useState('');
  const [editing, setEditing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [viewer, setViewer] = useState(null);
  const [audioOpen, setAudioOpen] = useState(at !== null);
  const [notes, setNotes] = useState([]);
  const [transcript, setTranscript] = useState([]);
  const [draft, setDraft] = useState(false);  // transcript.md is the draft written at the stop
  const [rendered, setRendered] = useState(0);  // bumped when the transcript was rendered again
  const audioSection = useRef(null);
  useEffect(() => {
    if (at === null) return;
    setAudioOpen(true);
    if (audioSection.current) audioSection.current.scrollIntoView({ block: 'center' });
  }, [at, audioSection.current]);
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
      fetchText(fileURL(m.name, 'transcript.md')).then((t) => {
        if (!live) return;
        setTranscript(t ? transcriptPreview(t) : []);
        setDraft(isDraft(t));
      });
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
  // Off: nothing here can reach the program.
  const off = rec.shutdown.value;
  const items = attachmentItems(m);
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
        {!m.has_notes && <UiButton disabled>Подвести итоги</UiButton>}
        <UiButton disabled={recordingThis || jobRuns || off || !(m.has_me_wav || m.has_them_wav)}
          onClick={async () => setError((await processMeeting(m.name)) || '')}>{m.has_transcript ? 'Разобрать заново' : 'Разобрать'}</UiButton>
        {!recordingThis && <UiButton disabled={off} onClick={() => setDeleting(true)}>Удалить</UiButton>}
      </div>
      <ModelsMissingNote what="разбор встречи" />
      <TextBox title="итоги" empty="итогов пока нет" exists={m.has_notes} url={fileURL(m.name, 'notes.tsv')} lines={notes} off={off}
        onOpen={() => setViewer({ items: [viewerItem(m.name, 'notes.tsv', false)], start: 0 })} />
      {draft && <p class="muted draft-note">{draftNote}</p>}
      <TextBox title="транскрипт" empty="транскрипта пока нет" exists={m.has_transcript} url={fileURL(m.name, 'transcript.md')} lines={transcript} off={off}
        onOpen={() => setViewer({ items: [viewerItem(m.name, 'transcript.md', false)], start: 0 })} />
      {m.has_transcript && <TranscriptData meeting={m} off={off} onRenamed={() => setRendered(rendered + 1)} />}
      <section>
        <h2 class="h2">{m.attachments.length ? 'вложения · ' + m.attachments.length : 'вложений нет'}</h2>
        <div class="cards">
          {m.attachments.map((a, i) => <AttachmentCard meeting={m.name} name={a} off={off} onOpen={() => setViewer({ items, start: i })} />)}
        </div>
      </section>
      {(m.has_me_wav || m.has_them_wav) && (
        <section ref={audioSection}>
          <UiButton variant="ghost" aria-expanded={audioOpen ? 'true' : 'false'} onClick={() => setAudioOpen(!audioOpen)}>
            {(audioOpen ? '▾' : '▸') + ' Дополнительно — звук me/them '}
          </UiButton>
          {audioOpen && (
            <div class="stack">
              {m.has_me_wav && <UiPlayer label="me" disabled={off} src={fileURL(m.name, 'me.wav')} start={at} />}
              {m.has_them_wav && <UiPlayer label="them" disabled={off} src={fileURL(m.name, 'them.wav')} start={at} />}
            </div>
          )}
        </section>
      )}
      {viewer && <AttachmentViewer items={viewer.items} start={viewer.start} onClose={() => setViewer(null)} />}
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
