// A recorded take as a 16-bit PCM WAV. MediaRecorder's WebM is written as a stream and carries
// no duration, so a file probe reads its length as unknown; the samples decoded in the page and
// written as WAV have an exact length, and are what a reference becomes on the way to the speech
// service anyway.

// The channels mixed down to one: a voice reference is mono.
export function mixToMono(channels: readonly Float32Array[]): Float32Array {
  if (channels.length === 0) return new Float32Array(0);
  if (channels.length === 1) return channels[0];
  const n = Math.min(...channels.map((c) => c.length));
  const out = new Float32Array(n);
  for (const c of channels) for (let i = 0; i < n; i++) out[i] += c[i] / channels.length;
  return out;
}

// One channel of samples (-1..1, clamped) as a RIFF/WAVE file of 16-bit PCM.
export function encodeWav(samples: Float32Array, sampleRate: number): ArrayBuffer {
  const rate = Math.max(1, Math.round(sampleRate));
  const bytes = samples.length * 2;
  const buf = new ArrayBuffer(44 + bytes);
  const v = new DataView(buf);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i));
  };
  text(0, "RIFF");
  v.setUint32(4, 36 + bytes, true);
  text(8, "WAVE");
  text(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true); // PCM
  v.setUint16(22, 1, true); // mono
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, "data");
  v.setUint32(40, bytes, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i] || 0));
    v.setInt16(44 + i * 2, s < 0 ? Math.round(s * 0x8000) : Math.round(s * 0x7fff), true);
  }
  return buf;
}

// The take decoded by the browser and written as a mono WAV.
export async function takeAsWav(take: Blob): Promise<Blob> {
  const context = new OfflineAudioContext(1, 1, 48000);
  const audio = await context.decodeAudioData(await take.arrayBuffer());
  const channels = Array.from({ length: audio.numberOfChannels }, (_, i) => audio.getChannelData(i));
  return new Blob([encodeWav(mixToMono(channels), audio.sampleRate)], { type: "audio/wav" });
}
