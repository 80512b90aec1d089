import { useEffect, useState } from 'react';
import { accountCommands, appCommands, runWithToast } from '../bridge';
import { formatWhen, useTranslation } from '../i18n';
import { Badge, Button, Card, Select } from '../kit';
import { showToast } from '../toast';
import {
  ACTIVITY_KINDS,
  ACTIVITY_PAGE,
  activityFilter,
  detailText,
  type ActivityEntry,
  type ActivityFilter,
  type ActivityPeriod,
  type ActivityResult,
} from './activity';
import { askSavePath, downloadsFolder } from './saveFile';
import './privacy.css';

export function ActivityLogCard() {
  const { t } = useTranslation();
  const [kind, setKind] = useState('all');
  const [result, setResult] = useState<ActivityResult>('all');
  const [period, setPeriod] = useState<ActivityPeriod>('week');
  // Built anew at each change, so the start is counted from the time of the change.
  const [filter, setFilter] = useState<ActivityFilter>(() => activityFilter('all', 'all', 'week', Date.now()));
  const [entries, setEntries] = useState<ActivityEntry[] | null>(null);
  const [shown, setShown] = useState(ACTIVITY_PAGE);

  useEffect(() => {
    let alive = true;
    setShown(ACTIVITY_PAGE);
    accountCommands.activity_list(filter).then(
      (answer) => alive && setEntries(Array.isArray(answer) ? (answer as ActivityEntry[]) : []),
      () => alive && setEntries([]),
    );
    return () => {
      alive = false;
    };
  }, [filter]);

  const change = (next: { kind?: string; result?: ActivityResult; period?: ActivityPeriod }) => {
    void appCommands.log_ui('activity.filter');
    const k = next.kind ?? kind;
    const r = next.result ?? result;
    const p = next.period ?? period;
    setKind(k);
    setResult(r);
    setPeriod(p);
    setFilter(activityFilter(k, r, p, Date.now()));
  };

  const exportCsv = async () => {
    let dir: string | null;
    try {
      dir = await downloadsFolder();
    } catch {
      return;
    }
    let path: string | null;
    try {
      path = await askSavePath(dir, t('activity_log.export_name'), { name: 'CSV', extensions: ['csv'] });
    } catch {
      return;
    }
    if (!path) return;
    const target = path;
    const count = await runWithToast(() => accountCommands.activity_export_csv(target, filter));
    if (count !== undefined) showToast('ok', t('activity_log.exported', { count: Number(count) || 0 }));
  };

  const kinds = [
    { value: 'all', label: t('activity_log.all_kinds') },
    ...ACTIVITY_KINDS.map((k) => ({ value: k as string, label: t(`activity_log.kinds.${k}`) })),
  ];
  const results: { value: ActivityResult; label: string }[] = [
    { value: 'all', label: t('activity_log.result_all') },
    { value: 'ok', label: t('activity_log.result_ok') },
    { value: 'failed', label: t('activity_log.result_failed') },
  ];
  const periods: { value: ActivityPeriod; label: string }[] = (['day', 'week', 'month', 'all'] as const).map((p) => ({
    value: p,
    label: t(`activity_log.period_${p}`),
  }));

  return (
    <Card id="activity" title={t('activity_log.title')} description={t('activity_log.description')}>
      <div className="activity-filters">
        <Select label={t('activity_log.filter_kind')} value={kind} options={kinds} onChange={(v) => change({ kind: v })} />
        <Select label={t('activity_log.filter_result')} value={result} options={results} onChange={(v) => change({ result: v })} />
        <Select label={t('activity_log.filter_period')} value={period} options={periods} onChange={(v) => change({ period: v })} />
      </div>
      {entries !== null && entries.length === 0 && <p className="kit-muted activity-empty">{t('activity_log.empty')}</p>}
      {entries !== null && entries.length > 0 && (
        <ul className="activity-list">
          {entries.slice(0, shown).map((e) => (
            <li key={String(e.id)} className="activity-row" data-kind={e.kind}>
              <span className="activity-row-text">
                {t(`activity_log.kinds.${e.kind}`, { defaultValue: e.kind })}
                {e.detail ? ` · ${detailText(e.detail)}` : ''}
              </span>
              {!e.success && <Badge tone="bad">{t('activity_log.failed')}</Badge>}
              <span className="activity-row-end">
                {e.sent && (
                  <span title={t('activity_log.sent_hint')}>
                    <Badge icon="cloud">{t('activity_log.sent')}</Badge>
                  </span>
                )}
                <span className="activity-row-time tabular">{formatWhen(e.occurredMs)}</span>
              </span>
            </li>
          ))}
        </ul>
      )}
      {entries !== null && entries.length > shown && (
        <Button variant="ghost" onClick={() => setShown((n) => n + ACTIVITY_PAGE)}>
          {t('activity_log.more')}
        </Button>
      )}
      <div className="activity-export">
        <Button icon="download" disabled={!entries || entries.length === 0} onClick={exportCsv}>
          {t('activity_log.export')}
        </Button>
        <p className="kit-muted activity-export-hint">{t('activity_log.export_hint')}</p>
      </div>
    </Card>
  );
}
