import { useCallback, useEffect, useRef, useState } from 'react';
import { appCommands, runWithToast } from '../bridge';
import { formatGigabytes, useTranslation } from '../i18n';
import { Button, Card, Icon, ProgressBar, Segmented, Select, showToast } from '../kit';
import { progressRunning, useSearchIndexStatus, type SearchStatus } from '../search/indexStatus';
import type { AppSettings } from '../app/types';

export interface ModelChoice {
  id: string;
  name: string;
  task: string;
  sizeBytes: number;
  installed: boolean;
  downloading: boolean;
  recommended: boolean;
}

export function readModelRows(answer: unknown): ModelChoice[] | null {
  const rows = (answer as { models?: unknown } | null)?.models;
  if (!Array.isArray(rows)) return null;
  return rows
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && !!(r as { model?: unknown }).model)
    .map((r) => {
      const m = r.model as Record<string, unknown>;
      return {
        id: String(m.id ?? ''),
        name: String(m.name ?? m.id ?? ''),
        task: String(m.task ?? ''),
        sizeBytes: Number(m.sizeBytes) || 0,
        installed: r.installed === true,
        downloading: r.downloading === true,
        recommended: (r.rating as { recommended?: unknown } | null | undefined)?.recommended === true,
      };
    })
    .filter((m) => m.task === 'embed' || m.task === 'rerank');
}

/** The embedding row: a selection, a name, nothing in the catalog, or a model to load. */
export type EmbedRow =
  | { kind: 'select'; installed: ModelChoice[] }
  | { kind: 'name'; model: ModelChoice }
  | { kind: 'none' }
  | { kind: 'load'; model: ModelChoice };

export function embedRow(models: readonly ModelChoice[], modelId: string | null): EmbedRow {
  const embed = models.filter((m) => m.task === 'embed');
  const installed = embed.filter((m) => m.installed);
  if (installed.length > 1 && modelId !== null) return { kind: 'select', installed };
  if (installed.length === 1) return { kind: 'name', model: installed[0] };
  if (embed.length === 0) return { kind: 'none' };
  return { kind: 'load', model: embed.find((m) => m.recommended) ?? embed[0] };
}

/** The settings' model map with the embedding role replaced, every other role kept. */
export function withEmbedModel(activeModels: unknown, id: string): Record<string, unknown> {
  const base = activeModels && typeof activeModels === 'object' ? (activeModels as Record<string, unknown>) : {};
  return { ...base, embed: id };
}

type RerankChoice = 'auto' | 'on' | 'off';

export interface SearchSettingsCardProps {
  draft: AppSettings;
  setDraft: (key: string, value: unknown) => void;
  /** Saves one key now; false when the save failed (its error already shown). */
  saveKey: (key: string, value: unknown) => Promise<boolean>;
}

export function SearchSettingsCard({ draft, setDraft, saveKey }: SearchSettingsCardProps) {
  const { t } = useTranslation();
  const shared = useSearchIndexStatus();
  const [own, setOwn] = useState<SearchStatus | undefined>(undefined);
  const [models, setModels] = useState<ModelChoice[]>([]);
  const [choosing, setChoosing] = useState<string | null>(null);
  const alive = useRef(true);

  // The shared status replaces the card's own refresh whenever it changes.
  useEffect(() => setOwn(shared.status), [shared.status]);

  const loadModels = useCallback(
    () =>
      appCommands.models_overview().then(
        (answer) => {
          const rows = readModelRows(answer);
          if (alive.current && rows) setModels(rows);
        },
        () => undefined,
      ),
    [],
  );
  const refresh = useCallback(async () => {
    try {
      const answer = await appCommands.search_status();
      if (alive.current && answer && typeof answer === 'object') setOwn(answer as SearchStatus);
    } catch {
      // The previous status stays.
    }
    await loadModels();
  }, [loadModels]);

  useEffect(() => {
    alive.current = true;
    void loadModels();
    return () => {
      alive.current = false;
    };
  }, [loadModels]);

  const status = own;
  const enabled = status?.enabled === true;
  const ready = status?.ready === true;
  const pending = Number(status?.pending) || 0;
  const sources = Number(status?.sources) || 0;
  const modelId = typeof status?.modelId === 'string' ? status.modelId : null;
  const progress = shared.progress && progressRunning(shared.progress) ? shared.progress : undefined;

  const statusText =
    status === undefined
      ? t('search.status_loading')
      : pending > 0
        ? t('search.status_working', { count: pending })
        : enabled
          ? t('search.status_ready', { count: sources })
          : t('search.status_keywords');

  const chooseModel = async (id: string) => {
    if (id === modelId) return;
    setChoosing(id);
    const ok = await saveKey('activeModels', withEmbedModel(draft.activeModels, id));
    setChoosing(null);
    if (!ok) return;
    showToast('ok', t('search.model_changed'));
    void appCommands.log_ui('search.model');
    await refresh();
  };
  const install = async (id: string, action: string | null) => {
    const answer = await runWithToast(() => appCommands.model_install(id).then((a) => a ?? true), 'models.download_started');
    if (answer === undefined) return;
    if (action) void appCommands.log_ui(action);
    await loadModels();
  };
  const rebuild = async () => {
    const answer = await runWithToast(() => appCommands.search_rebuild().then((a) => a ?? true), 'search.rebuild_started');
    if (answer !== undefined) await refresh();
  };

  const row = embedRow(models, modelId);
  const rerank = models.find((m) => m.task === 'rerank');
  const rerankValue: RerankChoice = draft.searchRerank === 'on' || draft.searchRerank === 'off' ? draft.searchRerank : 'auto';

  return (
    <Card title={t('search.card_title')} description={t('search.card_intro')}>
      <p className="search-status" data-ready={ready}>
        <Icon name={ready ? 'check' : 'search'} size={15} className={ready ? 'tone-ok' : undefined} />
        <span>{statusText}</span>
      </p>
      {progress && (
        <div className="search-progress">
          <ProgressBar value={progress.total > 0 ? progress.done / progress.total : 0} />
          <span className="kit-muted">{t('search.preparing', { done: progress.done, total: progress.total })}</span>
        </div>
      )}
      <div className="settings-row search-row" data-row="embed">
        <span className="settings-row-label">
          {t('search.model_label')}
          <span className="kit-field-hint">{t('search.model_hint')}</span>
        </span>
        {row.kind === 'select' && (
          <Select
            label={t('search.model_label')}
            value={choosing ?? modelId ?? ''}
            options={row.installed.map((m) => ({ value: m.id, label: m.name }))}
            onChange={(v) => void chooseModel(v)}
          />
        )}
        {row.kind === 'name' && <span className="search-model-name">{row.model.name}</span>}
        {row.kind === 'none' && <span className="kit-muted">{t('search.model_none')}</span>}
        {row.kind === 'load' && (
          <Button variant="primary" disabled={row.model.downloading} onClick={() => install(row.model.id, 'search.load_model')}>
            {t('search.model_load', { size: formatGigabytes(row.model.sizeBytes) })}
          </Button>
        )}
      </div>
      {enabled && rerank && (
        <div className="settings-row search-row" data-row="rerank">
          <span className="settings-row-label">
            {t('search.rerank_label')}
            <span className="kit-field-hint">
              {rerank.installed ? t('search.rerank_hint') : t('search.rerank_missing', { size: formatGigabytes(rerank.sizeBytes) })}
            </span>
          </span>
          {rerank.installed ? (
            <Segmented<RerankChoice>
              label={t('search.rerank_label')}
              value={rerankValue}
              options={[
                { value: 'auto', label: t('search.rerank_auto') },
                { value: 'on', label: t('search.rerank_on') },
                { value: 'off', label: t('search.rerank_off') },
              ]}
              onChange={(v) => {
                void appCommands.log_ui('search.rerank');
                setDraft('searchRerank', v);
              }}
            />
          ) : (
            <Button disabled={rerank.downloading} onClick={() => install(rerank.id, null)}>
              {t('models2.load', { size: formatGigabytes(rerank.sizeBytes) })}
            </Button>
          )}
        </div>
      )}
      <div>
        <Button icon="refresh" onClick={rebuild}>
          {t('search.rebuild')}
        </Button>
      </div>
    </Card>
  );
}
