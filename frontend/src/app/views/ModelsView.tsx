import { useCallback, useEffect, useRef, useState } from 'react';
import { appCommands, endSubscriptions, invokeShell, listenEvent, runWithToast } from '../../bridge';
import { formatNumber, useTranslation } from '../../i18n';
import { Button, Card, Disclosure, Icon, PageHeader, Segmented, Skeleton } from '../../kit';
import { LanguageRow, SpokenLanguagesCard, type LanguagesAnswer } from '../../models/LanguageCards';
import { ModelCard } from '../../models/ModelCard';
import {
  TASK_ORDER,
  durationText,
  friendlyModelName,
  sizeGb,
  taskTitle,
  type ModelRow,
  type Progress,
} from '../../models/modelText';
import '../../models/models.css';

export interface ModelsViewProps {
  onChanged: () => Promise<void> | void;
}

interface Overview {
  models: ModelRow[];
  downloads: Progress[];
  hardware: { cpu?: string; ramGb?: number; freeDiskGb?: number; acceleration?: string };
  estimates: { minutes: number; recognitionSeconds: number; summarySeconds: number }[];
  ready: boolean;
  missing: unknown[];
}

function readOverview(answer: unknown): Overview | null {
  const a = answer as Partial<Overview> | null;
  if (!a || typeof a !== 'object' || !Array.isArray(a.models)) return null;
  return {
    models: a.models.filter((m) => m && m.model && m.model.task !== 'vad'),
    downloads: Array.isArray(a.downloads) ? a.downloads : [],
    hardware: a.hardware ?? {},
    estimates: Array.isArray(a.estimates) ? a.estimates : [],
    ready: a.ready === true,
    missing: Array.isArray(a.missing) ? a.missing : [],
  };
}

function readLanguages(answer: unknown): LanguagesAnswer | null {
  const a = answer as Partial<LanguagesAnswer> | null;
  if (!a || typeof a !== 'object' || !Array.isArray(a.spoken) || !Array.isArray(a.rows)) return null;
  return {
    spoken: a.spoken,
    available: Array.isArray(a.available) ? a.available : [],
    rows: a.rows,
    recommendation: a.recommendation ?? { models: [], installed: false, missingBytes: 0 },
  };
}

type ViewMode = 'languages' | 'all';

function RecommendationCard({
  overview,
  languages,
  busy,
  onInstall,
}: {
  overview: Overview;
  languages: LanguagesAnswer | null;
  busy: boolean;
  onInstall: () => Promise<void>;
}) {
  const { t } = useTranslation();
  const ids = languages
    ? languages.recommendation.models
    : overview.models.filter((m) => m.rating?.recommended).map((m) => m.model.id);
  const names = ids
    .map((id) => overview.models.find((m) => m.model.id === id))
    .filter((m): m is ModelRow => !!m && (m.model.task === 'asr' || m.model.task === 'llm'))
    .map((m) => friendlyModelName(m.model));
  const installedAll = languages ? languages.recommendation.installed : overview.missing.length === 0;
  const missingBytes = languages ? languages.recommendation.missingBytes : 0;
  const good = installedAll && overview.ready;
  return (
    <Card className="models-recommendation">
      <div className="models-recommendation-row">
        <span className={good ? 'models-recommendation-icon models-recommendation-ok' : 'models-recommendation-icon'}>
          <Icon name={good ? 'check' : 'sparkle'} size={18} />
        </span>
        <div className="models-recommendation-text">
          <p className="models-recommendation-title">
            {installedAll
              ? t('models2.using_recommendation')
              : t('models2.recommendation_for_you', { models: names.join(', '), size: sizeGb(missingBytes) })}
          </p>
          <p className="kit-muted models-recommendation-hint">
            {overview.ready ? t('models2.recommendation_hint') : t('models.status_missing')}
          </p>
        </div>
        {!installedAll && (
          <Button variant="primary" icon="download" disabled={busy} onClick={onInstall}>
            {t('models2.install')}
          </Button>
        )}
      </div>
    </Card>
  );
}

function TaskSection({
  task,
  overview,
  progress,
  onChanged,
}: {
  task: string;
  overview: Overview;
  progress: ReadonlyMap<string, Progress>;
  onChanged: () => void;
}) {
  const rows = overview.models.filter((m) => m.model.task === task);
  if (rows.length === 0) return null;
  const sorted = [...rows.filter((m) => m.rating?.recommended), ...rows.filter((m) => !m.rating?.recommended)];
  const recommended = rows.find((m) => m.rating?.recommended);
  return (
    <section className="models-task" data-task={task}>
      <h2 className="models-task-title">{taskTitle(task)}</h2>
      <div className="models-grid">
        {sorted.map((row) => (
          <ModelCard
            key={row.model.id}
            row={row}
            progress={progress.get(row.model.id)}
            recommendedOfTask={recommended}
            onChanged={onChanged}
          />
        ))}
      </div>
    </section>
  );
}

function DetailsBox({ overview, onReload, onChanged }: { overview: Overview; onReload: () => void; onChanged: () => void }) {
  const { t } = useTranslation();
  const hw = overview.hardware;
  const accel = hw.acceleration === 'metal' || hw.acceleration === 'vulkan' ? hw.acceleration : 'cpu';
  const gb = (v: number | undefined) => `${formatNumber(Number(v) || 0, { maximumFractionDigits: 1 })} GB`;
  const benchmark = async () => {
    await runWithToast(() => appCommands.models_benchmark(), 'models.benchmark_done');
    onReload();
  };
  const importFolder = async () => {
    const dir = await invokeShell('dialog.open', { directory: true, multiple: false }).catch(() => null);
    if (typeof dir !== 'string' || dir === '') return;
    const done = await runWithToast(() => appCommands.models_import(dir).then(() => true));
    if (done) {
      onReload();
      onChanged();
    }
  };
  return (
    <Disclosure label={t('models.details')}>
      <dl className="models-hardware">
        <dt>{t('models.cpu')}</dt>
        <dd>{hw.cpu ?? ''}</dd>
        <dt>{t('models.ram')}</dt>
        <dd>{gb(hw.ramGb)}</dd>
        <dt>{t('models.disk')}</dt>
        <dd>{gb(hw.freeDiskGb)}</dd>
        <dt>{t('models.acceleration')}</dt>
        <dd>{t(`models.accel_${accel}`)}</dd>
      </dl>
      {overview.estimates.length > 0 && (
        <table className="models-estimates">
          <thead>
            <tr>
              <th>{t('models.col_dictation')}</th>
              <th>{t('models.col_recognition')}</th>
              <th>{t('models.col_summary')}</th>
            </tr>
          </thead>
          <tbody>
            {overview.estimates.map((e) => (
              <tr key={e.minutes}>
                <td>{t('models.minutes', { count: e.minutes })}</td>
                <td>{durationText(e.recognitionSeconds)}</td>
                <td>{durationText(e.summarySeconds)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="models-details-actions">
        <Button icon="bolt" onClick={benchmark}>
          {t('models.benchmark')}
        </Button>
        <Button icon="folder" onClick={importFolder}>
          {t('models.import')}
        </Button>
      </div>
      <ul className="models-licences">
        {overview.models.map((m) => (
          <li key={m.model.id}>
            {[m.model.name, m.model.version ?? '', `${sizeGb(m.model.sizeBytes)} GB`, m.model.license ?? '', m.model.attribution ?? ''].join(' · ')}
          </li>
        ))}
      </ul>
    </Disclosure>
  );
}

export function ModelsView({ onChanged }: ModelsViewProps) {
  const { t } = useTranslation();
  const [overview, setOverview] = useState<Overview | null>(null);
  const [languages, setLanguages] = useState<LanguagesAnswer | null>(null);
  const [progress, setProgress] = useState<ReadonlyMap<string, Progress>>(new Map());
  const [mode, setMode] = useState<ViewMode>('languages');
  const alive = useRef(true);
  const changed = useRef(onChanged);
  changed.current = onChanged;

  const reload = useCallback(() => {
    appCommands.models_overview().then(
      (answer) => {
        const read = readOverview(answer);
        if (!alive.current || !read) return;
        setOverview(read);
        setProgress(new Map(read.downloads.map((d) => [d.id, d])));
      },
      () => undefined,
    );
    appCommands.models_languages().then(
      (answer) => alive.current && setLanguages(readLanguages(answer)),
      () => alive.current && setLanguages(null),
    );
  }, []);
  const notify = useCallback(() => void changed.current(), []);
  const reloadAndNotify = useCallback(() => {
    reload();
    notify();
  }, [reload, notify]);

  useEffect(() => {
    alive.current = true;
    reload();
    const subs = [
      listenEvent('model-progress', (p) => {
        if (!p || typeof p.id !== 'string') return;
        setProgress((old) => new Map(old).set(p.id, p));
      }),
      listenEvent('model-installed', (p) => {
        if (p && typeof p.id === 'string') {
          setProgress((old) => {
            const next = new Map(old);
            next.delete(p.id);
            return next;
          });
        }
        reloadAndNotify();
      }),
    ];
    return () => {
      alive.current = false;
      endSubscriptions(subs);
    };
  }, [reload, reloadAndNotify]);

  if (!overview) {
    return (
      <div className="models-view" data-view="models">
        <PageHeader title={t('models.title')} />
        <Card>
          <Skeleton />
          <Skeleton />
          <Skeleton />
        </Card>
      </div>
    );
  }

  const installRecommended = async () => {
    await runWithToast(() => appCommands.models_install_recommended(), 'models.download_started');
    reload();
  };
  const setSpoken = async (next: string[]) => {
    await runWithToast(() => appCommands.languages_set(next));
    reload();
  };
  const changeMode = (next: ViewMode) => {
    setMode(next);
    void appCommands.log_ui('models.view');
  };
  const byLanguage = mode === 'languages' && languages !== null;
  const tasks = byLanguage ? ['embed', 'rerank'] : [...TASK_ORDER];

  return (
    <div className="models-view" data-view="models">
      <PageHeader title={t('models.title')} />
      <RecommendationCard overview={overview} languages={languages} busy={progress.size > 0} onInstall={installRecommended} />
      {languages && <SpokenLanguagesCard languages={languages} onChange={(next) => void setSpoken(next)} />}
      <Segmented
        label={t('models2.view_label')}
        value={mode}
        onChange={changeMode}
        options={[
          { value: 'languages', label: t('models2.view_languages'), icon: 'globe' },
          { value: 'all', label: t('models2.view_all'), icon: 'cube' },
        ]}
      />
      {byLanguage &&
        languages.rows.map((row) => (
          <LanguageRow key={row.code} row={row} models={overview.models} progress={progress} onChanged={reloadAndNotify} />
        ))}
      {tasks.map((task) => (
        <TaskSection key={task} task={task} overview={overview} progress={progress} onChanged={reloadAndNotify} />
      ))}
      <DetailsBox overview={overview} onReload={reload} onChanged={notify} />
    </div>
  );
}
