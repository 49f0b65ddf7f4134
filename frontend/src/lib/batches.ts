// Starting many bridge calls in one event handler costs the page a long frame: each request
// takes a fraction of a millisecond to set up, so sixty of them stall the drop of a clip. The
// calls are started a few at a time with the page getting a turn in between; they still all run
// together, and the browser queues them on its few connections anyway.

export type Yield = () => Promise<void>;

// A macrotask turn: a MessageChannel message, which unlike setTimeout is never clamped to 4 ms.
export const nextTurn: Yield = () =>
  new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });

// A call that throws before it returns a promise counts as rejected, like one that rejects.
function startNow<T>(call: () => Promise<T>): Promise<T> {
  try {
    return call();
  } catch (e) {
    return Promise.reject(e);
  }
}

// Starts every call, `size` per turn, and settles when all have settled (results in call order).
export async function settleInBatches<T>(calls: (() => Promise<T>)[], size = 8, turn: Yield = nextTurn): Promise<PromiseSettledResult<T>[]> {
  const started: Promise<T>[] = [];
  for (let i = 0; i < calls.length; i += size) {
    if (i > 0) await turn();
    for (const call of calls.slice(i, i + size)) started.push(startNow(call));
  }
  return Promise.allSettled(started);
}
