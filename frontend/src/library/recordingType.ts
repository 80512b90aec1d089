// The type a recording counts as in the library filter and the type picker.

export const BUILTIN_CATEGORIES = ['dictation', 'note', 'meeting'] as const;
export type BuiltinCategory = (typeof BUILTIN_CATEGORIES)[number];

export function isBuiltinCategory(value: unknown): value is BuiltinCategory {
  return typeof value === 'string' && (BUILTIN_CATEGORIES as readonly string[]).includes(value);
}

export interface RecordingType {
  id: string;
  name?: string;
  base?: string;
  builtin?: boolean;
  color?: string;
}

export interface TypedRecording {
  category?: string | null;
  typeId?: string | null;
  typeState?: string | null;
}

/**
 * The stored type when one is set, not merely suggested, and not deleted
 * from a known list; otherwise the category, and "note" without one.
 */
export function effectiveType(recording: TypedRecording, types: readonly { id?: unknown }[] | undefined): string {
  const id = recording.typeId;
  if (id && recording.typeState !== 'suggested' && (types === undefined || types.some((t) => t.id === id))) {
    return id;
  }
  return recording.category ?? 'note';
}
