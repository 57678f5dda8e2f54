// The board driven by simulated inputs, for agreeing on its look. Calls no API.
import { useState } from 'preact/hooks';
import { RecordBoard } from './RecordBoard.jsx';
import { UiSeg, UiCheckbox } from '../ui/controls.jsx';
import { theme, setTheme } from '../prefs.js';
import { boardDb, Tape } from './model.js';

const states = [
  ['idle', 'ожидание'], ['rec', 'запись'], ['rec2', 'говорят оба'], ['silence', 'тишина'], ['lost', 'сбой дорожки'],
  ['failed', 'провал'], ['offline', 'нет связи'], ['process', 'разбор'], ['done', 'готово'],
];

export function simulatedSource(kind, longName) {
  const name = longName ? 'ЕЖЕНЕДЕЛЬНАЯ ПЛАНЁРКА ОТДЕЛА РАЗРАБОТКИ С ПАРТНЁРАМИ ИЗ ЕКАТЕРИНБУРГА' : 'ПЛАНЁРКА';
  const start = performance.now();
  const tape = new Tape();
  let lastMs = -1;
  return (now) => {
    const t = (now - start) / 1000;
    const elapsedMs = 3723000 + t * 1000;
    const me = kind === 'rec2' || kind === 'rec' || kind === 'lost' ? 0.55 + 0.35 * Math.abs(Math.sin(t * 2.1)) : 0.1;
    const them = kind === 'rec2' || kind === 'rec' ? 0.5 + 0.4 * Math.abs(Math.sin(t * 1.3 + 1)) : kind === 'silence' ? 0.02 : 0;
    if (elapsedMs - lastMs >= 100) {
      lastMs = elapsedMs;
      tape.add(elapsedMs, boardDb(me), kind === 'lost' ? -60 : boardDb(them));
      if (kind === 'lost' && tape.bars.length) tape.bars[tape.bars.length - 1].lost = true;
    }
    const live = !['idle', 'process', 'done'].includes(kind);
    const state = kind === 'rec2' ? 'rec' : kind === 'done' ? 'idle' : kind;
    const cells = kind === 'done' ? 20 : Math.min(19, Math.floor(t / 2) % 20);
    return {
      state,
      name: kind === 'idle' ? name : name,
      elapsedSec: live ? elapsedMs / 1000 : 0,
      sinceSec: live ? 3723 : 0,
      sizeBytes: live ? 1234567890 : null,
      rate: live ? 16000 : null,
      me: { db: live ? boardDb(me) : null },
      them: { db: live ? boardDb(them) : null },
      tape: live ? tape.bars : [],
      process: kind === 'process' || kind === 'done' ? { meeting: 'x', stage: 'распознаю', cells, line: 'СИСТЕМА: РЕПЛИКА ' + cells + ' ИЗ 20 · ' + name } : null,
    };
  };
}

export function RecordBoardShowcase() {
  const [kind, setKind] = useState('rec');
  const [longName, setLongName] = useState(false);
  const [source, setSource] = useState(() => simulatedSource('rec', false));
  const pick = (k, l) => {
    setKind(k);
    setLongName(l);
    setSource(() => simulatedSource(k, l));
  };
  return (
    <div class="stack">
      <h1 class="h1">табло записи — на согласование</h1>
      <div class="row">
        <UiSeg label="состояние" value={kind} onChange={(k) => pick(k, longName)} options={states.map(([value, label]) => ({ value, label }))} />
      </div>
      <div class="row">
        <UiSeg label="тема" value={theme.value} onChange={setTheme} options={[{ value: 'light', label: 'белая' }, { value: 'dark', label: 'чёрная' }]} />
        <UiCheckbox checked={longName} label="длинное имя" onChange={(v) => pick(kind, v)} />
      </div>
      <RecordBoard key={kind + longName} source={source} />
    </div>
  );
}
