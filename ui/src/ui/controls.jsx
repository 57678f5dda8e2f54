// The shared controls every view is built from.
import { useEffect, useRef, useState } from 'preact/hooks';
import { typewriterStep } from './typewriter.js';

export function UiButton({ variant = 'plain', class: cls = '', children, ...rest }) {
  const v = { plain: '', ink: 'btn-ink', ghost: 'btn-ghost', small: 'btn-small', record: 'btn-record' }[variant] || '';
  return (
    <button type="button" class={`btn ${v} ${cls}`} {...rest}>
      {children}
    </button>
  );
}

// A check box; readOnly ones only show a state.
export function UiCheckbox({ checked, label, readOnly = false, onChange }) {
  return (
    <label class="check">
      <span class="box" role="checkbox" aria-checked={checked ? 'true' : 'false'} aria-readonly={readOnly ? 'true' : undefined}
        aria-label={typeof label === 'string' ? label : undefined}
        tabIndex={readOnly ? -1 : 0}
        onClick={() => !readOnly && onChange && onChange(!checked)}
        onKeyDown={(e) => {
          if (readOnly || !onChange || (e.key !== ' ' && e.key !== 'Enter')) return;
          e.preventDefault();
          onChange(!checked);
        }}>
        {checked ? '✓' : ''}
      </span>
      <span>{label}</span>
    </label>
  );
}

export function UiField({ label, hideLabel = false, value, onInput, onKeyDown, inputRef, ...rest }) {
  return (
    <label class="field">
      {!hideLabel && <span class="muted">{label}</span>}
      <input ref={inputRef} aria-label={label} value={value} onInput={(e) => onInput && onInput(e.currentTarget.value)} onKeyDown={onKeyDown} {...rest} />
    </label>
  );
}

// A segmented choice among a few options.
// A radio group: one tab stop (the chosen option), the arrows move the
// choice and the focus with it.
export function UiSeg({ label, options, value, onChange, disabled = false }) {
  const box = useRef(null);
  const at = Math.max(0, options.findIndex((o) => o.value === value));
  const move = (e) => {
    const delta = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 }[e.key];
    if (!delta || disabled) return;
    e.preventDefault();
    const next = (at + delta + options.length) % options.length;
    onChange(options[next].value);
    const buttons = box.current ? box.current.querySelectorAll('[role="radio"]') : [];
    if (buttons[next]) buttons[next].focus();
  };
  return (
    <div class="seg" role="radiogroup" aria-label={label} ref={box} onKeyDown={move}>
      {options.map((o, i) => (
        <button type="button" role="radio" aria-checked={o.value === value ? 'true' : 'false'} tabIndex={i === at ? 0 : -1}
          disabled={disabled} onClick={() => onChange(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function UiSlider({ label, min = 0, max = 1, step = 0.1, value, onInput }) {
  return <input class="slider" type="range" aria-label={label} min={min} max={max} step={step} value={value} onInput={(e) => onInput(Number(e.currentTarget.value))} />;
}

export function UiScroll({ children, style }) {
  return (
    <div class="scroll" style={style}>
      {children}
    </div>
  );
}

// Cells lit up to value; the next one half-lit when half is set.
export function UiProgress({ cells = 20, value = 0, half = false, label }) {
  const lit = Math.max(0, Math.min(cells, Math.floor(value)));
  const items = [];
  for (let i = 0; i < cells; i++) {
    const cls = i < lit ? 'cell on' : half && i === lit ? 'cell half' : 'cell';
    items.push(<span class={cls} />);
  }
  return (
    <span class="progress" role="progressbar" aria-label={label} aria-valuemin="0" aria-valuemax={cells} aria-valuenow={lit}>
      {items}
    </span>
  );
}

// A modal sheet over a dark backdrop. onClose is not called while
// closable is false (Escape and the backdrop do nothing then).
const focusable = 'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

// A sheet takes the focus (its [data-autofocus] control, else its first
// one), keeps Tab inside it, and gives the focus back on close.
export function UiSheet({ title, onClose, closable = true, wide = false, children, label }) {
  const box = useRef(null);
  useEffect(() => {
    const before = document.activeElement;
    const el = box.current;
    if (el) {
      const first = el.querySelector('[data-autofocus]') || el.querySelector(focusable) || el;
      first.focus();
    }
    return () => {
      if (before && before.isConnected && typeof before.focus === 'function') before.focus();
    };
  }, []);
  useEffect(() => {
    const key = (e) => {
      if (e.key === 'Tab' && box.current) {
        const list = [...box.current.querySelectorAll(focusable)].filter((x) => x.offsetParent !== null);
        if (!list.length) return;
        const first = list[0];
        const last = list[list.length - 1];
        const inside = box.current.contains(document.activeElement);
        if (e.shiftKey && (document.activeElement === first || !inside)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
          e.preventDefault();
          first.focus();
        }
        return;
      }
      if (e.key !== 'Escape') return;
      e.preventDefault();
      if (closable && onClose) onClose();
    };
    addEventListener('keydown', key);
    return () => removeEventListener('keydown', key);
  }, [closable, onClose]);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && closable && onClose && onClose()}>
      <div class={`sheet ${wide ? 'wide' : ''}`} role="dialog" aria-modal="true" aria-label={label || title} ref={box} tabIndex={-1}>
        {title && <h2 class="sheet-title">{title}</h2>}
        {children}
      </div>
    </div>
  );
}

// maxChars defaults to what fits the box at the monospace advance (0.6 em).
export function UiTypewriter({ text = '', maxChars }) {
  const box = useRef(null);
  const [fit, setFit] = useState(maxChars || 80);
  const [shown, setShown] = useState({ start: 0, end: 0 });
  useEffect(() => {
    if (maxChars || !box.current) return;
    const size = parseFloat(getComputedStyle(box.current).fontSize) || 12;
    setFit(Math.max(8, Math.floor(box.current.clientWidth / (size * 0.6)) - 1));
  }, [maxChars]);
  useEffect(() => {
    setShown({ start: 0, end: 0 });
    let cur = { start: 0, end: 0 };
    const t = setInterval(() => {
      const next = typewriterStep(cur, text, fit);
      if (next === cur) {
        clearInterval(t);
        return;
      }
      cur = next;
      setShown(next);
    }, 18);
    return () => clearInterval(t);
  }, [text, fit]);
  return (
    <div class="typewriter" ref={box} aria-label={text}>
      {text.slice(shown.start, shown.end)}█
    </div>
  );
}

// One audio file: play/stop and a position slider in 0.1 s steps.
// start: where the position is put once the file's length is known (and
// whenever start changes). A disabled player does not start (its file
// cannot be fetched).
export function UiPlayer({ label, src, start = null, disabled = false }) {
  const audio = useRef(null);
  const [playing, setPlaying] = useState(false);
  const [pos, setPos] = useState(0);
  const [dur, setDur] = useState(0);
  const seek = (a) => {
    if (start === null || !a || !(a.readyState >= 1)) return;
    a.currentTime = start;
    setPos(start);
  };
  useEffect(() => seek(audio.current), [start]);
  return (
    <div class="player">
      <span class="label">{label}</span>
      <UiButton variant="small" disabled={disabled && !playing} onClick={() => {
        const a = audio.current;
        if (!a) return;
        if (playing) a.pause();
        else a.play().catch(() => setPlaying(false));
      }}>{playing ? 'stop' : 'play'}</UiButton>
      <UiSlider label={label} min={0} max={dur || 0} step={0.1} value={pos} onInput={(v) => {
        setPos(v);
        if (audio.current) audio.current.currentTime = v;
      }} />
      <audio ref={audio} src={src} preload="metadata"
        onPlay={() => setPlaying(true)} onPause={() => setPlaying(false)} onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => setPos(Math.round(e.currentTarget.currentTime * 10) / 10)}
        onLoadedMetadata={(e) => {
          setDur(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0);
          seek(e.currentTarget);
        }} />
    </div>
  );
}
