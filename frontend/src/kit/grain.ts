import { prefersReducedMotion } from './theme';

// The grain's ten places, one every STEP_MS. A CSS animation of them had
// WebKit without a GPU paint the whole window on every frame, and each step
// paints it once: so the steps come from a timer, and only while someone
// looks at the window.
export const GRAIN_OFFSETS: ReadonlyArray<readonly [number, number]> = [
  [0, 0],
  [-37, 21],
  [53, -44],
  [-12, 67],
  [71, 9],
  [-58, -31],
  [26, 49],
  [-69, 3],
  [41, -63],
  [-20, 36],
];
export const GRAIN_STEP_MS = 120;
/** Without a key, click, wheel or pointer move for this long the grain holds still. */
export const GRAIN_STILL_AFTER_MS = 10_000;

const INPUT_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel'] as const;

/**
 * Moves the main window's film grain while its page is shown, has the focus,
 * the system allows motion and there was input lately; otherwise the grain
 * stays where it is and no timer runs. The root's `data-grain` says
 * "moving" or "still". Returns the function that stops it for good.
 */
export function installGrain(doc: Document = document): () => void {
  const win = doc.defaultView;
  if (!win) return () => {};
  const style = doc.createElement('style');
  style.dataset.grain = '';
  doc.head.append(style);
  const sheet = style.sheet as CSSStyleSheet;
  sheet.insertRule(':root:not(.pill-root) body::after {}');
  const rule = sheet.cssRules[0] as CSSStyleRule;
  const root = doc.documentElement;
  let step = 0;
  let timer: number | null = null;
  let lastInput = Date.now();

  const mayMove = () =>
    doc.visibilityState === 'visible' &&
    doc.hasFocus() &&
    !prefersReducedMotion() &&
    Date.now() - lastInput < GRAIN_STILL_AFTER_MS;
  const hold = () => {
    if (timer !== null) win.clearInterval(timer);
    timer = null;
    root.dataset.grain = 'still';
  };
  const tick = () => {
    if (!mayMove()) return hold();
    step = (step + 1) % GRAIN_OFFSETS.length;
    const [x, y] = GRAIN_OFFSETS[step];
    rule.style.transform = `translate(${x}px, ${y}px)`;
  };
  const wake = () => {
    if (timer !== null || !mayMove()) return;
    timer = win.setInterval(tick, GRAIN_STEP_MS);
    root.dataset.grain = 'moving';
  };
  const onInput = () => {
    lastInput = Date.now();
    wake();
  };
  const onVisibility = () => (doc.visibilityState === 'visible' ? wake() : hold());

  hold();
  wake();
  for (const type of INPUT_EVENTS) win.addEventListener(type, onInput, { capture: true, passive: true });
  win.addEventListener('focus', wake);
  win.addEventListener('blur', hold);
  doc.addEventListener('visibilitychange', onVisibility);
  return () => {
    hold();
    for (const type of INPUT_EVENTS) win.removeEventListener(type, onInput, { capture: true });
    win.removeEventListener('focus', wake);
    win.removeEventListener('blur', hold);
    doc.removeEventListener('visibilitychange', onVisibility);
    style.remove();
    delete root.dataset.grain;
  };
}
