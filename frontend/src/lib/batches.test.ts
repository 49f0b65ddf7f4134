import { describe, expect, it } from "vitest";
import { nextTurn, settleInBatches } from "./batches";

describe("settleInBatches", () => {
  it("starts every call in order, a batch per turn, and keeps each outcome in call order", async () => {
    const log: string[] = [];
    const turn = async () => {
      log.push("turn");
    };
    const calls = [0, 1, 2, 3, 4, 5, 6].map((n) => () => {
      log.push(`call ${n}`);
      return n === 4 ? Promise.reject(new Error("four")) : Promise.resolve(n * 10);
    });
    const results = await settleInBatches(calls, 3, turn);
    expect(log).toEqual(["call 0", "call 1", "call 2", "turn", "call 3", "call 4", "call 5", "turn", "call 6"]);
    expect(results.map((r) => (r.status === "fulfilled" ? r.value : (r.reason as Error).message))).toEqual([0, 10, 20, 30, "four", 50, 60]);
  });

  it("does not wait for one batch to finish before starting the next", async () => {
    let release!: () => void;
    const held = new Promise<number>((r) => (release = () => r(1)));
    let secondStarted = false;
    const done = settleInBatches([() => held, async () => ((secondStarted = true), 2)], 1, nextTurn);
    await new Promise((r) => setTimeout(r, 20));
    expect(secondStarted).toBe(true);
    release();
    expect((await done).map((r) => r.status)).toEqual(["fulfilled", "fulfilled"]);
  });

  it("counts a call that throws at once as rejected, and settles at once with no calls", async () => {
    const results = await settleInBatches([() => { throw new Error("bad arguments"); }]);
    expect(results[0]).toMatchObject({ status: "rejected" });
    expect(await settleInBatches([])).toEqual([]);
  });
});
