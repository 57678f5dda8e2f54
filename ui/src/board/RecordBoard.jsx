// The recording board: a canvas redrawn every animation frame.
import { useEffect, useRef } from 'preact/hooks';
import { W, H, buildItems, paint } from './draw.js';
import { BoardClock } from './model.js';

const themeNow = () => (document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light');

export function RecordBoard({ source }) {
  const canvas = useRef(null);
  const sourceRef = useRef(source);
  sourceRef.current = source;
  useEffect(() => {
    const cv = canvas.current;
    const ratio = Math.max(1, window.devicePixelRatio || 1);
    cv.width = W * ratio;
    cv.height = H * ratio;
    const ctx = cv.getContext('2d');
    const clock = new BoardClock();
    const motion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
    let theme = themeNow();
    const watch = new MutationObserver(() => {
      theme = themeNow();
    });
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    let frame = 0;
    let stopped = false;
    let label = '';
    const draw = () => {
      if (stopped) return;
      const now = performance.now();
      const { inputs, stateT, tickerT } = clock.step(sourceRef.current(now), now);
      inputs.theme = theme;
      // blinking keeps time by the wall clock: a failed recording's clock stands still
      const frac = (now / 1000) % 1;
      // Labels at least 10 px on the screen, however small the board is shown.
      const shown = cv.clientWidth || W;
      const labelMin = shown < W ? Math.min(24, (10 * W) / shown) : 0;
      const { items, text } = buildItems(inputs, { stateT, tickerT, frac, reducedMotion: Boolean(motion && motion.matches), labelMin });
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      paint(ctx, items);
      const next = 'Табло записи. ' + text;
      if (next !== label) {
        label = next;
        cv.setAttribute('aria-label', label);
      }
      frame = requestAnimationFrame(draw);
    };
    // labels are drawn in Geist Mono: start once it has loaded (or failed to)
    const ready = document.fonts && document.fonts.load ? document.fonts.load('12px "Geist Mono"') : Promise.resolve();
    ready.catch(() => {}).finally(() => {
      if (!stopped) frame = requestAnimationFrame(draw);
    });
    return () => {
      stopped = true;
      cancelAnimationFrame(frame);
      watch.disconnect();
    };
  }, []);
  return <canvas ref={canvas} class="board" role="img" aria-label="Табло записи. " style={{ width: W + 'px', aspectRatio: `${W} / ${H}` }} />;
}
