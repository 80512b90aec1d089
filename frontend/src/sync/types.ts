// The sync views as the core answers them.

export interface SyncPrefs {
  enabled: boolean;
  recordings: boolean;
  knowledge: boolean;
  documents: boolean;
  library: boolean;
  audio: boolean;
  chats: boolean;
  sharedFolders: string[];
}

export interface SyncProgress {
  done: number;
  total: number;
  phase: string;
}

export interface SyncStatus {
  enabled: boolean;
  signedIn?: boolean;
  state: 'off' | 'idle' | 'syncing' | 'error' | string;
  prefs: SyncPrefs;
  progress: SyncProgress;
  lastSyncMs: number | null;
  error: string | null;
  epoch?: number;
  conflicts: number;
  recoveryPending: boolean;
  pendingSealed: number;
  /** The id of the pairing request this device waits on. */
  joining: string | null;
  /** Changes from other devices kept because they could not be applied here. */
  setAside?: number;
  /** Shared folders with entries no key held here opens. */
  unreadableFolders?: string[];
  /** The last snapshot was too large to register; the server keeps every change. */
  snapshotTooLarge?: boolean;
}

export interface EnableResult {
  needsPairing: boolean;
  words: string[] | null;
}

export interface PairingView {
  id: string;
  name: string;
  kind: string;
  state: string;
  uri: string | null;
  code: string | null;
  expiresMs?: number;
}

export interface MemberView {
  kind: string;
  id: string;
  name: string;
  lastSeenMs: number | null;
  current: boolean;
  trusted: boolean;
}

export interface ConflictView {
  id: string;
  title: string;
  section: number | null;
  current: string;
  text: string;
}

export interface FolderView {
  id: string;
  name: string;
  locked: boolean;
}

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

export function asStatus(v: unknown): SyncStatus | null {
  return isObject(v) && typeof v.enabled === 'boolean' && isObject(v.prefs) ? (v as unknown as SyncStatus) : null;
}

export function asPairing(v: unknown): PairingView | null {
  return isObject(v) && typeof v.id === 'string' ? (v as unknown as PairingView) : null;
}

export function asList<T>(v: unknown): T[] | null {
  return Array.isArray(v) ? (v as T[]) : null;
}

export const POLL_MS = 1500;

/** The states after which a pairing request changes no more. */
export const FINAL_STATES: ReadonlySet<string> = new Set(['approved', 'expired', 'rejected']);
