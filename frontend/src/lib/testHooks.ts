// Browser tests now and then need state that the page does not show, such as which clips are
// sounding. Only a front-end built with `vite build --mode e2e` (the one the C++ test flavour
// embeds, see cmake/frontend.cmake) puts such hooks on window. Every other build carries none:
// `testHooksEnabled` is a constant there, so code behind `if (!testHooksEnabled) return` is
// dropped from the bundle together with the hook's name.
export const testHooksEnabled = import.meta.env.MODE === "e2e";

// Puts `hook` on window under `name` and returns the function that takes it off again. Call it
// behind a `testHooksEnabled` check so that the product bundle does not even hold the name.
export function exposeTestHook(name: string, hook: object): () => void {
  if (!testHooksEnabled) return () => {};
  const w = window as unknown as Record<string, unknown>;
  w[name] = hook;
  return () => {
    if (w[name] === hook) delete w[name];
  };
}
