import { useEffect, useRef } from 'react';
import { appCommands } from '../bridge';
import { isMacPlatform } from '../kit';

export interface FrameShortcuts {
  /** The pill's current state name, or null. */
  pillState: string | null;
  /** A recognition model is installed (true while unknown). */
  modelsReady: boolean;
  askOpen: boolean;
  onSearch: () => void;
  onBrain: () => void;
  onToggleAsk: () => void;
  onCloseAsk: () => void;
}

const ignore = (p: Promise<unknown>) => void p.catch(() => undefined);

/** Controls and text fields keep Space and Escape for themselves. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  return ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'].includes(target.tagName);
}

export function anyDialogOpen(): boolean {
  return document.querySelector('dialog[open]') !== null;
}

/**
 * Handles one key press of the main window; answers whether it was taken.
 * Kept apart from the hook so the rules read in one place.
 */
export function handleFrameKey(e: KeyboardEvent, s: FrameShortcuts, mac: boolean = isMacPlatform()): boolean {
  const dialog = anyDialogOpen();
  const command = e.metaKey || e.ctrlKey;

  if (!e.altKey && e.shiftKey && e.code === 'KeyB' && (mac ? e.metaKey : e.ctrlKey)) {
    e.preventDefault();
    s.onBrain();
    return true;
  }
  if (command && !e.altKey && !e.shiftKey && !dialog) {
    const key = e.key.toLowerCase();
    if (key === 'k') {
      e.preventDefault();
      s.onSearch();
      return true;
    }
    if (key === 'j') {
      e.preventDefault();
      s.onToggleAsk();
      return true;
    }
  }
  if (e.key === 'Escape' && s.askOpen && !dialog) {
    s.onCloseAsk();
    return true;
  }
  // The recording keys.
  if (command || e.altKey || isTypingTarget(e.target) || dialog || s.askOpen) return false;
  if (e.code === 'Space') {
    // The recording view's player took it (play or pause).
    if (e.defaultPrevented) return false;
    e.preventDefault();
    if (s.pillState === 'listening') {
      ignore(appCommands.dictation_stop());
    } else if (s.modelsReady && s.pillState !== 'processing') {
      void appCommands.log_ui('bar.start');
      ignore(appCommands.recording_start());
    }
    return true;
  }
  if (e.key === 'Escape' && s.pillState === 'listening') {
    void appCommands.log_ui('bar.cancel');
    ignore(appCommands.dictation_cancel());
    return true;
  }
  return false;
}

/** Installs the main window's shortcuts for as long as the frame lives. */
export function useFrameShortcuts(shortcuts: FrameShortcuts): void {
  const latest = useRef(shortcuts);
  latest.current = shortcuts;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      handleFrameKey(e, latest.current);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
