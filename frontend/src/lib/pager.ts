export type PageItem = number | "...";

// The page numbers a pager shows around the current page: always the first and the last, the
// neighbours of the current page, and an ellipsis wherever pages are skipped.
export function pageNumbers(current: number, last: number): PageItem[] {
  const out: PageItem[] = [1];
  if (current > 3) out.push("...");
  for (let p = Math.max(2, current - 1); p <= Math.min(last - 1, current + 1); p++) out.push(p);
  if (current + 1 < last - 1) out.push("...");
  if (last > 1) out.push(last);
  return out;
}

export function pageCount(items: number, perPage: number): number {
  return Math.max(1, Math.ceil(items / perPage));
}

export function pageSlice<T>(items: T[], page: number, perPage: number): T[] {
  return items.slice((page - 1) * perPage, page * perPage);
}
