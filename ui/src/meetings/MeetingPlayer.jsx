// The meeting's player: play/pause, the position on one timeline with the
// length, speed, and which track is heard.
import { useEffect, useMemo } from 'preact/hooks';
import { UiButton, UiSeg } from '../ui/controls.jsx';
import { durationClock } from './format.js';

const speeds = [
  { value: 1, label: '1×' },
  { value: 1.5, label: '1.5×' },
  { value: 2, label: '2×' },
];

// player: from createPlayer(); tracks: [{ label, src }]; start: seconds to
// stand at once the tracks are known (a search hit), or null.
export function MeetingPlayer({ player, tracks, start = null, disabled = false }) {
  useEffect(() => {
    if (start !== null) player.seek(start);
  }, [start]);
  // one ref callback per track for the player's life, so a render does not
  // detach and attach the element again
  const refs = useMemo(() => new Map(), [player]);
  const refOf = (label) => {
    if (!refs.has(label)) refs.set(label, (el) => player.attach(label, el));
    return refs.get(label);
  };
  const t = player.time.value;
  const d = player.duration.value;
  const clock = (s) => durationClock(s) || '0:00';
  return (
    <section class="mplayer" aria-label="плеер встречи">
      <div class="row">
        <UiButton variant="ink" class="mplayer-play" aria-label={player.playing.value ? 'пауза' : 'слушать'} disabled={disabled}
          onClick={() => player.toggle()}>{player.playing.value ? '❚❚' : '▶'}</UiButton>
        <span class="mplayer-clock" aria-live="off">{clock(t) + ' / ' + clock(d)}</span>
        <input class="slider mplayer-pos" type="range" aria-label="позиция" min={0} max={d || 0} step={0.1} value={Math.min(t, d || 0)}
          aria-valuetext={clock(t) + ' из ' + clock(d)}
          disabled={disabled || !d} onInput={(e) => player.seek(Number(e.currentTarget.value))}
          onKeyDown={(e) => {
            // the arrows step 5 s; the pointer keeps its fine steps
            const step = { ArrowLeft: -5, ArrowDown: -5, ArrowRight: 5, ArrowUp: 5 }[e.key];
            if (!step || !d) return;
            e.preventDefault();
            player.seek(Math.min(d, Math.max(0, t + step)));
          }} />
      </div>
      <div class="row mplayer-opts">
        <UiSeg label="скорость" value={player.rate.value} options={speeds} onChange={(v) => player.setRate(v)} />
        {tracks.length > 1 && (
          <UiSeg label="дорожки" value={player.solo.value || 'both'} onChange={(v) => player.setSolo(v === 'both' ? null : v)}
            options={[{ value: 'both', label: 'обе' }, ...tracks.map((k) => ({ value: k.label, label: k.label }))]} />
        )}
      </div>
      {tracks.map((k) => (
        <audio key={k.label} ref={refOf(k.label)} src={k.src} preload="metadata" data-track={k.label} />
      ))}
    </section>
  );
}
