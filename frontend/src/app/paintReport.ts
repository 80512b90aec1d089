import { host } from '../bridge/host';

/**
 * Tells a start-up trace that a frame is on the screen: the first frame of
 * the page (no argument), or the first with the window's content
 * ("content"). The callback of the second animation frame runs once the
 * frame drawn after this call has been painted.
 */
export function reportPaint(what?: 'content'): void {
  const h = host();
  if (!h?.painted || typeof requestAnimationFrame !== 'function') return;
  requestAnimationFrame(() => requestAnimationFrame(() => (what ? h.painted?.(what) : h.painted?.())));
}
