// Files dropped on the window or picked in the open dialog, on their way to the intake queue.
import { useEffect, useRef } from 'react';
import { appCommands, host, intakeCommands, invokeShell, runWithToast } from '../bridge';
import { t } from '../texts';
import { AUDIO_FILE_EXTENSIONS } from './stats';

export const DRAG_DROP_EVENT = 'dovar://drag-drop';

interface DragPayload {
  type?: string;
  paths?: unknown;
}

/** The paths of an open-dialog answer: null, one path or a list. */
export function pickedPaths(answer: unknown): string[] {
  if (typeof answer === 'string') return answer === '' ? [] : [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === 'string' && p !== '');
  return [];
}

/**
 * Hands the paths to intake, or without a usable recognition model sends the
 * user to the models view instead.
 */
export async function takeFiles(paths: string[], ready: boolean, toModels: () => void): Promise<void> {
  if (!ready) {
    toModels();
    return;
  }
  if (paths.length === 0) return;
  await runWithToast(() => intakeCommands.intake_submit(paths));
}

export async function pickFiles(ready: boolean, toModels: () => void): Promise<void> {
  void appCommands.log_ui('file.pick');
  let answer: unknown = null;
  try {
    answer = await invokeShell('dialog.open', {
      title: t('native.dialog.open_title'),
      multiple: true,
      filters: [{ name: t('overview.audio_files'), extensions: [...AUDIO_FILE_EXTENSIONS] }],
    });
  } catch {
    answer = null;
  }
  await takeFiles(pickedPaths(answer), ready, toModels);
}

/** The window's file drags while the caller is shown; `onDrop` is always the latest one. */
export function useFileDrop(onDragging: (dragging: boolean) => void, onDrop: (paths: string[]) => void, deps: unknown[]): void {
  const dragging = useRef(onDragging);
  dragging.current = onDragging;
  const drop = useRef(onDrop);
  drop.current = onDrop;
  useEffect(() => {
    const h = host();
    if (!h) return;
    let end: (() => void) | null = null;
    let alive = true;
    void invokeShell('webview.drag_drop').catch(() => undefined);
    h.listen(DRAG_DROP_EVENT, (event) => {
      const p = (event.payload ?? {}) as DragPayload;
      if (p.type === 'enter' || p.type === 'over') dragging.current(true);
      else if (p.type === 'leave') dragging.current(false);
      else if (p.type === 'drop') {
        dragging.current(false);
        drop.current(pickedPaths(p.paths));
      }
    }).then(
      (stop) => {
        if (alive) end = stop;
        else stop();
      },
      () => undefined,
    );
    return () => {
      alive = false;
      end?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
