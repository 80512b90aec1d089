import { useEffect, useRef, useState } from 'react';
import { appCommands, endSubscriptions, listenEvent, runWithToast } from '../bridge';
import { showLanguageModelError } from '../models/missingModel';
import { Badge, Button, Card, Icon, Skeleton } from '../kit';
import { chipStyle } from '../library/palette';
import { showContextMenu } from '../lock';
import { t } from '../texts';
import {
  CATEGORY_COLORS,
  groupedEntries,
  manualMarks,
  MARKABLE_CATEGORIES,
  markableSelection,
  placeholderPieces,
  withoutExcluded,
  type AnonEntry,
  type Anonymized,
} from './anonymize';
import type { Vorgang } from './vorgang';

interface AnonProgress {
  id: string;
  stage?: string;
  withModel?: boolean | null;
  result?: Anonymized | null;
}

export function categoryName(category: string): string {
  const key = `anon.category.${category}`;
  const name = t(key);
  return name === key ? category : name;
}

function TokenChip({ entry, showOriginal, onClick }: { entry: AnonEntry; showOriginal: boolean; onClick?: () => void }) {
  return (
    <button
      type="button"
      className="palette-chip anon-chip"
      data-category={entry.category}
      style={chipStyle(CATEGORY_COLORS[entry.category])}
      title={entry.original}
      onClick={onClick}
    >
      {showOriginal ? entry.original : entry.token}
    </button>
  );
}

function StageLine({ progress, count }: { progress: AnonProgress | null; count: number }) {
  const stages = ['rules', ...(progress?.withModel === false ? [] : ['model']), 'done'];
  const current = progress?.stage ?? 'rules';
  const at = Math.max(0, stages.indexOf(current));
  return (
    <div className="anon-stages" role="status" aria-live="polite">
      {stages
        .filter((s) => s !== 'done')
        .map((stage, i) => (
          <span key={stage} className="anon-stage" data-state={i < at ? 'done' : i === at ? 'current' : 'later'}>
            {i < at ? <Icon name="check" size={13} /> : i === at ? <span className="kit-spinner" aria-hidden="true" /> : <span className="anon-dot" />}
            <span>{t(`anon.stage_${stage}`)}</span>
          </span>
        ))}
      <span className="anon-found tabular">{t('anon.found', { count })}</span>
    </div>
  );
}

export interface AnonymizationPanelProps {
  vorgang: Vorgang;
  onChanged: (next: Vorgang) => void;
}

export function AnonymizationPanel({ vorgang, onChanged }: AnonymizationPanelProps) {
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<AnonProgress | null>(null);
  const [showOriginal, setShowOriginal] = useState(false);
  const [restoreInput, setRestoreInput] = useState('');
  const [restored, setRestored] = useState<{ text: string; unknown: string[] } | null>(null);
  const textRef = useRef<HTMLDivElement>(null);
  const idRef = useRef(vorgang.id);
  idRef.current = vorgang.id;

  useEffect(() => {
    const subs = [
      listenEvent('anonymize-progress', (payload) => {
        const p = payload as AnonProgress | null;
        if (p && p.id === idRef.current) setProgress(p);
      }),
    ];
    return () => endSubscriptions(subs);
  }, []);

  const stored = vorgang.anonymized ?? null;
  const shown = running ? (progress?.result ?? null) : stored;

  const run = async (extra: { text: string; category: string }[] = [], excluded: string[] = stored?.excluded ?? []): Promise<void> => {
    setRunning(true);
    setProgress(null);
    const manual = manualMarks(stored, extra);
    try {
      const next = await appCommands.anonymize_run(vorgang.id, manual, excluded);
      if (next && typeof next === 'object') onChanged(next as Vorgang);
    } catch (error) {
      void showLanguageModelError(error, () => void run(extra, excluded));
    } finally {
      setRunning(false);
    }
  };

  const chipMenu = (entry: AnonEntry) =>
    void showContextMenu([
      { label: `${entry.token} = ${entry.original}`, enabled: false, run: () => undefined },
      {
        label: t('anon.not_personal'),
        separatorBefore: true,
        run: () => {
          void appCommands.log_ui('anonymize.correct');
          return run([], [...(stored?.excluded ?? []), entry.original]);
        },
      },
    ]).catch(() => undefined);

  const onMouseUp = () => {
    const selection = window.getSelection();
    const node = selection?.anchorNode;
    if (!selection || !node || !textRef.current?.contains(node)) return;
    const text = markableSelection(selection.toString());
    if (!text) return;
    void showContextMenu(
      MARKABLE_CATEGORIES.map((category, i) => ({
        label: i === 0 ? `${t('anon.mark_as')} ${categoryName(category)}` : categoryName(category),
        run: () => {
          void appCommands.log_ui('anonymize.correct');
          return run([{ text, category }], withoutExcluded(stored?.excluded ?? [], text));
        },
      })),
    ).catch(() => undefined);
  };

  if (!shown && !running) {
    return (
      <Card className="anon-intro">
        <div className="anon-intro-body">
          <Icon name="shield" size={28} />
          <h2 className="anon-intro-title">{t('anon.intro_title')}</h2>
          <p className="kit-muted">{t('anon.intro_body')}</p>
          <Badge tone="mint" icon="device">
            {t('anon.on_device')}
          </Badge>
          <Button variant="primary" icon="mask" onClick={() => run()}>
            {t('anon.run_now')}
          </Button>
        </div>
      </Card>
    );
  }

  const entries = shown?.entries ?? [];
  return (
    <div className="anon-panel">
      {running && <StageLine progress={progress} count={entries.length} />}
      <div className="anon-columns">
        <Card
          title={t('anon.text_title')}
          actions={
            <>
              <Button variant="ghost" onClick={() => setShowOriginal((v) => !v)}>
                {t(showOriginal ? 'anon.show_tokens' : 'anon.show_original')}
              </Button>
              <Button variant="ghost" icon="refresh" disabled={running} onClick={() => run()}>
                {t('anon.again')}
              </Button>
            </>
          }
        >
          <div className={running ? 'anon-text kit-ai-working' : 'anon-text'}>
            {!shown ? (
              <>
                <Skeleton />
                <Skeleton />
              </>
            ) : (
              <div className="anon-text-body selectable" ref={textRef} onMouseUp={onMouseUp}>
                {placeholderPieces(shown.text, shown.entries).map((piece, i) =>
                  piece.kind === 'text' ? (
                    <span key={i}>{piece.text}</span>
                  ) : (
                    <TokenChip key={i} entry={piece.entry} showOriginal={showOriginal} onClick={() => chipMenu(piece.entry)} />
                  ),
                )}
              </div>
            )}
          </div>
          {shown && !running && (
            <div className="anon-copy">
              <Button
                variant="primary"
                icon="copy"
                onClick={() => {
                  void appCommands.log_ui('entry.anonymized_copy');
                  return runWithToast(() => appCommands.copy_text(shown.text, false), 'common.copied');
                }}
              >
                {t('anon.copy')}
              </Button>
            </div>
          )}
        </Card>
        <Card title={t('anon.legend_title')} className="anon-legend">
          {entries.length === 0 ? (
            <p className="kit-muted">{t(running ? 'anon.searching' : 'anon.mapping_none')}</p>
          ) : (
            groupedEntries(entries).map((group) => (
              <section key={group.category} className="anon-group" data-category={group.category}>
                <h3 className="anon-group-title">{`${categoryName(group.category)} · ${group.entries.length}`}</h3>
                <ul>
                  {group.entries.map((e) => (
                    <li key={e.token} className="anon-legend-row">
                      <TokenChip entry={e} showOriginal={false} />
                      <span>=</span>
                      <span className="selectable">{e.original}</span>
                    </li>
                  ))}
                </ul>
              </section>
            ))
          )}
        </Card>
      </div>
      {stored && !running && (
        <Card title={t('anon.restore_title')} className="anon-restore">
          <p className="kit-muted">{t('anon.restore_body')}</p>
          <textarea className="kit-input anon-restore-input" rows={5} value={restoreInput} onChange={(e) => setRestoreInput(e.target.value)} />
          <Button
            variant="primary"
            icon="refresh"
            disabled={restoreInput.trim() === ''}
            onClick={async () => {
              void appCommands.log_ui('anonymize.restore_step');
              const answer = await runWithToast(() => appCommands.anonymize_restore(vorgang.id, restoreInput));
              if (answer && typeof answer === 'object') {
                const a = answer as { text?: string; unknown?: string[] };
                setRestored({ text: a.text ?? '', unknown: Array.isArray(a.unknown) ? a.unknown : [] });
              }
            }}
          >
            {t('anon.restore_run')}
          </Button>
          {restored && (
            <div className="anon-restored">
              <Button icon="copy" onClick={() => runWithToast(() => appCommands.copy_text(restored.text, false), 'common.copied')}>
                {t('entry.copy')}
              </Button>
              {restored.unknown.length > 0 && <p className="anon-unknown">{t('anon.unknown', { tokens: restored.unknown.join(', ') })}</p>}
              <div className="anon-restored-text selectable">{restored.text}</div>
            </div>
          )}
        </Card>
      )}
    </div>
  );
}
