import { useCallback, useEffect, useRef, useState } from 'react';
import { appCommands, errorText } from '../bridge';
import { Button, Card, Icon, confirmAction } from '../kit';
import { showToast } from '../toast';
import { formatDuration, formatWhen, useTranslation } from '../i18n';

export interface InterruptedRecording {
  id: string;
  startedMs: number;
  seconds: number;
}

export interface InterruptedCardProps {
  revision?: unknown;
  onChanged?: () => void;
}

export const INTERRUPTED_SHOWN = 5;
export const ROW_LEAVE_MS = 220;

// Recordings that stopped before they were processed: recover or discard.
export function InterruptedCard({ revision, onChanged }: InterruptedCardProps) {
  const { t } = useTranslation();
  const [rows, setRows] = useState<InterruptedRecording[]>([]);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [leaving, setLeaving] = useState<ReadonlySet<string>>(new Set());
  const [all, setAll] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const changed = useRef(onChanged);
  changed.current = onChanged;

  useEffect(() => {
    let live = true;
    appCommands.recordings_interrupted().then(
      (answer) => live && setRows(Array.isArray(answer) ? (answer as InterruptedRecording[]) : []),
      () => live && setRows([]),
    );
    return () => {
      live = false;
    };
  }, [revision]);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const id of pending) clearTimeout(id);
    };
  }, []);

  const mark = (set: ReadonlySet<string>, ids: readonly string[], on: boolean) => {
    const next = new Set(set);
    for (const id of ids) {
      if (on) next.add(id);
      else next.delete(id);
    }
    return next;
  };

  const leave = useCallback((ids: readonly string[]) => {
    setLeaving((s) => mark(s, ids, true));
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setRows((r) => r.filter((row) => !ids.includes(row.id)));
      setBusy((s) => mark(s, ids, false));
      setLeaving((s) => mark(s, ids, false));
      changed.current?.();
    }, ROW_LEAVE_MS);
    timers.current.add(timer);
  }, []);

  const act = async (ids: readonly string[], work: () => Promise<unknown>, doneText?: string) => {
    setBusy((s) => mark(s, ids, true));
    try {
      await work();
    } catch (error) {
      setBusy((s) => mark(s, ids, false));
      showToast('bad', errorText(error));
      return;
    }
    if (doneText) showToast('ok', doneText);
    leave(ids);
  };

  if (rows.length === 0) return null;

  const count = rows.length;
  const shown = all ? rows : rows.slice(0, INTERRUPTED_SHOWN);
  const hidden = count - shown.length;

  const discardAll = async () => {
    const confirmed = await confirmAction({
      title: t('overview.interrupted_all_title', { count }),
      body: t('overview.interrupted_all_body'),
      confirmLabel: t('overview.interrupted_all_button'),
      danger: true,
    });
    if (!confirmed) return;
    await act(
      rows.map((r) => r.id),
      () => appCommands.recording_discard_all(),
    );
  };

  return (
    <Card
      id="interrupted-recordings"
      className="interrupted-card"
      title={
        <span className="interrupted-title">
          <Icon name="alert" size={16} className="interrupted-mark" />
          {t('overview.interrupted_card_title', { count })}
        </span>
      }
      actions={
        count >= 2 ? (
          <Button variant="ghost" disabled={busy.size > 0} onClick={discardAll}>
            {t('overview.interrupted_all')}
          </Button>
        ) : undefined
      }
      description={t('overview.interrupted_card_body')}
    >
      {shown.map((row) => {
        const rowBusy = busy.has(row.id);
        const classes = ['interrupted-row'];
        if (rowBusy) classes.push('is-busy');
        if (leaving.has(row.id)) classes.push('is-leaving');
        return (
          <div key={row.id} className={classes.join(' ')} data-id={row.id}>
            <span className="interrupted-when">
              {formatWhen(row.startedMs)} · {formatDuration(row.seconds)}
            </span>
            <Button
              variant="secondary"
              disabled={rowBusy}
              onClick={() => act([row.id], () => appCommands.recording_discard(row.id))}
            >
              {t('common.discard')}
            </Button>
            <Button
              variant="primary"
              disabled={rowBusy}
              onClick={() =>
                act([row.id], () => appCommands.recording_recover(row.id), t('overview.interrupted_done'))
              }
            >
              {t('overview.interrupted_recover')}
            </Button>
          </div>
        );
      })}
      {hidden > 0 && (
        <Button variant="ghost" onClick={() => setAll(true)}>
          {t('overview.interrupted_more', { count: hidden })}
        </Button>
      )}
    </Card>
  );
}
