// Counts long texts away from the page's main thread, so that typing never waits for it.
import { textStats } from "./speechText";

self.onmessage = (e: MessageEvent<{ id: number; text: string; chunkChars: number; speed: number }>) => {
  const { id, text, chunkChars, speed } = e.data;
  self.postMessage({ id, stats: textStats(text, chunkChars, speed) });
};
