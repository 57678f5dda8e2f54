// Types text two characters every 18 ms with a block cursor; when the next
// character would not fit the box, the visible text starts over from it.
export function typewriterStep(shown, full, maxChars) {
  // shown: {start, end} into full
  if (shown.end >= full.length) return shown;
  let { start, end } = shown;
  for (let i = 0; i < 2 && end < full.length; i++) {
    if (end - start + 1 > maxChars) start = end;
    end++;
  }
  return { start, end };
}
