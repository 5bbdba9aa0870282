// Promise helpers for tests whose answers arrive out of order.

/** A promise with its settle functions. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** Lets every settled promise run its handlers. */
export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
