import { useState } from 'react';
import { useTranslation } from '../i18n';
import { Button, Icon } from '../kit';
import { closeHint, hintClosed } from './stats';

export interface KnowledgeHintBannerProps {
  /** The knowledge status, or null/undefined until it is known. */
  status?: { enabled?: boolean } | null;
  onOpen: () => void;
}

/** The one-time offer of the knowledge feature. */
export function KnowledgeHintBanner({ status, onOpen }: KnowledgeHintBannerProps) {
  const { t } = useTranslation();
  const [closed, setClosed] = useState(hintClosed);
  if (!status || status.enabled === true || closed) return null;
  const close = () => {
    closeHint();
    setClosed(true);
  };
  return (
    <div className="kit-notice tone-brand knowledge-hint" role="status">
      <Icon name="brain" size={16} className="kit-notice-icon" />
      <div className="kit-notice-content">
        <p className="kit-notice-title">{t('brain.overview.new_title')}</p>
        <div className="kit-notice-body">{t('brain.overview.new_body')}</div>
      </div>
      <div className="kit-notice-action knowledge-hint-actions">
        <Button variant="primary" icon="brain" onClick={onOpen}>
          {t('brain.overview.new_action')}
        </Button>
        <button type="button" className="knowledge-hint-close" aria-label={t('brain.overview.dismiss')} onClick={close}>
          <Icon name="x" size={14} />
        </button>
      </div>
    </div>
  );
}
