import { useEffect, useMemo, useRef, useState } from 'react';
import { appCommands } from '../bridge';
import { Icon } from '../kit';
import { useTranslation } from '../i18n';
import { ActionBarContent } from './ActionBarContent';
import { usePillLevels, usePillPhase, useTimer } from './hooks';
import { LINGER_MS, type PillActions, type PillState } from './types';
import './pill.css';

export interface AppActionBarProps {
  pill: PillState | null;
  hotkey: string;
  modelsReady: boolean;
  onOpen?: (id: string) => void;
  onLoadModels: () => void;
}

const ignore = (p: Promise<unknown>) => void p.catch(() => undefined);

const resting = (p: PillState | null) => !p || p.state === 'idle' || p.state === 'ready';

// The capsule at the bottom of the main window. A saved dictation stays a
// little after the core resets the pill, so "Saved · Open" can be used.
export function AppActionBar({ pill, hotkey, modelsReady, onOpen, onLoadModels }: AppActionBarProps) {
  const { t } = useTranslation();
  const { meters, zone } = usePillLevels();
  const [linger, setLinger] = useState<PillState | null>(null);
  const lingerTimer = useTimer();
  const lastDone = useRef<PillState | null>(null);

  useEffect(() => {
    if (pill && pill.state === 'done' && pill.vorgangId && pill.mode !== 'command') {
      lastDone.current = pill;
      lingerTimer.clear();
      setLinger(null);
      return;
    }
    if (resting(pill)) {
      const kept = lastDone.current;
      lastDone.current = null;
      if (kept) {
        setLinger(kept);
        lingerTimer.start(LINGER_MS, () => setLinger(null));
      }
      return;
    }
    lastDone.current = null;
    if (pill?.state === 'listening') {
      lingerTimer.clear();
      setLinger(null);
    }
  }, [pill, lingerTimer]);

  const record = !resting(pill) ? pill : linger;
  const phase = usePillPhase(record);

  const actions = useMemo<PillActions>(() => {
    const endLinger = () => {
      lingerTimer.clear();
      lastDone.current = null;
      setLinger(null);
    };
    return {
      onCancel: () => ignore(appCommands.dictation_cancel()),
      onConfirm: () => ignore(appCommands.dictation_stop()),
      onStart: () => ignore(appCommands.recording_start()),
      onDismiss: () => {
        endLinger();
        ignore(appCommands.pill_dismiss());
      },
      onCopy: (id) => ignore(appCommands.pill_copy(id)),
      onLoadModels,
      onOpen: onOpen
        ? (id) => {
            endLinger();
            onOpen(id);
          }
        : undefined,
    };
  }, [lingerTimer, onLoadModels, onOpen]);

  return (
    <div
      className={`pill-app-bar pill-capsule pill-capsule-${phase}${phase === 'listening' && record?.silent ? ' pill-silent' : ''}${
        phase === 'ready' && !modelsReady ? ' pill-app-bar-bare' : ''
      }`}
      data-phase={phase}
    >
      {phase === 'ready' && !modelsReady ? (
        <button type="button" className="pill-record" onClick={onLoadModels}>
          <Icon name="download" size={15} />
          {t('pill.load_models')}
        </button>
      ) : (
        <ActionBarContent
          state={record}
          phase={phase}
          meters={meters}
          zone={zone}
          variant="app"
          hotkey={hotkey}
          actions={actions}
        />
      )}
    </div>
  );
}
