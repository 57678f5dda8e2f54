// A row of the settings: «запускать при входе».
import { useEffect, useState } from 'preact/hooks';
import { UiSeg } from './ui/controls.jsx';
import { loadAutostart, setAutostart } from './autostart.js';

export function AutostartRow() {
  const [on, setOn] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    loadAutostart(fetch).then(setOn);
  }, []);
  if (on === null) return null;
  const choose = async (v) => {
    setBusy(true);
    const r = await setAutostart(fetch, v === 'on');
    setBusy(false);
    if (r.error) setError(r.error);
    else {
      setError('');
      setOn(r.on);
    }
  };
  return (
    <>
      <div class="row">
        <span class="muted">запускать при входе</span>
        <UiSeg label="запускать при входе" value={on ? 'on' : 'off'} onChange={choose} disabled={busy}
          options={[{ value: 'on', label: 'да' }, { value: 'off', label: 'нет' }]} />
      </div>
      {error && <p class="error-note">{error}</p>}
    </>
  );
}
