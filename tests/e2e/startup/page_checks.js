// Runs inside the startup window at document start; observes the page and the
// text menu and reports what it saw through the driver's "report" command.
(() => {
  const api = window.__MARROWBAY__;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test, ms = 3000) => {
    for (let waited = 0; waited < ms && !test(); waited += 20) await sleep(20);
    return test();
  };
  const menus = (doc) => [...doc.querySelectorAll(".marrow-text-menu")];
  const menuItems = (doc) => menus(doc).flatMap((menu) => [...menu.querySelectorAll('[role="menuitem"]')]);
  const labels = (doc) => menuItems(doc).map((item) => item.textContent);
  const rightClick = (target, x = 10, y = 10) => {
    const view = target.ownerDocument.defaultView;
    const event = new view.MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const selectText = (element) => {
    const range = element.ownerDocument.createRange();
    range.selectNodeContents(element);
    const selection = element.ownerDocument.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  };
  const clearSelection = (doc) => doc.getSelection().removeAllRanges();

  async function observePage(out) {
    const root = document.documentElement;
    out.root = {
      lang: root.lang,
      className: root.className,
      theme: root.dataset.theme,
      accent: root.dataset.accent,
      motion: root.dataset.motion ?? null,
    };
    out.accentColor = getComputedStyle(root).getPropertyValue("--vireo-accent").trim();
    out.texts = {
      eyebrow: document.querySelector(".eyebrow").textContent,
      stage: document.getElementById("startup-stage").textContent,
      detail: document.getElementById("startup-detail").textContent.trim(),
      progress: document.querySelector(".progress").getAttribute("aria-label"),
    };
    out.translate = { known: window.startupTranslate("Copy"), unknown: window.startupTranslate("Nothing here") };
    const layer = document.querySelector(".pinewell-starfield");
    const scene = document.querySelector("main.startup-scene");
    out.layer = {
      firstChild: scene.firstElementChild === layer,
      hidden: layer.hidden,
      className: layer.className,
      motion: layer.dataset.motion,
      reducedMotion: layer.dataset.reducedMotion,
      renderStatic: layer.getAttribute("data-render-static"),
      ariaHidden: layer.getAttribute("aria-hidden"),
    };
    out.planes = [...layer.querySelectorAll(".pinewell-star-plane")].map((plane) => ({
      className: plane.className,
      stars: [...plane.children].map((star) => [
        star.className,
        star.style.left,
        star.style.top,
        star.style.getPropertyValue("--star-size"),
        star.style.getPropertyValue("--star-opacity"),
        star.style.getPropertyValue("--star-color"),
        star.style.animationDuration,
        star.style.animationDelay,
      ]),
    }));
    out.meteors = [...layer.querySelectorAll(".pinewell-meteor")].map((m) => [
      m.style.top,
      m.style.animationDuration,
      m.style.animationDelay,
    ]);
    out.runningAnimations = document.getAnimations().filter((a) => a.playState === "running").length;
    const wordmark = document.querySelector("#brand img");
    await until(() => wordmark.complete);
    out.wordmark = { width: wordmark.naturalWidth, height: wordmark.naturalHeight, alt: wordmark.alt };
  }

  async function observeStatus(out) {
    const stage = document.getElementById("startup-stage");
    const detail = document.getElementById("startup-detail");
    const seen = () => [stage.textContent, detail.textContent.trim()];
    out.status = [];
    const payloads = [
      { title: "T1", detail: "D1" },
      { title: "T2", detail: 5 },
      { detail: "D3", title: null },
      "just text",
      [1, 2],
      null,
      { title: "<b>T4</b>" },
    ];
    for (const payload of payloads) {
      // A marker status after each payload shows that the payload was handled.
      await api.invoke("emit_raw", { payload: JSON.stringify(payload) });
      await api.invoke("emit_raw", { payload: JSON.stringify({ detail: `after ${out.status.length}` }) });
      await until(() => detail.textContent === `after ${out.status.length}`);
      out.status.push(stage.textContent);
    }
    out.boldElements = stage.querySelectorAll("b").length;
    await api.invoke("emit_status", { title: "Starting your assistant", detail: "Opening your workspace" });
    await until(() => stage.textContent !== "<b>T4</b>");
    out.translatedStatus = seen();
  }

  async function observeMenu(out) {
    const stage = document.getElementById("startup-stage");
    clearSelection(document);
    out.emptyClick = { prevented: rightClick(document.querySelector("main")), items: labels(document) };
    selectText(stage);
    const expectedCopy = document.getSelection().toString();
    rightClick(stage, 50, 60);
    const menu = menus(document)[0];
    out.selectionMenu = {
      items: labels(document),
      role: menu && menu.getAttribute("role"),
      label: menu && menu.getAttribute("aria-label"),
      itemRole: menuItems(document)[0]?.getAttribute("role"),
      focused: document.activeElement === menuItems(document)[0],
    };
    menuItems(document)[0].click();
    out.menuClosedOnAction = menus(document).length === 0;
    let log = [];
    await until(() => false, 200);
    log = await api.invoke("clipboard_log", {});
    out.copied = { log, expected: expectedCopy };
    const field = document.createElement("input");
    field.value = "field text";
    document.body.append(field);
    clearSelection(document);
    field.focus();
    field.setSelectionRange(0, 0);
    rightClick(field);
    out.fieldNoSelection = labels(document);
    field.setSelectionRange(0, 5);
    rightClick(field);
    out.fieldWithSelection = labels(document);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    field.remove();
  }

  async function frameWithMenu(options) {
    const frame = document.createElement("iframe");
    frame.style.cssText = "position:fixed;left:0;top:0;width:300px;height:200px;border:0;z-index:99999";
    frame.srcdoc = "<!doctype html><html><head></head><body style='margin:0'></body></html>";
    await new Promise((resolve) => {
      frame.onload = resolve;
      document.body.append(frame);
    });
    const win = frame.contentWindow;
    const module = await win.eval('import("app://localhost/text-menu.js")');
    const errors = [];
    const close = module.installTextContextMenu({ onError: (error) => errors.push(error), ...options(win) });
    return { frame, win, doc: win.document, errors, close };
  }

  async function observePaste(out) {
    let clipboardText = "<b>x</b>";
    const calls = [];
    const { frame, win, doc, errors, close } = await frameWithMenu((w) => ({
      translate: (text) => `~${text}`,
      getAPI: () => ({
        textClipboard: async (action, text) => {
          calls.push([action, text ?? null]);
          if (action === "read") return clipboardText;
          return true;
        },
      }),
    }));
    const input = (attributes) => {
      const element = doc.createElement("input");
      Object.assign(element, attributes);
      doc.body.append(element);
      return element;
    };
    const record = (element) => {
      const events = [];
      for (const type of ["beforeinput", "input"]) {
        element.addEventListener(type, (e) => events.push([e.type, e.inputType, e.data]));
      }
      return events;
    };
    const paste = async () => {
      const item = menuItems(doc).find((i) => i.textContent === "~Paste");
      if (!item) return false;
      item.click();
      await sleep(100);
      return true;
    };
    out.paste = {};

    const text = input({ value: "hello world" });
    const textEvents = record(text);
    text.focus();
    text.setSelectionRange(6, 11);
    rightClick(text);
    out.paste.rangeItems = labels(doc);
    out.paste.menuLabel = menus(doc)[0]?.getAttribute("aria-label");
    await paste();
    out.paste.range = { value: text.value, caret: [text.selectionStart, text.selectionEnd], events: textEvents };

    const email = input({ type: "email", value: "old@example.org" });
    rightClick(email);
    await paste();
    out.paste.wholeValue = email.value;

    const editor = doc.createElement("div");
    editor.setAttribute("contenteditable", "true");
    editor.innerHTML = "one <i>two</i>";
    doc.body.append(editor);
    const editorEvents = record(editor);
    const range = doc.createRange();
    range.setStart(editor.firstChild, 3);
    range.collapse(true);
    doc.getSelection().removeAllRanges();
    doc.getSelection().addRange(range);
    rightClick(editor);
    await paste();
    out.paste.editable = {
      html: editor.innerHTML,
      bold: editor.querySelectorAll("b").length,
      events: editorEvents.map((e) => e[0]),
    };
    doc.getSelection().removeAllRanges();
    rightClick(editor);
    await paste();
    out.paste.editableEnd = editor.innerHTML;

    const guarded = input({ value: "keep" });
    const guardedEvents = record(guarded);
    guarded.addEventListener("beforeinput", (e) => e.preventDefault());
    rightClick(guarded);
    await paste();
    out.paste.cancelled = { value: guarded.value, events: guardedEvents.map((e) => e[0]) };

    const password = input({ type: "password", value: "secret" });
    password.focus();
    password.setSelectionRange(0, 6);
    rightClick(password);
    out.paste.passwordItems = labels(doc);
    close();

    const disabled = input({ value: "x", disabled: true });
    out.paste.disabled = { prevented: rightClick(disabled), items: labels(doc) };
    const readonly = input({ value: "x", readOnly: true });
    rightClick(readonly);
    out.paste.readonlyItems = labels(doc);

    clipboardText = 42;
    const numeric = input({ value: "same" });
    rightClick(numeric);
    await paste();
    out.paste.nonText = numeric.value;

    // Keyboard handling on a menu with both items.
    const both = input({ value: "abc def" });
    both.focus();
    both.setSelectionRange(0, 3);
    rightClick(both);
    const items = menuItems(doc);
    const focusedIndex = () => items.indexOf(doc.activeElement);
    const key = (name) => {
      const event = new win.KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true });
      doc.activeElement.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const keys = [["start", focusedIndex(), null]];
    for (const name of ["ArrowUp", "ArrowDown", "ArrowDown", "End", "Home", "a"]) {
      const prevented = key(name);
      keys.push([name, focusedIndex(), prevented]);
    }
    let pageSawEscape = false;
    doc.addEventListener("keydown", (e) => {
      if (e.key === "Escape") pageSawEscape = true;
    });
    const escapePrevented = key("Escape");
    out.keyboard = { keys, escapePrevented, pageSawEscape, closed: menus(doc).length === 0 };

    rightClick(both);
    doc.body.dispatchEvent(new win.PointerEvent("pointerdown", { bubbles: true }));
    out.closedByOutsidePress = menus(doc).length === 0;
    rightClick(both);
    menus(doc)[0].dispatchEvent(new win.PointerEvent("pointerdown", { bubbles: true }));
    out.keptByInsidePress = menus(doc).length === 1;
    win.dispatchEvent(new win.FocusEvent("blur"));
    out.closedByBlur = menus(doc).length === 0;
    rightClick(both, 299, 199);
    const box = menus(doc)[0].getBoundingClientRect();
    out.placement = { right: box.right, bottom: box.bottom, left: box.left, top: box.top, width: win.innerWidth, height: win.innerHeight };
    close();
    close();
    out.closedByFunction = menus(doc).length === 0;

    const image = doc.createElement("img");
    const plain = doc.createElement("div");
    doc.body.append(image, plain);
    const drag = (target) => {
      const event = new win.DragEvent("dragstart", { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    out.drag = { image: drag(image), plain: drag(plain) };
    out.paste.calls = calls;
    out.paste.errors = errors.map(String);
    out.styleElements = doc.querySelectorAll("style[data-text-menu-style]").length;
    frame.remove();
  }

  async function observeFallbacks(out) {
    out.fallback = {};
    const run = async (name, api, clipboard) => {
      const { frame, win, doc, errors } = await frameWithMenu(() => ({ getAPI: () => api, translate: (t) => `~${t}` }));
      Object.defineProperty(win.navigator, "clipboard", { value: clipboard, configurable: true });
      const p = doc.createElement("p");
      p.textContent = "words";
      doc.body.append(p);
      selectText(p);
      rightClick(p);
      menuItems(doc)[0].click();
      await sleep(100);
      out.fallback[name] = errors.map((e) => (e instanceof win.Error || e instanceof Error ? `Error: ${e.message}` : String(e)));
      frame.remove();
    };
    const written = [];
    const own = { writeText: async (text) => written.push(text) };
    const refusing = { textClipboard: async () => Promise.reject("host refused") };
    await run("hostFailsOwnWorks", refusing, own);
    out.fallback.ownWritten = written.slice();
    await run("hostFailsNoOwn", refusing, {});
    await run("neither", {}, undefined);
    await run("noApiOwnWorks", undefined, own);
    out.fallback.ownWrittenAfter = written.slice();
  }

  async function observeVisibility(out) {
    const layer = document.querySelector(".pinewell-starfield");
    const state = () => [document.visibilityState, layer.dataset.motion, layer.classList.contains("stars-playing")];
    // The starfield listened first, so it has run when this listener does.
    const change = () =>
      Promise.race([
        new Promise((resolve) => document.addEventListener("visibilitychange", resolve, { once: true })),
        sleep(3000),
      ]);
    out.visibility = [state()];
    for (const op of ["hide", "show"]) {
      const changed = change();
      await api.invoke("window", { op });
      await changed;
      await sleep(0);
      out.visibility.push(state());
    }
  }

  window.addEventListener("load", async () => {
    const out = {};
    const steps = { observePage, observeStatus, observeMenu, observePaste, observeFallbacks, observeVisibility };
    const wanted = (window.__STARTUP_CHECKS__ || Object.keys(steps));
    try {
      await sleep(50);
      for (const name of wanted) await steps[name](out);
    } catch (error) {
      out.crashed = `${error} ${error && error.stack}`;
    }
    if (window.__STARTUP_CLOSE__) {
      await api.invoke("window", { op: "close" });
      return;
    }
    await api.invoke("report", out);
  });
})();
