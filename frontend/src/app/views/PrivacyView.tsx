import { appCommands, runWithToast } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Badge, Button, Card, Icon, PageHeader, confirmAction, type IconName } from '../../kit';
import { DataWipeCard } from '../../privacy/DataWipeCard';
import '../../privacy/privacy.css';
import { t } from '../../texts';
import type { AppInfo } from '../types';

export interface PrivacyViewProps {
  info: AppInfo;
}

const RETENTION_DAYS = 90;

function Line({ icon, children, muted = false }: { icon: IconName; children: string; muted?: boolean }) {
  return (
    <li className={muted ? 'privacy-line kit-muted' : 'privacy-line'}>
      <Icon name={icon} size={15} />
      <span>{children}</span>
    </li>
  );
}

async function resetStats(): Promise<void> {
  const yes = await confirmAction({
    title: t('privacy.stats_confirm_title'),
    body: t('privacy.stats_confirm_body'),
    confirmLabel: t('privacy.stats_reset'),
    danger: true,
  });
  if (yes) await runWithToast(() => appCommands.stats_reset(), 'privacy.stats_done');
}

export function PrivacyView({ info }: PrivacyViewProps) {
  const { t } = useTranslation();
  const installation = typeof info.settings?.installationId === 'string' ? info.settings.installationId : '';
  return (
    <div className="privacy-page" data-view="privacy">
      <PageHeader title={t('privacy.title')} />
      <div className="privacy-grid">
        <Card
          title={t('privacy.offline_title')}
          actions={<Badge tone="ok">{t('privacy.active')}</Badge>}
        >
          <ul className="privacy-lines">
            <Line icon="cpu">{t('privacy.offline_local')}</Line>
            <Line icon="wifiOff">{t('privacy.offline_network')}</Line>
            <Line icon="lock">{t('privacy.offline_encrypted')}</Line>
            <Line icon="shield">{t('privacy.offline_keychain')}</Line>
            <Line icon="clock">{t('privacy.offline_retention', { days: RETENTION_DAYS })}</Line>
          </ul>
        </Card>
        <Card title={t('privacy.online_title')} actions={<Badge>{t('privacy.not_active')}</Badge>}>
          <ul className="privacy-lines">
            <Line icon="building" muted>
              {t('privacy.online_server')}
            </Line>
            <Line icon="lock" muted>
              {t('privacy.online_encrypted')}
            </Line>
            <Line icon="doc" muted>
              {t('privacy.online_contract')}
            </Line>
          </ul>
        </Card>
        <Card title={t('privacy.log_title')}>
          <p className="privacy-subhead">{t('privacy.log_yes')}</p>
          <ul className="privacy-lines">
            {(['steps', 'timing', 'codes', 'system'] as const).map((k) => (
              <Line key={k} icon="check">
                {t(`privacy.log_${k}`)}
              </Line>
            ))}
          </ul>
          <p className="privacy-subhead">{t('privacy.log_no')}</p>
          <ul className="privacy-lines privacy-never">
            {(['text', 'names', 'files', 'audio'] as const).map((k) => (
              <Line key={k} icon="x">
                {t(`privacy.never_${k}`)}
              </Line>
            ))}
          </ul>
        </Card>
        <Card title={t('privacy.ai_title')}>
          <p className="privacy-text">{t('privacy.ai_body')}</p>
          <p className="privacy-installation kit-muted">{t('privacy.installation', { id: installation })}</p>
        </Card>
        <DataWipeCard />
        <Card title={t('privacy.stats_title')} description={t('privacy.stats_body')}>
          <div className="privacy-actions">
            <Button variant="danger" icon="refresh" onClick={resetStats}>
              {t('privacy.stats_reset')}
            </Button>
          </div>
        </Card>
      </div>
    </div>
  );
}
