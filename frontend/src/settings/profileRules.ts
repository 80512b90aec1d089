// The profile card's rules: the profile shape, chips, the learned mark and the
// crop arithmetic of the round picture.

export const PROFILE_SAVE_DELAY_MS = 600;
export const NAME_MAX = 60;
export const JOB_MAX = 80;
export const TERM_MAX = 40;
export const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp', 'heic', 'heif'] as const;
export const CROP_CIRCLE = 240;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 3;
export const ZOOM_STEP = 0.01;

export interface ProfileData {
  firstName: string;
  lastName: string;
  jobTitle: string;
  company: string;
  terms: string[];
  learned: string[];
  avatar: string | null;
}

export interface Replacement {
  heard: string;
  corrected: string;
  count: number;
}

export interface VocabState {
  learnFromEdits: boolean;
  replacements: Replacement[];
  learned: string[] | null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** A core answer as a profile; null when it is not one. */
export function readProfile(answer: unknown): ProfileData | null {
  if (!answer || typeof answer !== 'object') return null;
  const p = answer as Record<string, unknown>;
  return {
    firstName: text(p.firstName),
    lastName: text(p.lastName),
    jobTitle: text(p.jobTitle),
    company: text(p.company),
    terms: texts(p.terms),
    learned: texts(p.learned),
    avatar: typeof p.avatar === 'string' ? p.avatar : null,
  };
}

export function readVocab(answer: unknown): VocabState | null {
  if (!answer || typeof answer !== 'object') return null;
  const v = answer as Record<string, unknown>;
  const rows = Array.isArray(v.replacements) ? v.replacements : [];
  return {
    learnFromEdits: v.learnFromEdits === true,
    replacements: rows
      .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object')
      .map((r) => ({ heard: text(r.heard), corrected: text(r.corrected), count: Number(r.count) || 0 })),
    learned: Array.isArray(v.learned) ? texts(v.learned) : null,
  };
}

/** The chip list after the input's text was committed; unchanged for blank text. */
export function addChip(chips: readonly string[], typed: string, uniqueIgnoringCase = false): string[] {
  const clean = typed.trim().replace(/^,+|,+$/g, '').trim();
  if (clean === '') return [...chips];
  if (uniqueIgnoringCase && chips.some((c) => c.toLowerCase() === clean.toLowerCase())) return [...chips];
  return [...chips, clean];
}

/** Whether a term carries the learned mark, regardless of letter case. */
export function isLearned(term: string, learned: readonly string[]): boolean {
  const low = term.toLowerCase();
  return learned.some((l) => l.toLowerCase() === low);
}

export interface CropFrame {
  scale: number;
  drawnWidth: number;
  drawnHeight: number;
  maxPanX: number;
  maxPanY: number;
}

export function cropFrame(width: number, height: number, zoom: number): CropFrame {
  const shorter = Math.max(1, Math.min(width, height));
  const scale = (CROP_CIRCLE / shorter) * zoom;
  const drawnWidth = width * scale;
  const drawnHeight = height * scale;
  return {
    scale,
    drawnWidth,
    drawnHeight,
    maxPanX: Math.max(0, (drawnWidth - CROP_CIRCLE) / 2),
    maxPanY: Math.max(0, (drawnHeight - CROP_CIRCLE) / 2),
  };
}

/** The pan kept so that the circle never leaves the image. */
export function clampPan(frame: CropFrame, x: number, y: number): { x: number; y: number } {
  const clamp = (v: number, limit: number) => Math.min(limit, Math.max(-limit, v));
  return { x: clamp(x, frame.maxPanX), y: clamp(y, frame.maxPanY) };
}

/** [left / width, top / height, side / shorter side], unrounded. */
export function cropRequest(width: number, height: number, zoom: number, panX: number, panY: number): [number, number, number] {
  const frame = cropFrame(width, height, zoom);
  const pan = clampPan(frame, panX, panY);
  const left = (frame.drawnWidth / 2 - CROP_CIRCLE / 2 - pan.x) / frame.scale;
  const top = (frame.drawnHeight / 2 - CROP_CIRCLE / 2 - pan.y) / frame.scale;
  return [left / width, top / height, 1 / zoom];
}

/** The answer of `profile_avatar_preview`: URL, width and height. */
export function readPreview(answer: unknown): { url: unknown; width: number; height: number } | null {
  if (!Array.isArray(answer) || answer.length < 3) return null;
  const width = Number(answer[1]);
  const height = Number(answer[2]);
  if (!(width > 0) || !(height > 0)) return null;
  return { url: answer[0], width, height };
}
