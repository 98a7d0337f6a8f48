// Talks to the agent through the host's page API: invokes go out with
// desktop_invoke, events come back on "pinewell:event".
const api = window.__MARROWBAY__;
const status = document.getElementById("status");
const reply = document.getElementById("reply");
const events = document.getElementById("events");

function show(element, value) {
  element.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

async function call(method, args) {
  return api.invoke("desktop_invoke", { channel: "pinewell:invoke", method, args });
}

async function refresh() {
  try {
    const info = await call("hostInfo", {});
    status.textContent = "Connected to engine " + info.version;
    status.className = "status connected";
    show(reply, info);
  } catch (text) {
    status.textContent = "Not connected: " + text;
    status.className = "status stopped";
  }
}

document.getElementById("ping").addEventListener("click", async () => {
  try {
    show(reply, await call("ping", { at: new Date().toISOString() }));
  } catch (text) {
    show(reply, "Error: " + text);
  }
});

document.getElementById("restart").addEventListener("click", async () => {
  try {
    await api.invoke("desktop_restart_service", {});
    await refresh();
  } catch (text) {
    show(reply, "Error: " + text);
  }
});

api.listen("pinewell:event", (event) => show(events, event.payload));
api.listen("pinewell-service-stopped", (event) => {
  status.textContent = event.payload.message;
  status.className = "status stopped";
});
refresh();
