import { useRouteError } from "react-router";

// Shown instead of a view that failed to render, so the rest of the page stays usable.
export function RouteError() {
  const error = useRouteError();
  console.error("view failed:", error);
  return (
    <div role="alert" className="flex h-screen flex-col items-center justify-center gap-3 bg-surface text-slate-200">
      <h1 className="text-lg font-semibold">Something went wrong</h1>
      <p className="text-sm text-slate-400">This view could not be shown.</p>
      <button
        type="button"
        className="rounded-md bg-accent px-4 py-2 text-sm font-medium text-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent"
        onClick={() => window.location.assign("/")}
      >
        Back to the dashboard
      </button>
    </div>
  );
}
