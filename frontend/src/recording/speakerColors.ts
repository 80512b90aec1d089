// Speaker colours by a person's palette index (or a speaker's index), modulo 8.
export const SPEAKER_COLORS = ['#1f8a8a', '#7c5cc4', '#c2611f', '#2f6fd0', '#c0446a', '#3c8d3c', '#a07a10', '#5a6b80'] as const;

export function speakerColor(index: number | null | undefined): string {
  const n = Number.isFinite(index) ? Math.trunc(index as number) : 0;
  return SPEAKER_COLORS[((n % 8) + 8) % 8];
}
