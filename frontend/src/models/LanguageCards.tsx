import { useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from '../i18n';
import { Button, Card, Icon, TrafficLight } from '../kit';
import { installModel } from './ModelCard';
import {
  cappedLevel,
  friendlyModelName,
  languageName,
  languageSuggestions,
  levelLight,
  reasonText,
  sizeGb,
  type ModelRow,
  type Progress,
  type ReasonRecord,
} from './modelText';

export interface LanguageModelRef {
  modelId: string;
  quality: number;
}

export interface LanguageRowData {
  code: string;
  asr: LanguageModelRef | null;
  llm: LanguageModelRef | null;
  recommendedAsr: { modelId: string; installed: boolean } | null;
  recommendedLlm: { modelId: string; installed: boolean } | null;
  asrReason: ReasonRecord | null;
  llmReason: ReasonRecord | null;
}

export interface LanguagesAnswer {
  spoken: string[];
  available: string[];
  rows: LanguageRowData[];
  recommendation: { models: string[]; installed: boolean; missingBytes: number };
}

const BLUR_CLOSE_MS = 150;

export function SpokenLanguagesCard({ languages, onChange }: { languages: LanguagesAnswer; onChange: (next: string[]) => void }) {
  const { t } = useTranslation();
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState('');
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const spoken = languages.spoken;
  const suggestions = searching ? languageSuggestions(languages.available, spoken, query) : [];
  const add = (code: string) => {
    setQuery('');
    onChange([...spoken, code]);
  };
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      if (suggestions[0]) add(suggestions[0].code);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      setSearching(false);
      setQuery('');
    }
  };
  return (
    <Card title={t('models2.languages_title')} description={t('models2.languages_hint')}>
      <div className="language-chips">
        {spoken.map((code) => (
          <span key={code} className="language-chip" data-code={code}>
            {languageName(code)}
            <button
              type="button"
              className="language-chip-remove"
              aria-label={t('models2.language_remove')}
              disabled={spoken.length < 2}
              onClick={() => onChange(spoken.filter((c) => c !== code))}
            >
              <Icon name="x" size={12} />
            </button>
          </span>
        ))}
        {searching ? (
          <span className="language-search">
            <input
              className="language-search-input"
              autoFocus
              value={query}
              placeholder={t('models2.language_search')}
              aria-label={t('models2.language_search')}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={onKey}
              onFocus={() => closeTimer.current && clearTimeout(closeTimer.current)}
              onBlur={() => {
                closeTimer.current = setTimeout(() => {
                  setSearching(false);
                  setQuery('');
                }, BLUR_CLOSE_MS);
              }}
            />
            {suggestions.length > 0 && (
              <ul className="language-suggestions" role="listbox">
                {suggestions.map((s) => (
                  <li key={s.code}>
                    <button
                      type="button"
                      role="option"
                      aria-selected={false}
                      className="language-suggestion"
                      data-code={s.code}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => add(s.code)}
                    >
                      {s.name}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </span>
        ) : (
          <button type="button" className="language-chip language-add" onClick={() => setSearching(true)}>
            {`+ ${t('models2.language_add')}`}
          </button>
        )}
      </div>
    </Card>
  );
}

interface LanguageRowProps {
  row: LanguageRowData;
  models: ModelRow[];
  progress: ReadonlyMap<string, Progress>;
  onChanged: () => void;
}

function RecommendationLine({
  which,
  reason,
  models,
  progress,
  onChanged,
}: {
  which: { modelId: string; installed: boolean } | null;
  reason: ReasonRecord | null;
  models: ModelRow[];
  progress: ReadonlyMap<string, Progress>;
  onChanged: () => void;
}) {
  const { t } = useTranslation();
  const found = which ? models.find((m) => m.model.id === which.modelId) : undefined;
  if (!which || !found || !reason) return null;
  const name = friendlyModelName(found.model);
  const loading = found.downloading || progress.has(found.model.id);
  const load = async () => {
    await installModel(found.model.id);
    onChanged();
  };
  return (
    <div className="language-recommendation" data-model-id={found.model.id}>
      <span className="language-recommendation-text">
        <strong>{t('models2.our_recommendation')}</strong> {name} – {reasonText(reason, name)}
      </span>
      {which.installed ? (
        <span className="language-recommendation-state">
          <Icon name="check" size={14} /> {t('models.installed')}
        </span>
      ) : loading ? (
        <span className="language-recommendation-state kit-muted">{t('models2.loading')}</span>
      ) : (
        <Button icon="download" onClick={load}>
          {t('models2.load', { size: sizeGb(found.model.sizeBytes) })}
        </Button>
      )}
    </div>
  );
}

export function LanguageRow({ row, models, progress, onChanged }: LanguageRowProps) {
  const { t } = useTranslation();
  const modelName = (ref: LanguageModelRef | null) => {
    if (!ref) return t('models2.no_model');
    const found = models.find((m) => m.model.id === ref.modelId);
    return found ? friendlyModelName(found.model) : ref.modelId;
  };
  const asr = cappedLevel(row.asr?.quality ?? 0);
  const llm = cappedLevel(row.llm?.quality ?? 0);
  return (
    <Card className="language-row">
      <div className="language-row-head" data-code={row.code}>
        <h3 className="language-row-name">{languageName(row.code)}</h3>
        <div className="language-row-lights">
          <TrafficLight
            light={levelLight(asr)}
            label={t('models2.recognize', { level: t(`models2.recognize_level_${asr}`), model: modelName(row.asr) })}
          />
          <TrafficLight
            light={levelLight(llm)}
            label={t('models2.polish', { level: t(`models2.polish_level_${llm}`), model: modelName(row.llm) })}
          />
        </div>
      </div>
      <RecommendationLine which={row.recommendedAsr} reason={row.asrReason} models={models} progress={progress} onChanged={onChanged} />
      <RecommendationLine which={row.recommendedLlm} reason={row.llmReason} models={models} progress={progress} onChanged={onChanged} />
    </Card>
  );
}
