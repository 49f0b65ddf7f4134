import { describe, expect, it } from "vitest";
import { encodeWav, mixToMono } from "./wav";

describe("take as WAV", () => {
  it("writes a mono 16-bit PCM header whose sizes match the samples", () => {
    const buf = encodeWav(new Float32Array(480), 48000);
    const v = new DataView(buf);
    const text = (at: number, n: number) => String.fromCharCode(...new Uint8Array(buf, at, n));
    expect([text(0, 4), text(8, 4), text(12, 4), text(36, 4)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(buf.byteLength).toBe(44 + 960);
    expect(v.getUint32(4, true)).toBe(buf.byteLength - 8);
    expect(v.getUint32(40, true)).toBe(960);
    // format 1 (PCM), one channel, the rate, bytes per second, block align, bits
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toEqual([1, 1, 48000, 96000, 2, 16]);
  });

  it("scales samples to 16 bits and clamps what lies beyond full scale", () => {
    const v = new DataView(encodeWav(Float32Array.from([0, 1, -1, 0.5, 2, -3, Number.NaN]), 8000));
    const at = (i: number) => v.getInt16(44 + 2 * i, true);
    expect([0, 1, 2, 3, 4, 5, 6].map(at)).toEqual([0, 32767, -32768, 16384, 32767, -32768, 0]);
  });

  it("mixes channels down to their mean, as long as the shortest", () => {
    expect(Array.from(mixToMono([Float32Array.from([1, 0.5, 0.25]), Float32Array.from([0, 0.5])]))).toEqual([0.5, 0.5]);
    const one = Float32Array.from([0.1]);
    expect(mixToMono([one])).toBe(one);
    expect(mixToMono([])).toHaveLength(0);
  });
});
