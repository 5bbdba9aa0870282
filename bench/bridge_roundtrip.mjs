// Round trips through the bridge of the real kelto (under Xvfb when there is
// no display), measured in its own page against empty promise round trips in
// the same page:
//   - a quick command (`today`, answered on the GUI thread),
//   - 100 pool commands at once (each runs on the worker pool and comes back
//     to the GUI thread by a queued call),
// against `await Promise.resolve()` (a microtask) and a resolved-later promise
// (`setTimeout(0)`, one turn of the page's event loop).
//   node bench/bridge_roundtrip.mjs
import { startApp } from '../tests/e2e/harness.mjs';

const app = await startApp('bench');
try {
  const r = await app.main.evaluate(async () => {
    const k = await window.__e2e;
    let next = 1;
    const pending = new Map();
    k.reply.connect((id, ok, payload) => {
      const p = pending.get(id);
      if (p) {
        pending.delete(id);
        p({ ok, payload });
      }
    });
    const invoke = (name, args = '{}') =>
      new Promise((resolve) => {
        const id = next++;
        pending.set(id, resolve);
        k.invoke(id, name, args);
      });
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const timeEach = async (n, f) => {
      const xs = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        await f();
        xs.push(performance.now() - t);
      }
      return { median: median(xs), mean: xs.reduce((a, b) => a + b, 0) / n };
    };
    // Warm up both paths.
    for (let i = 0; i < 200; i++) await invoke('today');
    for (let i = 0; i < 2000; i++) await Promise.resolve();

    // Many back to back, timed as a whole: performance.now() is too coarse
    // for one microtask.
    const loop = async (n, f) => {
      const t = performance.now();
      for (let i = 0; i < n; i++) await f();
      return (performance.now() - t) / n;
    };
    const micro = await loop(200000, () => Promise.resolve());
    const macro = await timeEach(300, () => new Promise((res) => setTimeout(res, 0)));
    const quick = await timeEach(1000, () => invoke('today'));
    const quickLoop = await loop(1000, () => invoke('today'));
    const pool100 = await timeEach(30, () => Promise.all(Array.from({ length: 100 }, () => invoke('waiting'))));
    const pool1 = await timeEach(300, () => invoke('waiting'));
    return { micro, macro, quick, quickLoop, pool100, pool1 };
  });
  const us = (ms) => `${(ms * 1000).toFixed(1)} µs`;
  console.log('bridge round trips in the page of the main window');
  console.log(`  empty promise, microtask (baseline)     ${us(r.micro)}`);
  console.log(`  empty promise, setTimeout 0 (baseline)  median ${us(r.macro.median)}`);
  console.log(`  quick command today                     median ${us(r.quick.median)}, mean of 1000 in a row ${us(r.quickLoop)}`);
  console.log(`  one pool command                        median ${us(r.pool1.median)}`);
  console.log(`  100 pool commands at once               median ${us(r.pool100.median)} (${us(r.pool100.median / 100)} each)`);
  console.log('ratios');
  console.log(`  quick / setTimeout-0 promise            ${(r.quick.median / r.macro.median).toFixed(2)}x`);
  console.log(`  quick / microtask promise               ${(r.quickLoop / r.micro).toFixed(0)}x`);
  console.log(`  100 pool at once / one quick            ${(r.pool100.median / r.quick.median).toFixed(1)}x`);
} finally {
  await app.stop();
}
