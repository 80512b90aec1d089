import { useEffect, useRef, useState, type ReactNode } from 'react';
import { appCommands } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Button, Card, Icon, KeyCombo, Notice, isMacPlatform, type IconName } from '../../kit';
import '../../overview/overview.css';
import '../../settings/settings.css';
import { KeyboardIllustration } from '../../overview/WelcomeHero';
import type { AppInfo, StartupCheck } from '../types';
import { ModelsView } from './ModelsView';

export interface OnboardingViewProps {
  info: AppInfo;
  onDone: () => Promise<void>;
}

export type OnboardingStep = 'welcome' | 'permissions' | 'models' | 'hotkey';

export const CHECK_INTERVAL_MS = 2000;

const FEATURES: ReadonlyArray<readonly [IconName, string]> = [
  ['keyboard', 'onboarding.feature_dictate'],
  ['record', 'onboarding.feature_record'],
  ['sparkle', 'onboarding.feature_summary'],
  ['mask', 'onboarding.feature_anonymize'],
  ['wifiOff', 'onboarding.feature_offline'],
];

function PermissionRow({
  granted,
  title,
  body,
  action,
}: {
  granted: boolean;
  title: string;
  body: string;
  action?: ReactNode;
}) {
  return (
    <div className="permission-row" data-granted={granted}>
      <span className={granted ? 'permission-mark permission-ok' : 'permission-mark permission-missing'}>
        <Icon name={granted ? 'check' : 'alert'} size={15} />
      </span>
      <div className="permission-text">
        <p className="permission-title">{title}</p>
        <p className="permission-body kit-muted">{body}</p>
      </div>
      {!granted && action}
    </div>
  );
}

export function OnboardingView({ info, onDone }: OnboardingViewProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState<OnboardingStep>('welcome');
  const [check, setCheck] = useState<StartupCheck | null>(null);
  const alive = useRef(true);
  const hotkey = typeof info.settings?.hotkey === 'string' ? info.settings.hotkey : 'Fn';

  const ask = () => {
    appCommands.startup_check().then(
      (answer) => {
        if (alive.current && answer && typeof answer === 'object') setCheck(answer as StartupCheck);
      },
      () => undefined,
    );
  };
  useEffect(() => {
    alive.current = true;
    ask();
    const timer = setInterval(ask, CHECK_INTERVAL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);

  const has = (key: string) => check?.[key] === true;
  const toModels = () => {
    setStep('models');
    void appCommands.models_install_recommended().catch(() => undefined);
  };
  const mac = isMacPlatform();

  let body: ReactNode;
  if (step === 'welcome') {
    body = (
      <>
        <ul className="onboarding-features">
          {FEATURES.map(([icon, key]) => (
            <li key={key}>
              <Icon name={icon} size={16} />
              <span>{t(key)}</span>
            </li>
          ))}
        </ul>
        <div className="onboarding-nav">
          <Button variant="primary" onClick={() => setStep('permissions')}>
            {t('onboarding.next')}
          </Button>
        </div>
      </>
    );
  } else if (step === 'permissions') {
    body = (
      <>
        <h2 className="onboarding-heading">{t('onboarding.permissions_title')}</h2>
        <p className="kit-muted onboarding-line">{t('onboarding.permissions_body')}</p>
        <div className="permission-rows">
          <PermissionRow
            granted={has('accessibility')}
            title={t('onboarding.perm_accessibility')}
            body={t('onboarding.perm_accessibility_body')}
            action={
              mac ? (
                <Button onClick={() => void appCommands.open_accessibility_settings().catch(() => undefined)}>
                  {t('onboarding.open_settings')}
                </Button>
              ) : undefined
            }
          />
          <PermissionRow granted={has('microphone')} title={t('onboarding.perm_microphone')} body={t('onboarding.perm_microphone_body')} />
          <PermissionRow
            granted={has('hotkeys')}
            title={t('onboarding.perm_input')}
            body={t('onboarding.perm_input_body')}
            action={<Button onClick={() => void appCommands.reload_hotkeys().catch(() => undefined)}>{t('onboarding.retry')}</Button>}
          />
        </div>
        <div className="onboarding-nav">
          <Button variant="ghost" onClick={() => setStep('welcome')}>
            {t('onboarding.back')}
          </Button>
          <Button variant="primary" onClick={toModels}>
            {t('onboarding.next')}
          </Button>
        </div>
      </>
    );
  } else if (step === 'models') {
    // The guide can be left without recognition; the frame then says what is missing.
    const ready = has('localReady');
    body = (
      <>
        <div className="onboarding-models">
          <ModelsView onChanged={ask} />
        </div>
        {!ready && (
          <div className="onboarding-skip-note">
            <Notice tone="warn" title={t('onboarding.models_skip_note')} />
          </div>
        )}
        <div className="onboarding-nav">
          <Button variant="ghost" onClick={() => setStep('permissions')}>
            {t('onboarding.back')}
          </Button>
          <Button variant={ready ? 'primary' : 'secondary'} onClick={() => setStep('hotkey')}>
            {ready ? t('onboarding.next') : t('onboarding.models_skip')}
          </Button>
        </div>
      </>
    );
  } else {
    body = (
      <div className="onboarding-hotkey">
        <h2 className="onboarding-heading">{t('welcome.title')}</h2>
        <p className="kit-muted onboarding-line">{t('welcome.body')}</p>
        <KeyCombo combo={hotkey} large />
        {hotkey === 'Fn' && (
          <div className="onboarding-keyboard">
            <KeyboardIllustration />
          </div>
        )}
        <Button variant="primary" onClick={onDone}>
          {t('onboarding.finish')}
        </Button>
      </div>
    );
  }

  return (
    <main className="onboarding" data-view="onboarding" data-step={step}>
      <div className="onboarding-drag" data-drag-region="" />
      <div className="onboarding-content">
        <header className="onboarding-header">
          <img className="onboarding-icon" src="/app-icon.png" alt="" width={44} height={44} />
          <div>
            <h1 className="onboarding-title">{t('onboarding.title')}</h1>
            <p className="kit-muted onboarding-subtitle">{t('onboarding.subtitle')}</p>
          </div>
        </header>
        <Card className="onboarding-card">{body}</Card>
      </div>
    </main>
  );
}
