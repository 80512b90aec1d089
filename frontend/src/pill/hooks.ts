import { useEffect, useRef, useState } from 'react';
import { endSubscriptions, listenEvent } from '../bridge';
import { INITIAL_METERS, basePhase, nextMeters } from './model';
import { ALTERNATE_MS, COLLAPSE_MS, type PillLevel, type PillPhase, type PillState } from './types';

// The phase of a record, with the short collapse between listening and
// processing. Any other change of state ends a running collapse at once.
export function usePillPhase(state: PillState | null | undefined): PillPhase {
  const name = state?.state ?? null;
  const [track, setTrack] = useState<{ name: string | null; collapsing: boolean }>({ name, collapsing: false });
  let current = track;
  if (track.name !== name) {
    current = { name, collapsing: track.name === 'listening' && name === 'processing' };
    setTrack(current);
  }
  useEffect(() => {
    if (!track.collapsing) return;
    const id = setTimeout(() => setTrack((t) => (t === track ? { ...t, collapsing: false } : t)), COLLAPSE_MS);
    return () => clearTimeout(id);
  }, [track]);
  return current.collapsing ? 'collapse' : basePhase(state);
}

// The last nine levels and the zone from "pill-level".
export function usePillLevels(): { meters: readonly number[]; zone: string } {
  const [levels, setLevels] = useState<{ meters: readonly number[]; zone: string }>({
    meters: INITIAL_METERS,
    zone: 'green',
  });
  useEffect(() => {
    const subscriptions = [
      listenEvent('pill-level', (payload) => {
        const level = payload as PillLevel | null;
        if (!level || typeof level !== 'object') return;
        setLevels((prev) => ({
          meters: nextMeters(prev.meters, level),
          zone: typeof level.zone === 'string' ? level.zone : prev.zone,
        }));
      }),
    ];
    return () => endSubscriptions(subscriptions);
  }, []);
  return levels;
}

export type PillDisplay = 'level' | 'time';

// Bars and time take turns while active, starting with the bars; with
// reduced motion the time stays.
export function useAlternation(active: boolean, reducedMotion: boolean): PillDisplay {
  const [shown, setShown] = useState<PillDisplay>('level');
  useEffect(() => {
    setShown('level');
    if (!active) return;
    const id = setInterval(() => setShown((s) => (s === 'level' ? 'time' : 'level')), ALTERNATE_MS);
    return () => clearInterval(id);
  }, [active]);
  if (!active) return 'level';
  return reducedMotion ? 'time' : shown;
}

// A timer that any newer call or the unmount clears.
export function useTimer(): { start: (ms: number, run: () => void) => void; clear: () => void } {
  const id = useRef<ReturnType<typeof setTimeout> | null>(null);
  const api = useRef({
    clear: () => {
      if (id.current !== null) clearTimeout(id.current);
      id.current = null;
    },
    start: (ms: number, run: () => void) => {
      api.current.clear();
      id.current = setTimeout(() => {
        id.current = null;
        run();
      }, ms);
    },
  });
  useEffect(() => api.current.clear, []);
  return api.current;
}
