// The framework invoke benchmark's cases, run by both of its programs:
// `call(args)` is the transport under test (the framework's invoke("echo"),
// or the bare window's script message handler with a reply), `report(out)`
// hands the figures back, `mark(name)` lets the native side note its CPU
// time around each case (the framework driver notes nothing).
async function measureRoundTrips(call, report, mark) {
  for (let i = 0; i < 5; i++) await call({ n: 1, s: "hello" });  // warm-up
  const oneAtATime = async (name, args, count) => {
    await mark(name + ":start");
    const times = [];
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const before = performance.now();
      await call(args);
      times.push(performance.now() - before);
    }
    const seconds = (performance.now() - start) / 1000;
    await mark(name + ":end");
    times.sort((a, b) => a - b);
    // The median resists a loaded machine better than the mean.
    return { count, perSecond: count / seconds, medianMs: times[count >> 1] };
  };
  const out = {};
  out.small = await oneAtATime("small", { n: 1, s: "hello" }, 5000);
  out.mib = await oneAtATime("mib", { s: "x".repeat(1024 * 1024 - 10) }, 100);
  // About 1 MiB of UTF-8 in characters of 2, 3 and 4 bytes.
  out.mibUnicode = await oneAtATime("mibUnicode", { s: "\u00e9\u20ac\u{1F600}".repeat(116508) }, 100);
  await mark("smallConcurrent:start");
  const parallel = performance.now();
  await Promise.all(Array.from({ length: 2000 }, (_, i) => call({ i })));
  out.smallConcurrent = { count: 2000, perSecond: 2000 / ((performance.now() - parallel) / 1000) };
  await mark("smallConcurrent:end");
  await report(out);
}
