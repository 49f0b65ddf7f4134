// The rows of a long list that are drawn for a scroll position: the visible ones and a few either
// side, so five hundred voices cost what a screenful does.
export function listWindow(scrollTop: number, viewport: number, count: number, rowHeight: number, overscan = 6): { first: number; last: number } {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0 };
  const first = Math.min(count, Math.max(0, Math.floor(scrollTop / rowHeight) - overscan));
  const last = Math.min(count, Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewport)) / rowHeight) + overscan);
  return { first, last: Math.max(first, last) };
}

// The scroll position that brings a row fully into view, or null when it already is.
export function scrollToRow(row: number, scrollTop: number, viewport: number, rowHeight: number): number | null {
  const top = row * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewport) return top + rowHeight - viewport;
  return null;
}
