import { dismissToast, useToasts, type Toast } from '../toast';
import { Icon, type IconName } from './icons';
import { cx } from './layout';
import { useTranslation } from './text';

function toastLook(tone: Toast['tone']): { icon: IconName; className: string } {
  if (tone === 'bad') return { icon: 'alert', className: 'kit-toast-bad' };
  if (tone === 'ok') return { icon: 'check', className: 'kit-toast-ok' };
  return { icon: 'info', className: 'kit-toast-info' };
}

/** Draws the page-wide toast list, newest at the bottom. */
export function ToastHost() {
  const { t } = useTranslation();
  const toasts = useToasts();
  return (
    <div className="kit-toasts" role="status" aria-live="polite">
      {toasts.map((toast) => {
        const look = toastLook(toast.tone);
        return (
          <div key={toast.id} className={cx('kit-toast', look.className)} data-toast-id={toast.id}>
            <Icon name={look.icon} size={16} className="kit-toast-icon" />
            <span className="kit-toast-text">{toast.text}</span>
            {toast.action && (
              <button
                type="button"
                className="kit-toast-action"
                onClick={() => {
                  toast.action?.run();
                  dismissToast(toast.id);
                }}
              >
                {toast.action.label}
              </button>
            )}
            <button
              type="button"
              className="kit-toast-close"
              aria-label={t('common.close')}
              onClick={() => dismissToast(toast.id)}
            >
              <Icon name="x" size={14} />
            </button>
          </div>
        );
      })}
    </div>
  );
}
