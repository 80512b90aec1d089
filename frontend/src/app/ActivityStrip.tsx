import { useEffect, useRef, useState } from 'react';
import { useTranslation } from '../i18n';
import { appCommands, endSubscriptions, errorText, listenEvent, runWithToast } from '../bridge';
import { showToast } from '../toast';
import {
  activityLine,
  applyDownload,
  applyProcessing,
  nextSpeedSample,
  type DownloadProgress,
  type ProcessingProgress,
  type QueuePosition,
  type SpeedSample,
} from './activity';

export interface ActivityStripProps {
  /** Runs after a model installation ended, so the frame learns what is installed. */
  onRefresh: () => void;
}

interface ModelsOverview {
  models?: { model?: { id?: string; name?: string } }[];
}

function modelNames(answer: unknown): Map<string, string> {
  const names = new Map<string, string>();
  for (const row of (answer as ModelsOverview | null)?.models ?? []) {
    const id = row?.model?.id;
    const name = row?.model?.name;
    if (typeof id === 'string' && typeof name === 'string') names.set(id, name);
  }
  return names;
}

/** The sticky line of background work: model downloads, else file recognition. */
export function ActivityStrip({ onRefresh }: ActivityStripProps) {
  const { t } = useTranslation();
  const [downloads, setDownloads] = useState<DownloadProgress[]>([]);
  const [processing, setProcessing] = useState<readonly ProcessingProgress[]>([]);
  const [queue, setQueue] = useState<QueuePosition | null>(null);
  const [names, setNames] = useState<Map<string, string>>(() => new Map());
  const [speeds, setSpeeds] = useState<ReadonlyMap<string, SpeedSample>>(() => new Map());
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;

  useEffect(() => {
    let live = true;
    appCommands.models_overview().then(
      (answer) => live && setNames(modelNames(answer)),
      () => undefined,
    );
    const subscriptions = [
      listenEvent('model-progress', (p) => {
        const now = Date.now();
        setSpeeds((current) => {
          const next = new Map(current);
          next.set(p.id, nextSpeedSample(current.get(p.id), p.received, now));
          return next;
        });
        setDownloads((current) => applyDownload(current, p));
      }),
      listenEvent('model-installed', (p) => {
        setDownloads((current) => current.filter((d) => d.id !== p.id));
        setSpeeds((current) => {
          const next = new Map(current);
          next.delete(p.id);
          return next;
        });
        if (p.ok) showToast('ok', t('activity.installed'));
        // A download the user stopped ends as a failure that needs no word.
        else if (p.message && p.code && !p.message.includes('cancelled')) {
          showToast('bad', errorText({ message: p.message, code: p.code }));
        }
        refresh.current();
      }),
      listenEvent('vorgang-progress', (p) => setProcessing((current) => applyProcessing(current, p))),
      listenEvent('intake-queue', (p) => setQueue(p)),
    ];
    // Read once the subscriptions stand: events sent before are not delivered.
    void Promise.allSettled(subscriptions).then(() =>
      appCommands.downloads_list().then(
        (list) => {
          if (!live || !Array.isArray(list)) return;
          setDownloads((current) => (list as DownloadProgress[]).reduce(applyDownload, current));
        },
        () => undefined,
      ),
    );
    return () => {
      live = false;
      endSubscriptions(subscriptions);
    };
  }, [t]);

  const line = activityLine(downloads, speeds, names, processing, queue);
  return (
    <div className="activity-strip glass" aria-live="polite">
      {line ? (
        <div className="activity-strip-body">
          <div className="activity-strip-row">
            <span className="activity-strip-text tabular">{line.text}</span>
            {line.cancelId !== null ? (
              <button
                type="button"
                className="activity-strip-cancel"
                onClick={() => void runWithToast(() => appCommands.model_cancel(line.cancelId))}
              >
                {t('common.cancel')}
              </button>
            ) : null}
          </div>
          <div className="activity-strip-track">
            <div className="activity-strip-bar" style={{ width: `${Math.max(3, Math.min(100, line.ratio * 100))}%` }} />
          </div>
        </div>
      ) : null}
    </div>
  );
}
