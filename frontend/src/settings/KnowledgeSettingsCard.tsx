import { appCommands, errorText, runWithToast } from '../bridge';
import { refreshBrainStatus, useBrainStatus, useBrainStatusError } from '../brain/store';
import { formatNumber, useTranslation } from '../i18n';
import { Badge, Button, Card, Skeleton, Toggle, confirmAction, promptDialog } from '../kit';
import { t as text } from '../texts';

/** Decimal units: GB with at most one decimal, MB with one below 10 MB, else rounded KB of at least 1. */
export function decimalBytes(bytes: number): string {
  if (bytes >= 1e9) return text('brain.bytes_gb', { value: formatNumber(bytes / 1e9, { maximumFractionDigits: 1 }) });
  if (bytes >= 1e6) {
    const digits = bytes < 1e7 ? 1 : 0;
    return text('brain.bytes_mb', { value: formatNumber(bytes / 1e6, { minimumFractionDigits: digits, maximumFractionDigits: digits }) });
  }
  return text('brain.bytes_kb', { value: formatNumber(Math.max(1, Math.round(bytes / 1e3))) });
}

export function KnowledgeSettingsCard({ onOpen }: { onOpen: () => void }) {
  const { t } = useTranslation();
  const status = useBrainStatus();
  const refused = useBrainStatusError();

  const turnOn = async () => {
    void appCommands.log_ui('brain.enable');
    await runWithToast(() => appCommands.brain_enable());
    await refreshBrainStatus();
  };
  const turnOff = async () => {
    const choice = await promptDialog({
      title: t('brain.settings.off_title'),
      body: t('brain.settings.off_body'),
      fields: [],
      actions: [
        { id: 'delete', label: t('brain.settings.off_delete'), variant: 'danger' },
        { id: 'pause', label: t('brain.settings.off_pause'), variant: 'primary' },
      ],
    });
    if (!choice) return;
    const deleteLearned = choice.action === 'delete';
    if (deleteLearned) {
      const sure = await confirmAction({
        title: t('brain.settings.off_delete_title'),
        body: t('brain.settings.off_delete_body'),
        confirmLabel: t('brain.settings.off_delete'),
        danger: true,
      });
      if (!sure) return;
    }
    void appCommands.log_ui('brain.disable');
    await runWithToast(() => appCommands.brain_disable(deleteLearned), deleteLearned ? 'brain.settings.deleted' : 'brain.settings.paused');
    await refreshBrainStatus();
  };
  const setAuto = async (enabled: boolean) => {
    await runWithToast(() => appCommands.brain_auto_include_set(enabled));
    await refreshBrainStatus();
  };

  if (!status) {
    // A refused status (a damaged knowledge file) says why, and keeps the way out: switching off and deleting.
    return (
      <Card title={t('brainBrand.name')}>
        {refused === null ? (
          <Skeleton className="knowledge-skeleton" />
        ) : (
          <>
            <p className="settings-text knowledge-error" role="alert" data-row="error">
              {errorText(refused)}
            </p>
            <Button variant="danger" onClick={() => void turnOff()}>
              {t('brain.settings.off_refused')}
            </Button>
          </>
        )}
      </Card>
    );
  }

  const badge = !status.enabled
    ? { tone: 'neutral' as const, key: 'brain.settings.off' }
    : status.ready && status.pending === 0
      ? { tone: 'ok' as const, key: 'brain.settings.ready' }
      : { tone: 'brand' as const, key: 'brain.settings.learning' };
  const missing = status.missingModels.reduce((sum, m) => sum + m.sizeBytes, 0);

  return (
    <Card
      title={t('brainBrand.name')}
      description={t('brain.settings.description')}
      actions={
        <Badge tone={badge.tone} icon="brain">
          {t(badge.key)}
        </Badge>
      }
    >
      <Toggle
        checked={status.enabled}
        label={t('brain.settings.toggle')}
        description={t('brain.settings.toggle_hint')}
        onChange={(on) => void (on ? turnOn() : turnOff())}
      />
      {status.enabled && status.autoInclude !== undefined && (
        <Toggle checked={status.autoInclude} label={t('brain.settings.auto')} description={t('brain.settings.auto_hint')} onChange={(v) => void setAuto(v)} />
      )}
      <div className="knowledge-columns">
        <div>
          <span className="kit-field-label">{t('brain.settings.status')}</span>
          <dl className="knowledge-numbers">
            <dt>{t('brain.settings.sources')}</dt>
            <dd data-row="sources">{formatNumber(status.sources)}</dd>
            <dt>{t('brain.settings.pending')}</dt>
            <dd data-row="pending">{formatNumber(status.pending)}</dd>
            <dt>{t('brain.settings.nodes')}</dt>
            <dd data-row="nodes">{formatNumber(status.nodes)}</dd>
          </dl>
        </div>
        <div>
          <span className="kit-field-label">{t('brain.settings.storage')}</span>
          <p className="settings-text kit-muted" data-row="storage">
            {missing > 0 ? t('brain.settings.storage_missing', { size: decimalBytes(missing) }) : t('brain.settings.storage_ready')}
          </p>
          <Button icon="orbit" onClick={onOpen}>
            {t('brain.settings.open')}
          </Button>
        </div>
      </div>
    </Card>
  );
}
