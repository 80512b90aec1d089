import { appCommands, errorCode, errorText } from '../bridge';
import { t } from '../texts';
import { showToast } from '../toast';

/** The page event on which the frame opens the models view. */
export const OPEN_MODELS_EVENT = 'dovar-open-models';

interface OverviewRow {
  model?: { id?: string; name?: string; task?: string };
  activeRoles?: string[];
  rating?: { recommended?: boolean } | null;
}

/** The language model to load: the recommended one, else the one the fast role names, else the first. */
export async function languageModelName(): Promise<string | null> {
  const answer = (await appCommands.models_overview().catch(() => null)) as { models?: OverviewRow[] } | null;
  const rows = (answer?.models ?? []).filter((r) => r?.model?.task === 'llm' && typeof r.model.name === 'string');
  const pick = rows.find((r) => r.rating?.recommended) ?? rows.find((r) => r.activeRoles?.includes('llm-fast')) ?? rows[0];
  return pick?.model?.name ?? null;
}

/**
 * A failed language-model step: without a model it names the model to load and
 * leads to the models view (trying again would not help); otherwise the error
 * with Retry.
 */
export async function showLanguageModelError(error: unknown, retry: () => void): Promise<void> {
  if (errorCode(error) !== 'E-MODEL-01') {
    showToast('bad', errorText(error), { label: t('common.retry'), run: retry });
    return;
  }
  const name = await languageModelName();
  showToast('bad', name ? t('models2.needs_llm', { model: name }) : t('models2.needs_llm_any'), {
    label: t('models2.open_models'),
    run: () => window.dispatchEvent(new Event(OPEN_MODELS_EVENT)),
  });
}
