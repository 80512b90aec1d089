import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { appCommands, endSubscriptions, listenEvent } from '../bridge';
import { useReducedMotion } from '../kit';
import { ActionBarContent } from './ActionBarContent';
import { useAlternation, usePillLevels, usePillPhase, useTimer } from './hooks';
import { alternates, anchorPlacement, isAnchor } from './model';
import { createTonePlayer, type TonePlayer } from './tones';
import {
  DONE_DISMISS_MS,
  DONE_SAVED_DISMISS_MS,
  LEAVE_MS,
  PILL_PADDING,
  type PillActions,
  type PillAnchor,
  type PillState,
} from './types';
import './pill.css';

export interface PillWindowProps {
  // The talk shortcut.
  hotkey?: string;
}

const ignore = (p: Promise<unknown>) => void p.catch(() => undefined);

function isRecord(value: unknown): value is PillState {
  return typeof value === 'object' && value !== null && typeof (value as PillState).state === 'string';
}

// The root of the pill window: draws the core's records, plays the tones,
// reports the capsule's box and sends the clicks back.
export function PillWindow({ hotkey = 'Fn' }: PillWindowProps) {
  const [shown, setShown] = useState<PillState | null>(null);
  const [leaving, setLeaving] = useState(false);
  const [anchor, setAnchor] = useState<PillAnchor>('bottom-center');
  const { meters, zone } = usePillLevels();
  const phase = usePillPhase(shown);
  const reducedMotion = useReducedMotion();
  const display = useAlternation(alternates(phase, shown), reducedMotion);
  const leaveTimer = useTimer();
  const dismissTimer = useTimer();
  const capsule = useRef<HTMLDivElement>(null);
  const shownRef = useRef<PillState | null>(null);
  const leavingRef = useRef(false);
  const tones = useRef<TonePlayer | null>(null);
  const seen = useRef<{ state: string | null; beep: number }>({ state: null, beep: 0 });

  const show = useCallback(
    (next: PillState | null) => {
      dismissTimer.clear();
      if (!next || next.state === 'idle') {
        if (shownRef.current && !leavingRef.current) {
          leavingRef.current = true;
          setLeaving(true);
          leaveTimer.start(LEAVE_MS, () => {
            shownRef.current = null;
            leavingRef.current = false;
            setShown(null);
            setLeaving(false);
          });
        }
        return;
      }
      leaveTimer.clear();
      leavingRef.current = false;
      shownRef.current = next;
      setLeaving(false);
      setShown(next);
      if (next.state === 'done') {
        dismissTimer.start(next.vorgangId ? DONE_SAVED_DISMISS_MS : DONE_DISMISS_MS, () =>
          ignore(appCommands.pill_dismiss()),
        );
      }
    },
    [dismissTimer, leaveTimer],
  );

  useEffect(() => {
    let live = true;
    appCommands.pill_state().then(
      (answer) => {
        if (!live || !isRecord(answer) || seen.current.state !== null) return;
        seen.current = { state: answer.state, beep: answer.silenceBeep ?? 0 };
        show(answer);
      },
      () => undefined,
    );
    const subscriptions = [
      listenEvent('pill-state', (payload) => {
        if (!isRecord(payload)) return;
        if (!tones.current) {
          tones.current = createTonePlayer();
          tones.current.prepare();
        }
        const before = seen.current;
        const beep = Number.isFinite(payload.silenceBeep) ? payload.silenceBeep : 0;
        if (payload.state === 'listening' && before.state !== 'listening') tones.current.play('start');
        if (payload.silent && beep > before.beep) tones.current.play('silence');
        if (payload.state === 'done' && before.state !== 'done') tones.current.play('done');
        seen.current = { state: payload.state, beep };
        show(payload);
      }),
      listenEvent('pill-anchor', (payload) => {
        if (isAnchor(payload)) setAnchor(payload);
      }),
    ];
    return () => {
      live = false;
      endSubscriptions(subscriptions);
    };
  }, [show]);

  useEffect(() => {
    if (phase !== 'error' && phase !== 'hint' && phase !== 'not-inserted') return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') ignore(appCommands.pill_dismiss());
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [phase]);

  const sendBounds = useCallback(() => {
    const el = capsule.current;
    // Without a capsule the window draws nothing: nothing to click, nothing to show.
    const box = el ? el.getBoundingClientRect() : { x: 0, y: 0, width: 0, height: 0 };
    ignore(appCommands.pill_bounds(box.x, box.y, box.width, box.height));
  }, []);

  const state = shown?.state ?? null;
  useLayoutEffect(() => {
    sendBounds();
  }, [state, anchor, sendBounds]);

  const hasCapsule = shown !== null;
  useEffect(() => {
    const el = capsule.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => sendBounds());
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasCapsule, sendBounds]);

  const actions = useMemo<PillActions>(
    () => ({
      onCancel: () => ignore(appCommands.dictation_cancel()),
      onConfirm: () => ignore(appCommands.dictation_stop()),
      onStart: () => ignore(appCommands.bar_start_hands_free()),
      onDismiss: () => ignore(appCommands.pill_dismiss()),
      onCopy: (id) => ignore(appCommands.pill_copy(id)),
      onLoadModels: () => ignore(appCommands.pill_load_models()),
    }),
    [],
  );

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    ignore(appCommands.pill_menu());
  };

  const classes = ['pill-capsule', `pill-capsule-${phase}`];
  if (shown?.silent && phase === 'listening') classes.push('pill-silent');
  if (leaving) classes.push('pill-leaving');

  return (
    <div
      className="pill-page"
      data-anchor={anchor}
      style={{ padding: PILL_PADDING, ...anchorPlacement(anchor) }}
      onContextMenu={onContextMenu}
    >
      {shown && (
        <div ref={capsule} className={classes.join(' ')} data-phase={phase} data-drag-region="">
          <ActionBarContent
            state={shown}
            phase={phase}
            meters={meters}
            zone={zone}
            variant="floating"
            hotkey={hotkey}
            actions={actions}
            display={display}
          />
        </div>
      )}
    </div>
  );
}
