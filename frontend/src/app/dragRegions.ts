import { invokeShell } from '../bridge';

const CONTROLS = 'button, a, input, textarea, select, label, summary, [role="button"], [role="switch"], [contenteditable=""], [contenteditable="true"]';

/** Whether a press on this target should move the window. */
export function startsWindowDrag(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const region = target.closest('[data-drag-region]');
  if (!region) return false;
  // A control inside the region keeps its clicks.
  const control = target.closest(CONTROLS);
  return control === null || !region.contains(control);
}

/** A primary press on a drag region (not on a control) hands the window to the shell to move. */
export function installDragRegions(): () => void {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || !startsWindowDrag(e.target)) return;
    void invokeShell('window.start_dragging').catch(() => undefined);
  };
  window.addEventListener('mousedown', onDown);
  return () => window.removeEventListener('mousedown', onDown);
}
