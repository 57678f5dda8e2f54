// The journal: meetings grouped by day, newest first.
import { useEffect, useState } from 'preact/hooks';
import { meetingsStore as ms, recordStore as rec } from '../stores/page.js';
import { navigate, meetingPath } from '../router.js';
import { UiButton, UiProgress, UiTypewriter } from '../ui/controls.jsx';
import { groupByDay, dayHeading, timeOf, durationMinutes, isImage, recordedNothing } from './format.js';
import { MeetingName, NameEditor, DeleteDialog, ErrorLine, FileLink, withLiveName } from './common.jsx';
import { AttachmentViewer, attachmentItems, viewerItem } from './AttachmentViewer.jsx';
import { processMeeting, cancelProcess, renameMeeting, deleteMeeting, fileURL } from './actions.js';
import { SearchBox } from './SearchBox.jsx';
import { ModelsMissingNote } from '../OnboardingSheet.jsx';
import { ImportBox } from '../import/ImportBox.jsx';

export function MeetingsPage() {
  // While the program is off a load could only fail: the last list stays,
  // its actions disabled, and is read again when the program is back.
  const off = rec.shutdown.value;
  useEffect(() => {
    if (!off) ms.loadMeetings();
  }, [off]);
  return <Meetings />;
}

export function Meetings() {
  const [error, setError] = useState('');
  const [viewer, setViewer] = useState(null);
  const [deleting, setDeleting] = useState(null);
  if (ms.loadError.value) return <p class="error-note">ошибка загрузки</p>;
  if (ms.loading.value) return <p class="muted">загрузка…</p>;
  const list = ms.meetings.value;
  return (
    <div>
      <ErrorLine text={error} />
      <ImportBox />
      {list.length > 0 && <SearchBox off={rec.shutdown.value} />}
      {list.length > 0 && <ModelsMissingNote what="разбор встреч" />}
      {list.length === 0 && <p class="muted"> записей ещё нет. первая кнопка наверху — запись, не настройки. </p>}
      {groupByDay(list).map((g) => (
        <section class="day">
          <h2 class="day-title">{dayHeading(g.day)}</h2>
          {g.meetings.map((m) => (
            <MeetingRow key={m.name} meeting={m} setError={setError} openViewer={setViewer} askDelete={setDeleting} />
          ))}
        </section>
      ))}
      {viewer && <AttachmentViewer items={viewer.items} start={viewer.start} onClose={() => setViewer(null)} />}
      {deleting && (
        <DeleteDialog meeting={deleting} disabled={rec.shutdown.value} onClose={() => setDeleting(null)} onConfirm={async () => {
          const err = await deleteMeeting(deleting.name);
          if (err) setError(err);
          else setError('');
          setDeleting(null);
        }} />
      )}
    </div>
  );
}

function MeetingRow({ meeting, setError, openViewer, askDelete }) {
  const m = withLiveName(meeting);
  const [menu, setMenu] = useState(false);
  const [editing, setEditing] = useState(false);
  const recordingThis = rec.recording.value && rec.liveMeeting.value === m.name;
  const job = rec.process.value;
  const processingThis = Boolean(job && job.meeting === m.name);
  const anyJob = Boolean(job);
  const empty = recordedNothing(m);
  const images = m.attachments.filter(isImage);
  const texts = m.attachments.filter((a) => !isImage(a));
  const items = attachmentItems(m);
  // Off: nothing here can reach the program.
  const off = rec.shutdown.value;

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(false);
    const key = (e) => e.key === 'Escape' && setMenu(false);
    const t = setTimeout(() => addEventListener('click', close), 0);
    addEventListener('keydown', key);
    return () => {
      clearTimeout(t);
      removeEventListener('click', close);
      removeEventListener('keydown', key);
    };
  }, [menu]);

  let main;
  if (recordingThis) main = <UiButton disabled={rec.busy.value || off} onClick={() => rec.toggle()}>■ Остановить</UiButton>;
  else if (processingThis) main = <UiButton disabled={off} onClick={async () => setError((await cancelProcess(m.name)) || '')}>Отменить</UiButton>;
  else if (m.has_notes) main = <UiButton disabled={off} onClick={() => openViewer({ items: [viewerItem(m.name, 'notes.tsv', false)], start: 0 })}>Итоги</UiButton>;
  else if (m.has_transcript) main = <UiButton disabled={off} onClick={() => navigate(meetingPath(m.name))}>Подвести итоги</UiButton>;
  else main = <UiButton disabled={empty || anyJob || off} onClick={async () => setError((await processMeeting(m.name)) || '')}>Разбор</UiButton>;

  const boxes = [];
  if (m.has_notes) boxes.push(['итоги', 'notes.tsv']);
  if (m.has_transcript) boxes.push(['транскрипт', 'transcript.md']);

  return (
    <div class={`meeting-row ${empty ? 'empty' : ''}`} data-meeting={m.name}
      onClick={(e) => {
        if (e.target.closest('button, a, input')) return;
        navigate(meetingPath(m.name));
      }}>
      <div class="line">
        <span class="muted">{timeOf(m.date)}</span>
        <span class="name">
          {editing ? (
            <NameEditor meeting={m} okLabel=" ок " disabled={off} onCancel={() => setEditing(false)} onSave={async (v) => {
              const err = await renameMeeting(m.name, v);
              setError(err || '');
              if (!err) setEditing(false);
            }} />
          ) : (
            <>
              <MeetingName meeting={m} />
              <span class="muted">{' · ' + durationMinutes(m.duration_seconds)}</span>
            </>
          )}
        </span>
        {images.length > 0 && <UiButton variant="small" disabled={off} onClick={() => openViewer({ items, start: items.findIndex((i) => i.kind === 'image') })}>{'🖼 ' + images.length}</UiButton>}
        {texts.length > 0 && <UiButton variant="small" disabled={off} onClick={() => openViewer({ items, start: items.findIndex((i) => i.kind === 'text') })}>{'T ' + texts.length}</UiButton>}
        {main}
        <span class="rel">
          <UiButton variant="small" aria-label="ещё действия" onClick={() => setMenu(!menu)}>▾</UiButton>
          {menu && (
            <div class="menu" role="menu">
              {!recordingThis && boxes.map(([title, file]) => [
                <button type="button" disabled={off} onClick={() => openViewer({ items: [viewerItem(m.name, file, false)], start: 0 })}>{'Открыть ' + title}</button>,
                <FileLink off={off} href={fileURL(m.name, file)}>{'Скачать ' + title}</FileLink>,
              ])}
              <button type="button" disabled={off} onClick={() => setEditing(true)}>Имя</button>
              {!recordingThis && <button type="button" disabled={off} onClick={() => askDelete(m)}>Удалить</button>}
            </div>
          )}
        </span>
      </div>
      {processingThis && (
        <div class="stack" style={{ gap: '4px', marginTop: '8px' }}>
          <UiProgress cells={20} value={job.cells} label="разбор" />
          <span>{'идёт разбор · ' + job.stage}</span>
          <UiTypewriter text={job.line} />
        </div>
      )}
      {empty && <p class="muted">папка пустая — захват не стартовал, записывать было нечего</p>}
    </div>
  );
}
