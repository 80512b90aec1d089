// The library's multi-selection: ids in the order they were added.

export type SelectMode = 'toggle' | 'range';

export function nextSelection(selection: readonly string[], order: readonly string[], id: string, mode: SelectMode): string[] {
  if (mode === 'toggle') {
    return selection.includes(id) ? selection.filter((s) => s !== id) : [...selection, id];
  }
  const anchor = selection.length > 0 ? selection[selection.length - 1] : id;
  const a = order.indexOf(anchor);
  const b = order.indexOf(id);
  if (b < 0) return [...selection];
  // An anchor no longer listed counts from the top.
  const from = Math.max(0, Math.min(a, b));
  const to = Math.max(a, b);
  const out = [...selection];
  for (const each of order.slice(from, to + 1)) if (!out.includes(each)) out.push(each);
  return out;
}
