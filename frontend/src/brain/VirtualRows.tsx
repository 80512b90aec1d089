// Long lists of the knowledge view: only the rows in sight (and a few around
// them) are in the page.
import { useEffect, useRef, type HTMLAttributes, type ReactNode } from 'react';
import { observeElementRect, useVirtualizer } from '@tanstack/react-virtual';

export const ROW_ESTIMATE = 56;
export const DOCUMENT_ROW_ESTIMATE = 60;
const OVERSCAN = 8;
const UNLAID_HEIGHT = 800;

export interface VirtualRowsProps<T> extends Omit<HTMLAttributes<HTMLDivElement>, 'children'> {
  items: readonly T[];
  rowKey: (item: T) => string;
  renderRow: (item: T, index: number) => ReactNode;
  estimate?: number;
  /** Rows of varying height are measured once drawn. */
  measured?: boolean;
  /** Kept in sight, for keyboard selection. */
  activeIndex?: number;
}

export function VirtualRows<T>({ items, rowKey, renderRow, estimate = ROW_ESTIMATE, measured = false, activeIndex, className, ...rest }: VirtualRowsProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimate,
    overscan: OVERSCAN,
    getItemKey: (i) => rowKey(items[i]),
    // Before the first measurement, and in a box that is not laid out, assume a screenful.
    initialRect: { width: 0, height: UNLAID_HEIGHT },
    observeElementRect: (instance, report) =>
      observeElementRect(instance, (rect) => report(rect.height > 0 ? rect : { width: rect.width, height: UNLAID_HEIGHT })),
  });
  useEffect(() => {
    if (activeIndex !== undefined && activeIndex >= 0 && activeIndex < items.length) virtualizer.scrollToIndex(activeIndex, { align: 'auto' });
  }, [activeIndex]);
  return (
    <div ref={scroller} className={className} {...rest}>
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative', width: '100%' }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={measured ? virtualizer.measureElement : undefined}
            style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${row.start}px)` }}
          >
            {renderRow(items[row.index], row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
