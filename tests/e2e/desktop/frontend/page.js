// The test's hands inside a page: reports that the page is ready, with the
// boot globals it saw, and runs code that the test (playing the agent) sends
// in a "pinewell:event" of the form {"do": "js", "tag": ..., "code": ...}.
// The outcome goes back as a desktop_invoke call "js-result".
const api = window.__MARROWBAY__;
const label = window.__PINEWELL_WINDOW__;
const channel = label === "main" ? "pinewell:invoke" : "pinewell:pet";
const call = (method, args) => api.invoke("desktop_invoke", { channel, method, args });
// A refused report is kept, and told with the next report that gets through:
// a page whose calls are turned away says so rather than going quiet.
const refused = [];
const tellRefused = () => {
  if (!refused.length) return;
  const calls = refused.splice(0);
  call("refused-calls", { calls }).catch((error) => refused.unshift(...calls, { method: "refused-calls", error: String(error) }));
};
const report = (method, args) => call(method, args).then(tellRefused, (error) => {
  refused.push({ method, error: String(error) });
});
// The host turns calls away while too many wait for the agent, as a flood of
// reports can make them: what the test waits for is sent again once there may
// be room, so that only a page whose calls never get through goes quiet.
const TOO_MANY_PENDING = "Too many pending app requests.";
const ROOM_CHECK_MS = 100;
const reportSurely = (method, args, again = false) => call(method, args).then(tellRefused, (error) => {
  if (!again) refused.push({ method, error: String(error) });
  if (String(error) === TOO_MANY_PENDING) setTimeout(() => reportSurely(method, args, true), ROOM_CHECK_MS);
});

async function run(payload) {
  try {
    const value = await (new Function("api", "call", `return (async () => { ${payload.code} })();`))(api, call);
    reportSurely("js-result", { tag: payload.tag, ok: true, value: value === undefined ? null : value });
  } catch (error) {
    reportSurely("js-result", { tag: payload.tag, ok: false, error: typeof error === "string" ? error : String(error) });
  }
}

// Events on "doc/tick" are only counted, in the order this document ran them.
window.ticks = [];
api.listen("doc/tick", (event) => window.ticks.push(event.payload.n));

const names = ["pinewell:event", "pinewell-native", "pinewell-service-stopped"];
Promise.all(names.map((name) => api.listen(name, (event) => {
  const payload = event.payload;
  if (name === "pinewell:event" && payload && payload.do === "js") return run(payload);
  report("saw-event", { event: name, payload });
}))).then(() => reportSurely("page-ready", {
  href: location.href,
  platform: window.__PINEWELL_PLATFORM__,
  window: label,
  appearance: window.__PINEWELL_BOOT_APPEARANCE__,
}), (error) => {
  refused.push({ method: "listen", error: String(error) });
  tellRefused();
});

// Code a test leaves for every new document of this window, as it loads.
const atLoad = localStorage.getItem("at-load/" + label);
if (atLoad) setTimeout(() => (new Function("api", "call", atLoad))(api, call), 0);
