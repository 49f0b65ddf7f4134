import { Button } from "./ui/button";
import { pageNumbers } from "../lib/pager";

// Client-side pager; hidden when everything fits on one page.
export function Pager({ page, pages, onPage }: { page: number; pages: number; onPage: (p: number) => void }) {
  if (pages <= 1) return null;
  return (
    <nav aria-label="Pages" className="mt-4 flex items-center justify-center gap-1">
      <Button variant="ghost" size="sm" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        Previous
      </Button>
      {pageNumbers(page, pages).map((p, i) =>
        p === "..." ? (
          <span key={`gap${i}`} className="px-2 text-slate-500" aria-hidden>
            ...
          </span>
        ) : (
          <Button
            key={p}
            size="sm"
            variant={p === page ? "outline" : "ghost"}
            aria-current={p === page ? "page" : undefined}
            aria-label={`Page ${p}`}
            onClick={() => onPage(p)}
          >
            {p}
          </Button>
        ),
      )}
      <Button variant="ghost" size="sm" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        Next
      </Button>
    </nav>
  );
}
