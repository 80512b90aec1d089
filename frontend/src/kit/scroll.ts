import { prefersReducedMotion } from './theme';

// A hand on the page ends the keeping: the user scrolls on their own.
const USER_INPUT = ['wheel', 'touchmove', 'pointerdown', 'keydown'] as const;

/** Calls `end` at the user's first input; the returned function stops listening. */
function untilUserInput(end: () => void): () => void {
  for (const kind of USER_INPUT) window.addEventListener(kind, end, { capture: true, passive: true });
  return () => {
    for (const kind of USER_INPUT) window.removeEventListener(kind, end, true);
  };
}

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return null;
}

/**
 * Scrolls `el` into view and keeps it there while the content around it
 * still changes size (cards above it answering late), until the user takes
 * over or the returned function is called.
 */
export function scrollIntoViewKept(el: HTMLElement, block: ScrollLogicalPosition = 'start'): () => void {
  el.scrollIntoView?.({ block, behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
  const scroller = scrollParent(el);
  if (!scroller || typeof ResizeObserver === 'undefined') return () => undefined;
  let first = true;
  const observer = new ResizeObserver(() => {
    // The first call only reports the sizes as they are.
    if (first) {
      first = false;
      return;
    }
    if (el.isConnected) el.scrollIntoView?.({ block, behavior: 'auto' });
  });
  for (const child of Array.from(scroller.children)) observer.observe(child);
  const stop = () => {
    observer.disconnect();
    stopListening();
  };
  const stopListening = untilUserInput(stop);
  return stop;
}

/**
 * The same for the element with `id` once it is shown: a view that has just
 * been selected may draw it only after its data came.
 */
export function scrollToWhenShown(id: string, block: ScrollLogicalPosition = 'start'): () => void {
  let stopKeeping: (() => void) | null = null;
  const found = () => {
    const el = document.getElementById(id);
    if (!el) return false;
    stopKeeping = scrollIntoViewKept(el, block);
    return true;
  };
  if (found()) return () => stopKeeping?.();
  const watcher = new MutationObserver(() => {
    if (found()) stopWaiting();
  });
  const stopWaiting = () => {
    watcher.disconnect();
    stopListening();
  };
  watcher.observe(document.body, { childList: true, subtree: true });
  const stopListening = untilUserInput(stopWaiting);
  return () => {
    stopWaiting();
    stopKeeping?.();
  };
}
