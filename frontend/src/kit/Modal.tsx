import { useEffect, useId, useRef, useSyncExternalStore, type ReactNode, type RefObject } from 'react';
import { cx } from './layout';

// The kit's open dialogs in the order they opened: the last one is on top
// of the browser's top layer and makes the rest of the page inert.
let openDialogs: readonly HTMLDialogElement[] = [];
const openListeners = new Set<() => void>();

function setOpenDialogs(next: readonly HTMLDialogElement[]) {
  openDialogs = next;
  for (const listener of openListeners) listener();
}

function forgetDialog(dialog: HTMLDialogElement) {
  if (openDialogs.includes(dialog)) setOpenDialogs(openDialogs.filter((d) => d !== dialog));
}

/** The open dialog opened last, or null. */
export function useTopDialog(): HTMLDialogElement | null {
  return useSyncExternalStore(
    (listener) => {
      openListeners.add(listener);
      return () => openListeners.delete(listener);
    },
    () => openDialogs.at(-1) ?? null,
  );
}

/**
 * Keeps a dialog element's modal state in step with `open`. `onClose` runs
 * whenever the element closes, by Escape as well as by `open` turning false.
 */
export function useModalDialog(open: boolean, onClose?: () => void): RefObject<HTMLDialogElement | null> {
  const ref = useRef<HTMLDialogElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
      setOpenDialogs([...openDialogs.filter((d) => d !== dialog), dialog]);
    } else if (!open && dialog.open) {
      dialog.close();
      forgetDialog(dialog);
    }
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    // A close that lands after the element was opened again belongs to the old request.
    const handle = () => {
      if (dialog.open) return;
      forgetDialog(dialog);
      closeRef.current?.();
    };
    dialog.addEventListener('close', handle);
    return () => {
      dialog.removeEventListener('close', handle);
      forgetDialog(dialog);
    };
  }, []);

  return ref;
}

export type ModalProps = {
  open: boolean;
  onClose?: () => void;
  title?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  className?: string;
};

export function Modal({ open, onClose, title, children, footer, wide = false, className }: ModalProps) {
  const ref = useModalDialog(open, onClose);
  const titleId = useId();
  return (
    <dialog
      ref={ref}
      className={cx('kit-modal', wide && 'kit-modal-wide', className)}
      aria-labelledby={title != null ? titleId : undefined}
    >
      {open && (
        <>
          {title != null && (
            <h2 id={titleId} className="kit-modal-title">
              {title}
            </h2>
          )}
          <div className="kit-modal-body">{children}</div>
          {footer != null && <div className="kit-modal-footer">{footer}</div>}
        </>
      )}
    </dialog>
  );
}
