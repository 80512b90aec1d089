import { AiPlaceholder, Badge, Button, Card, Icon, Sparkles, type IconName } from '../kit';
import { t } from '../texts';
import { MarkupText } from './MarkupText';
import { readStreamedSummary } from './summaryStream';
import type { Summary, Vorgang } from './vorgang';

export interface SummaryPanelProps {
  vorgang: Vorgang;
  working: boolean;
  loading: boolean;
  streamed: string;
  onSummarize: () => unknown;
}

const COLUMNS: readonly { key: 'tasks' | 'deadlines' | 'openPoints'; icon: IconName }[] = [
  { key: 'tasks', icon: 'check' },
  { key: 'deadlines', icon: 'clock' },
  { key: 'openPoints', icon: 'info' },
];

function SummaryBody({ summary, live }: { summary: Summary; live: boolean }) {
  return (
    <div className="summary-body">
      <div className="summary-text">
        <MarkupText text={summary.summary ?? ''} />
        {live && <span className="kit-ai-caret" aria-hidden="true" />}
      </div>
      <div className="summary-columns">
        {COLUMNS.map(({ key, icon }) => {
          const items = summary[key] ?? [];
          if (live && items.length === 0) return null;
          return (
            <section key={key} className="summary-column" data-column={key}>
              <h3 className="summary-column-title">
                <Icon name={icon} size={14} />
                <span>{t(`entry.${key}`)}</span>
              </h3>
              {items.length === 0 ? (
                <p className="kit-muted">{t('entry.none')}</p>
              ) : (
                <ul className="summary-items">
                  {items.map((item, i) => (
                    <li key={i}>
                      <MarkupText text={item} />
                    </li>
                  ))}
                </ul>
              )}
            </section>
          );
        })}
      </div>
    </div>
  );
}

export function SummaryPanel({ vorgang, working, loading, streamed, onSummarize }: SummaryPanelProps) {
  if (working) {
    if (streamed === '') {
      return (
        <Card>
          <AiPlaceholder label={t(loading ? 'entry.model_loading' : 'entry.summary_working')} />
        </Card>
      );
    }
    return (
      <Card>
        <div className="kit-ai kit-ai-working summary-live" aria-busy="true">
          <Sparkles />
          <SummaryBody summary={readStreamedSummary(streamed)} live />
        </div>
      </Card>
    );
  }
  const summary = vorgang.summary;
  if (!summary) {
    return (
      <Card>
        <div className="summary-empty">
          <p className="kit-muted">{t(vorgang.status === 'processing' ? 'entry.summary_pending' : 'entry.summary_none')}</p>
          {vorgang.status === 'done' && (
            <Button variant="primary" icon="sparkle" onClick={() => onSummarize()}>
              {t('entry.summary_create')}
            </Button>
          )}
        </div>
      </Card>
    );
  }
  return (
    <Card
      title={t('entry.summary_title')}
      actions={
        <>
          <Badge tone="brand" icon="sparkle">
            {t('common.ai_generated')}
          </Badge>
          <Button variant="ghost" icon="refresh" onClick={() => onSummarize()}>
            {t('entry.summary_again')}
          </Button>
        </>
      }
    >
      <SummaryBody summary={summary} live={false} />
    </Card>
  );
}
