// The small button that shows whether a source is part of the knowledge base
// and adds it or takes it out.
import type { MouseEvent } from 'react';
import { appCommands } from '../bridge';
import { confirmAction } from '../kit/dialogs';
import { Icon, type IconName } from '../kit/icons';
import { showToast } from '../toast';
import { t } from '../texts';
import {
  runReportedOk,
  setSourcesIncluded,
  useBrainStatus,
  useSourceStates,
  type SourceState,
  type SourceStateName,
} from './store';
import './brain.css';

type Tone = 'ok' | 'brand' | 'neutral' | 'warn';

const STYLES: Record<SourceStateName, { tone: Tone; dot: string; icon: IconName }> = {
  indexed: { tone: 'ok', dot: 'ok', icon: 'brain' },
  pending: { tone: 'brand', dot: 'brand', icon: 'refresh' },
  'excluded-user': { tone: 'neutral', dot: 'faint', icon: 'eyeOff' },
  'excluded-folder': { tone: 'neutral', dot: 'faint', icon: 'folder' },
  locked: { tone: 'warn', dot: 'warn', icon: 'lock' },
  duplicate: { tone: 'warn', dot: 'warn', icon: 'copy' },
};

export function sourceStateDot(state: SourceStateName): string {
  return STYLES[state]?.dot ?? 'faint';
}

export function sourceStateLabel(state: SourceState, baseTitle?: string): string {
  if (state.state === 'duplicate' && baseTitle) return t('brain.state.duplicate_of', { title: baseTitle });
  return t(`brain.state.${state.state}`);
}

function actionHint(state: SourceState): string {
  const key =
    state.state === 'indexed' || state.state === 'pending'
      ? 'brain.state.remove_title'
      : state.state === 'locked'
        ? 'brain.state.locked_hint'
        : state.state === 'excluded-folder'
          ? 'brain.state.folder_hint'
          : 'brain.state.add_title';
  return state.reason ? `${t(key)}\n${state.reason}` : t(key);
}

/** Resolves to true when the source's inclusion changed. */
export async function toggleSourceInclusion(state: SourceState): Promise<boolean> {
  // Locked and left-out folders govern their sources; only a hint then.
  if (state.state === 'locked' || state.state === 'excluded-folder') {
    showToast('neutral', t(state.state === 'locked' ? 'brain.state.locked_hint' : 'brain.state.folder_hint'));
    return false;
  }
  const adding = state.state !== 'indexed' && state.state !== 'pending';
  const confirmed = await confirmAction(
    adding
      ? { title: t('brain.state.add_title'), body: t('brain.state.add_body'), confirmLabel: t('brain.state.add') }
      : {
          title: t('brain.state.remove_title'),
          body: t('brain.state.remove_body'),
          confirmLabel: t('brain.state.remove'),
          danger: true,
        },
  );
  if (!confirmed) return false;
  return runReportedOk(
    () =>
      state.state === 'duplicate'
        ? appCommands.knowledge_duplicate_resolve(state.sourceId, 'include')
        : setSourcesIncluded([state.sourceId], adding),
    adding ? 'brain.state.added' : 'brain.state.removed',
  );
}

export interface SourceStateChipProps {
  state: SourceState;
  baseTitle?: string;
  onChanged?: () => void;
}

export function SourceStateChip({ state, baseTitle, onChanged }: SourceStateChipProps) {
  const style = STYLES[state.state];
  const onClick = async (e: MouseEvent) => {
    e.stopPropagation();
    if (await toggleSourceInclusion(state)) onChanged?.();
  };
  return (
    <button
      type="button"
      className={`source-chip source-chip-${style.tone}`}
      data-state={state.state}
      title={actionHint(state)}
      onClick={onClick}
    >
      <Icon name={style.icon} size={12} className={state.state === 'pending' ? 'source-chip-turn' : undefined} />
      <span>{sourceStateLabel(state, baseTitle)}</span>
    </button>
  );
}

/** The chip of one recording, shown only while the knowledge feature is on. */
export function RecordingSourceChip({ id }: { id: string }) {
  const status = useBrainStatus();
  const on = status?.enabled === true;
  const state = useSourceStates([id], on)[id];
  if (!on || !state) return null;
  return <SourceStateChip state={state} />;
}
