import { useCallback, useEffect, useRef, useState } from 'react';
import { appCommands, endSubscriptions, errorText, invokeShell, listenEvent, runWithToast } from '../../bridge';
import { formatNumber, useTranslation } from '../../i18n';
import { Button, Card, Disclosure, Icon, Notice, PageHeader, Segmented, Skeleton } from '../../kit';
import { useModelFailures, type ModelFailure } from '../../models/failures';
import { LanguageRow, SpokenLanguagesCard, type LanguagesAnswer } from '../../models/LanguageCards';
import { ModelCard, installModel } from '../../models/ModelCard';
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

/** Each install that did not work, with its reason and a way to try again. */
function FailureNotices({
  overview,
  failures,
  onRetried,
}: {
  overview: Overview;
  failures: ReadonlyMap<string, ModelFailure>;
  onRetried: () => void;
}) {
  const { t } = useTranslation();
  const rows = overview.models.filter((m) => failures.has(m.model.id) && !m.installed);
  if (rows.length === 0) return null;
  return (
    <div className="models-failures">
      {rows.map((row) => (
        <div key={row.model.id} className="models-failure" data-model-id={row.model.id}>
          <Notice
            tone="bad"
            title={t('models2.failed_title')}
            action={
              <Button
                icon="refresh"
                onClick={async () => {
                  await installModel(row.model.id);
                  onRetried();
                }}
              >
                {t('models2.retry')}
              </Button>
            }
          >
            {t('models2.failed_line', { name: row.model.name, reason: errorText(failures.get(row.model.id)) })}
          </Notice>
        </div>
      ))}
    </div>
  );
}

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
  // Before the language answer the sizes come from the rows themselves.
  const missingBytes = languages
    ? languages.recommendation.missingBytes
    : overview.models.filter((m) => m.rating?.recommended && !m.installed).reduce((sum, m) => sum + (Number(m.model.sizeBytes) || 0), 0);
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
  failures,
  onChanged,
}: {
  task: string;
  overview: Overview;
  progress: ReadonlyMap<string, Progress>;
  failures: ReadonlyMap<string, ModelFailure>;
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
            failure={failures.get(row.model.id)}
            recommendedOfTask={recommended}
            onChanged={onChanged}
          />
        ))}
      </div>
    </section>
  );
}

interface ImportSkip {
  file: string;
  reason: string;
  model: string | null;
  size: number;
  expected: number;
}

export interface ImportReport {
  imported: string[];
  skipped: ImportSkip[];
}

function readImport(answer: unknown): ImportReport {
  const a = answer as Partial<ImportReport> | null;
  return {
    imported: Array.isArray(a?.imported) ? a.imported.filter((id): id is string => typeof id === 'string') : [],
    skipped: Array.isArray(a?.skipped) ? a.skipped.filter((s) => s && typeof s.file === 'string') : [],
  };
}

function ImportResult({ report, models }: { report: ImportReport; models: ModelRow[] }) {
  const { t } = useTranslation();
  const nameOf = (id: string | null) => {
    const row = models.find((m) => m.model.id === id);
    return row ? row.model.name : id ?? '';
  };
  const bytes = (n: number) => t('models2.import_bytes', { size: formatNumber(Number(n) || 0) });
  const why = (s: ImportSkip) => {
    const reason = ['unknown', 'size', 'digest', 'installed', 'busy'].includes(s.reason) ? s.reason : 'unknown';
    return t(`models2.import_skip.${reason}`, { model: nameOf(s.model), size: bytes(s.size), expected: bytes(s.expected) });
  };
  let summary = t('models2.import_none');
  if (report.imported.length > 0) summary = t('models2.import_done', { models: report.imported.map(nameOf).join(', ') });
  else if (report.skipped.length === 0) summary = t('models2.import_empty');
  return (
    <div className="models-import-result" role="status">
      <p className="models-import-title">{t('models2.import_title')}</p>
      <p className="models-import-summary">{summary}</p>
      {report.skipped.length > 0 && (
        <ul className="models-import-skipped">
          {report.skipped.map((s) => (
            <li key={s.file} data-file={s.file} data-reason={s.reason}>
              <span className="models-import-file">{s.file}</span>
              <span className="kit-muted">{why(s)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function DetailsBox({ overview, onReload, onChanged }: { overview: Overview; onReload: () => void; onChanged: () => void }) {
  const { t } = useTranslation();
  const [report, setReport] = useState<ImportReport | null>(null);
  const hw = overview.hardware;
  const accel = hw.acceleration === 'metal' || hw.acceleration === 'vulkan' ? hw.acceleration : 'cpu';
  const gb = (v: number | undefined) => (Number(v) > 0 ? `${formatNumber(Number(v), { maximumFractionDigits: 1 })} GB` : '–');
  const benchmark = async () => {
    await runWithToast(() => appCommands.models_benchmark(), 'models.benchmark_done');
    onReload();
  };
  const importFolder = async () => {
    const dir = await invokeShell('dialog.open', { directory: true, multiple: false }).catch(() => null);
    if (typeof dir !== 'string' || dir === '') return;
    setReport(null);
    const answer = await runWithToast(() => appCommands.models_import(dir).then((a) => readImport(a)));
    if (answer) {
      setReport(answer);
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
      {report && <ImportResult report={report} models={overview.models} />}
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
  const failures = useModelFailures();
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
    // Read once the subscriptions stand: events sent before are not delivered, so a download
    // that began meanwhile (and may stall) shows from the overview.
    void Promise.allSettled(subs).then(() => alive.current && reload());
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
    await runWithToast(() => appCommands.models_install_recommended());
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
      <FailureNotices overview={overview} failures={failures} onRetried={reloadAndNotify} />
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
        <TaskSection key={task} task={task} overview={overview} progress={progress} failures={failures} onChanged={reloadAndNotify} />
      ))}
      <DetailsBox overview={overview} onReload={reload} onChanged={notify} />
    </div>
  );
}
