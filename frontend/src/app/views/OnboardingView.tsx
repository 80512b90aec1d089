import { useTranslation } from '../../i18n';
import { Button } from '../../kit';
import type { AppInfo } from '../types';

export interface OnboardingViewProps {
  info: AppInfo;
  onDone: () => Promise<void>;
}

// The guide's title and its last step, so a first start always gets through.
export function OnboardingView({ onDone }: OnboardingViewProps) {
  const { t } = useTranslation();
  return (
    <main className="onboarding" data-drag-region="">
      <h1 className="onboarding-title">{t('onboarding.title')}</h1>
      <Button variant="primary" onClick={onDone}>
        {t('onboarding.finish')}
      </Button>
    </main>
  );
}
