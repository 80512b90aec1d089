import { METER_BARS, type PillAnchor, type PillLevel, type PillPhase, type PillState } from './types';

export const INITIAL_METERS: readonly number[] = Array.from({ length: METER_BARS }, () => 0.15);

// Drops the oldest value; quiet moments still show a sliver of every bar.
export function nextMeters(meters: readonly number[], level: PillLevel): number[] {
  const value = Number.isFinite(level.meter) ? Math.max(0.12, level.meter) : 0.12;
  return [...meters.slice(1), value];
}

// The phase a state shows, not counting the collapse (which needs a clock).
export function basePhase(state: PillState | null | undefined): PillPhase {
  if (!state || state.state === 'idle' || state.state === 'ready') return 'ready';
  return state.state as PillPhase;
}

// Whether the pill window swaps bars and time.
export function alternates(phase: PillPhase, state: PillState | null | undefined): boolean {
  if (phase !== 'listening' || !state || state.silent) return false;
  return (state.elapsedSeconds ?? 0) >= 30 || state.mode === 'recording';
}

export function isAnchor(value: unknown): value is PillAnchor {
  return (
    value === 'top-left' ||
    value === 'top-center' ||
    value === 'top-right' ||
    value === 'bottom-left' ||
    value === 'bottom-center' ||
    value === 'bottom-right'
  );
}

// Flex placement of the capsule inside the padded window.
export function anchorPlacement(anchor: PillAnchor): { justifyContent: string; alignItems: string } {
  const justifyContent = anchor.endsWith('left') ? 'flex-start' : anchor.endsWith('right') ? 'flex-end' : 'center';
  const alignItems = anchor.startsWith('top') ? 'flex-start' : 'flex-end';
  return { justifyContent, alignItems };
}

export function barColour(zone: string): string {
  if (zone === 'red') return '#f59e8b';
  if (zone === 'orange') return '#f5c26b';
  return '#eef2f7';
}

// Bars start their change from the centre outwards.
export function barDelayMs(index: number): number {
  return Math.min(index, METER_BARS - 1 - index) * 20;
}
