// Audio of the storyline editor: media routes of clips, the duration the browser reads, and the
// peaks of a recording for its waveform, decoded once per route and shared by every clip on it.

export function clipMediaUrl(clip: { audioId: string | null; generatedId: string | null }): string | null {
  if (clip.audioId) return `/audio/${encodeURIComponent(clip.audioId)}`;
  if (clip.generatedId) return `/generated/${encodeURIComponent(clip.generatedId)}`;
  return null;
}

// The duration of a media route as the browser reads it from its metadata; null when it cannot.
export function readDuration(url: string, timeoutMs = 15000): Promise<number | null> {
  return new Promise((resolve) => {
    const audio = new Audio();
    audio.preload = "metadata";
    const done = (v: number | null) => {
      clearTimeout(timer);
      audio.removeAttribute("src");
      audio.load();
      resolve(v);
    };
    const timer = setTimeout(() => done(null), timeoutMs);
    audio.onloadedmetadata = () => done(Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : null);
    audio.onerror = () => done(null);
    audio.src = url;
  });
}

// Peaks at this many buckets per second of media: enough for 180 px/s without decoding again.
export const PEAKS_PER_SECOND = 200;

export interface Peaks {
  values: Float32Array;
  perSecond: number;
}

const peakCache = new Map<string, Promise<Peaks | null>>();
let decoder: BaseAudioContext | null = null;

function peaksOf(buffer: AudioBuffer): Peaks {
  const per = Math.max(1, Math.floor(buffer.sampleRate / PEAKS_PER_SECOND));
  const n = Math.ceil(buffer.length / per);
  const values = new Float32Array(n);
  for (let ch = 0; ch < buffer.numberOfChannels; ch++) {
    const data = buffer.getChannelData(ch);
    for (let i = 0; i < n; i++) {
      let max = values[i];
      const end = Math.min(data.length, (i + 1) * per);
      for (let j = i * per; j < end; j++) {
        const v = data[j] < 0 ? -data[j] : data[j];
        if (v > max) max = v;
      }
      values[i] = max;
    }
  }
  return { values, perSecond: buffer.sampleRate / per };
}

export function loadPeaks(url: string): Promise<Peaks | null> {
  let p = peakCache.get(url);
  if (!p) {
    p = fetch(url, { credentials: "same-origin" })
      .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((bytes) => {
        decoder ??= new OfflineAudioContext(1, 1, 44100);
        return decoder.decodeAudioData(bytes);
      })
      .then(peaksOf)
      .catch((e) => {
        console.error("waveform:", url, e);
        return null;
      });
    peakCache.set(url, p);
  }
  return p;
}

// Draws the first `seconds` of the peaks into a canvas, one bar per device pixel column.
export function drawPeaks(canvas: HTMLCanvasElement, peaks: Peaks, seconds: number, color: string) {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = color;
  const buckets = Math.min(peaks.values.length, Math.round(seconds * peaks.perSecond));
  if (buckets <= 0) return;
  const perPx = buckets / w;
  const mid = h / 2;
  for (let x = 0; x < w; x++) {
    const from = Math.floor(x * perPx);
    const to = Math.max(from + 1, Math.floor((x + 1) * perPx));
    let max = 0;
    for (let i = from; i < to && i < buckets; i++) if (peaks.values[i] > max) max = peaks.values[i];
    const bar = Math.max(1, max * h);
    ctx.fillRect(x, mid - bar / 2, 1, bar);
  }
}
