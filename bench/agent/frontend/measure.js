// Shared by both sides of the round-trip benchmark: `call(args)` is the
// transport under test, `report(out)` hands the figures back.
async function measureRoundTrips(call, report) {
  const measure = async (args, count) => {
    for (let i = 0; i < 20; i++) await call(args);  // warm-up
    const times = [];
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const before = performance.now();
      await call(args);
      times.push(performance.now() - before);
    }
    const seconds = (performance.now() - start) / 1000;
    times.sort((a, b) => a - b);
    // The median resists a loaded machine better than the mean.
    return { count, perSecond: count / seconds, medianMs: times[count >> 1] };
  };
  const out = {};
  out.small = await measure({ n: 1, s: "hello" }, 3000);
  out.kib64 = await measure({ s: "x".repeat(65536 - 10) }, 300);
  const parallel = performance.now();
  await Promise.all(Array.from({ length: 1000 }, (_, i) => call({ i })));
  out.smallConcurrent = { count: 1000, perSecond: 1000 / ((performance.now() - parallel) / 1000) };
  await report(out);
}
