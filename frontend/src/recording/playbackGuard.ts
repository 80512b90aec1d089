// One guard for the page: audio pauses while a dictation listens, and only one
// element plays at a time.
import { listenEvent } from '../bridge';

const elements = new Map<HTMLMediaElement, () => void>();
let listening = false;
let following = false;

function follow() {
  if (following) return;
  following = true;
  listenEvent('pill-state', (payload) => {
    const state = (payload as { state?: unknown } | null)?.state;
    const now = state === 'listening';
    const turnedOn = now && !listening;
    listening = now;
    if (turnedOn) for (const el of elements.keys()) if (!el.paused) el.pause();
  }).catch(() => {
    following = false;
  });
}

export function isListening(): boolean {
  return listening;
}

export function registerPlayback(el: HTMLMediaElement): () => void {
  follow();
  const onPlay = () => {
    if (listening) {
      el.pause();
      return;
    }
    for (const other of elements.keys()) if (other !== el && !other.paused) other.pause();
  };
  el.addEventListener('play', onPlay);
  elements.set(el, onPlay);
  return () => {
    el.removeEventListener('play', onPlay);
    elements.delete(el);
  };
}

/** For tests: forget the page-wide state. */
export function resetPlaybackGuard(): void {
  elements.clear();
  listening = false;
  following = false;
}
