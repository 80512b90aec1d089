import type { PillState } from './types';

export type GlowKind = 'live' | 'silent' | 'processing' | null;

export function glowKind(pill: PillState | null): GlowKind {
  if (pill?.state === 'listening') return pill.silent ? 'silent' : 'live';
  if (pill?.state === 'processing') return 'processing';
  return null;
}

/** The inset glow around the window while dictating; it never takes the pointer. */
export function RecordingGlow({ pill }: { pill: PillState | null }) {
  const kind = glowKind(pill);
  return <div className={kind ? `recording-glow glow-${kind}` : 'recording-glow'} data-glow={kind ?? 'none'} aria-hidden="true" />;
}
