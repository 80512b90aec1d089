import { useSyncExternalStore } from 'react';

const DARK_QUERY = '(prefers-color-scheme: dark)';
const REDUCED_QUERY = '(prefers-reduced-motion: reduce)';

function media(query: string): MediaQueryList | null {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia(query)
    : null;
}

/**
 * Puts the class "dark" on the document element while the system prefers a
 * dark scheme and follows changes of that preference. Returns the function
 * that stops following.
 */
export function installTheme(root: HTMLElement = document.documentElement): () => void {
  const list = media(DARK_QUERY);
  const apply = () => root.classList.toggle('dark', !!list?.matches);
  apply();
  if (!list) return () => {};
  list.addEventListener('change', apply);
  return () => list.removeEventListener('change', apply);
}

export function prefersReducedMotion(): boolean {
  return !!media(REDUCED_QUERY)?.matches;
}

function subscribeReduced(onChange: () => void): () => void {
  const list = media(REDUCED_QUERY);
  if (!list) return () => {};
  list.addEventListener('change', onChange);
  return () => list.removeEventListener('change', onChange);
}

/** Whether the system asks for reduced motion, re-rendering when that changes. */
export function useReducedMotion(): boolean {
  return useSyncExternalStore(subscribeReduced, prefersReducedMotion, () => false);
}
