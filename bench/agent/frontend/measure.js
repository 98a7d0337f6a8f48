// Shared by both sides of the round-trip benchmark: `call(args)` is the
// transport under test, `mark(name)` asks the native side to note its UI
// process's CPU time and context switches, `report(out)` hands the figures back.
async function measureRoundTrips(transport, report, mark) {
  const small = { n: 1, s: "hello" };
  // The host refuses calls beyond its 256 pending ones; a page that wants
  // every answer tries such a call again once the loop has turned.
  let refused = 0;
  const call = (args) => transport(args).catch((error) => {
    if (error !== "Too many pending app requests.") throw error;
    refused++;
    return new Promise((resolve) => setTimeout(resolve, 0)).then(() => call(args));
  });
  const warmUp = async () => {
    for (let i = 0; i < 50; i++) await call(small);
  };
  // Each case runs between two marks, so the native side can tell what it cost.
  const timed = async (name, count, body) => {
    await mark(name + ":start");
    refused = 0;
    const start = performance.now();
    const extra = await body();
    const seconds = (performance.now() - start) / 1000;
    await mark(name + ":end");
    return { count, perSecond: count / seconds, refused, ...extra };
  };
  const oneAtATime = async (args, count) => {
    const times = [];
    for (let i = 0; i < count; i++) {
      const before = performance.now();
      await call(args);
      times.push(performance.now() - before);
    }
    times.sort((a, b) => a - b);
    // The median resists a loaded machine better than the mean.
    return { medianMs: times[count >> 1] };
  };
  // `batches` rounds of `size` calls made at once, each round awaited whole.
  const inFlight = async (size, batches) => {
    for (let b = 0; b < batches; b++) await Promise.all(Array.from({ length: size }, (_, i) => call({ i })));
    return {};
  };
  // `window` calls always in flight: each answer starts the next call.
  const sustained = (window, total) => new Promise((resolve, reject) => {
    let started = 0;
    let done = 0;
    const next = () => {
      if (started === total) {
        if (done === total) resolve({});
        return;
      }
      started++;
      call({ i: started }).then(() => { done++; next(); }, reject);
    };
    for (let i = 0; i < window; i++) next();
  });
  await warmUp();
  const out = {};
  out.oneAtATime = await timed("oneAtATime", 5000, () => oneAtATime(small, 5000));
  out.inFlight1000 = await timed("inFlight1000", 10000, () => inFlight(1000, 10));
  out.sustained200 = await timed("sustained200", 20000, () => sustained(200, 20000));
  out.kib64 = await timed("kib64", 300, () => oneAtATime({ s: "x".repeat(65536 - 10) }, 300));
  await report(out);
}
