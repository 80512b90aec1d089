// The pill's record as the core posts it with "pill-state", and the level
// record of "pill-level".

export type PillStateName =
  | 'idle'
  | 'ready'
  | 'recording'
  | 'listening'
  | 'processing'
  | 'done'
  | 'error'
  | 'hint'
  | 'not-inserted';

export interface PillState {
  state: PillStateName | string;
  mode: string;
  elapsedSeconds: number | null;
  silent: boolean;
  silenceBeep: number;
  message?: string | null;
  vorgangId?: string | null;
  action?: string | null;
}

export interface PillLevel {
  meter: number;
  zone: string;
}

export type PillPhase = Exclude<PillStateName, 'idle'> | 'collapse';

export type PillAnchor = 'top-left' | 'top-center' | 'top-right' | 'bottom-left' | 'bottom-center' | 'bottom-right';

export interface PillActions {
  onCancel: () => void;
  onConfirm: () => void;
  onStart: () => void;
  onDismiss: () => void;
  onCopy: (id: string) => void;
  onLoadModels: () => void;
  onOpen?: (id: string) => void;
}

export const METER_BARS = 9;
export const COLLAPSE_MS = 250;
export const ALTERNATE_MS = 3000;
export const ALTERNATE_AFTER_SECONDS = 30;
export const LINGER_MS = 4000;
export const DONE_DISMISS_MS = 1200;
export const DONE_SAVED_DISMISS_MS = 16000;
export const LEAVE_MS = 250;
export const PILL_PADDING = 24;
