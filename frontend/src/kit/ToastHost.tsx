import { useLayoutEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { dismissToast, useToasts, type Toast } from '../toast';
import { Icon, type IconName } from './icons';
import { useTopDialog } from './Modal';
import { cx } from './layout';
import { useTranslation } from './text';

function toastLook(tone: Toast['tone']): { icon: IconName; className: string } {
  if (tone === 'bad') return { icon: 'alert', className: 'kit-toast-bad' };
  if (tone === 'ok') return { icon: 'check', className: 'kit-toast-ok' };
  return { icon: 'info', className: 'kit-toast-info' };
}

// Where popovers exist the region is one in manual mode: shown after its
// dialog, it is drawn above it, with the viewport as its box even while the
// dialog's own opening animation transforms it.
function usePopoverRegion() {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const region = ref.current as (HTMLDivElement & { showPopover?: () => void }) | null;
    if (!region || typeof region.showPopover !== 'function') return;
    try {
      if (!region.matches(':popover-open')) region.showPopover();
    } catch {
      // Outside the top layer the region still shows as a fixed element.
      region.removeAttribute('popover');
    }
  });
  return ref;
}

/**
 * Draws the page-wide toast list, newest at the bottom. While a dialog is
 * open the list lives inside it: the dialog's backdrop would cover it
 * otherwise, and everything outside the dialog is inert.
 */
export function ToastHost() {
  const top = useTopDialog();
  const region = <ToastRegion key={top ? 'dialog' : 'page'} />;
  return top ? createPortal(region, top) : region;
}

function ToastRegion() {
  const { t } = useTranslation();
  const toasts = useToasts();
  const ref = usePopoverRegion();
  return (
    <div ref={ref} className="kit-toasts" role="status" aria-live="polite" popover="manual">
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
