import type { MouseEvent } from 'react';
import { AskPanel } from '../ask/AskPanel';

export interface AskOverlayProps {
  open: boolean;
  onClose: () => void;
  /** Opens a recording the panel refers to. */
  onOpen: (id: string, seek?: number | null) => void;
}

/**
 * The ask panel's modal layer: a dimmed backdrop and the panel on the right.
 * A press outside the panel closes it; Escape is the frame's shortcut.
 */
export function AskOverlay({ open, onClose, onOpen }: AskOverlayProps) {
  if (!open) return null;
  const onBackdrop = (e: MouseEvent) => {
    if (e.target === e.currentTarget) onClose();
  };
  return (
    <div className="ask-overlay" onMouseDown={onBackdrop}>
      <section className="ask-overlay-panel pop-in" role="dialog" aria-modal="true">
        <AskPanel onOpen={(id, seek) => onOpen(id, seek)} onClose={onClose} />
      </section>
    </div>
  );
}
