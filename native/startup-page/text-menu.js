// The page's own text menu: Copy for selected text and, where allowed, Paste
// into editable fields, in place of the webview's context menu.

const STYLE = `
.marrow-text-menu{position:fixed;z-index:10050;min-width:140px;padding:5px;box-sizing:border-box;
border:1px solid var(--vireo-control-border,var(--vireo-border,#494952));
border-radius:var(--vireo-radius-sm,9px);background:var(--vireo-surface-gradient,#222228);
color:var(--vireo-text,#eee);box-shadow:var(--vireo-panel-shadow,0 10px 26px #0007);user-select:none}
.marrow-text-menu button{display:block;width:100%;min-height:32px;padding:7px 12px;border:0;border-radius:5px;
background:transparent;color:inherit;font:inherit;text-align:left;cursor:pointer}
.marrow-text-menu button:hover,.marrow-text-menu button:focus-visible{background:var(--vireo-selection,#45454e);outline:none}
img,svg,canvas,video,audio,iframe,embed,object{-webkit-user-drag:none;user-select:none}`;

const TEXT_INPUTS = new Set(["text", "search", "url", "tel", "email", "number", "password"]);
const MEDIA = new Set(["IMG", "SVG", "CANVAS", "VIDEO", "AUDIO", "IFRAME", "EMBED", "OBJECT"]);

function isTextControl(el) {
  return el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && TEXT_INPUTS.has(el.type));
}

async function clipboard(getAPI, translate, action, text) {
  const api = getAPI();
  const own = navigator.clipboard;
  const fallback = action === "write" ? own?.writeText : own?.readText;
  if (api && typeof api.textClipboard === "function") {
    try {
      return await api.textClipboard(action, text);
    } catch (error) {
      if (!fallback) throw error;
    }
  }
  if (!fallback) throw new Error(translate("Text clipboard is unavailable. Use your keyboard shortcut."));
  return action === "write" ? own.writeText(text) : own.readText();
}

function insertText(control, range, text) {
  if (isTextControl(control) && control.selectionStart != null) {
    const start = control.selectionStart;
    control.setRangeText(text, start, control.selectionEnd ?? start, "end");
  } else if (isTextControl(control)) {
    control.value = text;
  } else {
    const node = document.createTextNode(text);
    const at = range ?? (() => {
      const r = document.createRange();
      r.selectNodeContents(control);
      r.collapse(false);
      return r;
    })();
    at.deleteContents();
    at.insertNode(node);
    const caret = document.createRange();
    caret.setStartAfter(node);
    const selection = getSelection();
    selection?.removeAllRanges();
    selection?.addRange(caret);
  }
}

export function installTextContextMenu({
  getAPI = () => window.pinewell,
  onError = () => {},
  allowPaste = true,
  translate = (text) => text,
} = {}) {
  if (!document.querySelector("style[data-text-menu-style]")) {
    const style = document.createElement("style");
    style.setAttribute("data-text-menu-style", "");
    style.textContent = STYLE;
    document.head.appendChild(style);
  }

  let menu = null;
  let cleanup = () => {};
  const close = () => {
    if (!menu) return;
    menu.remove();
    menu = null;
    cleanup();
    cleanup = () => {};
  };

  const run = (action) => Promise.resolve().then(action).catch(onError);

  document.addEventListener(
    "contextmenu",
    (event) => {
      event.preventDefault();
      close();
      const control = event.target instanceof Element
        ? event.target.closest("textarea, input, [contenteditable='true']")
        : null;
      const editable = Boolean(
        allowPaste && control && !control.disabled && !control.readOnly &&
          (isTextControl(control) || control.isContentEditable),
      );
      let selected = "";
      if (control instanceof HTMLInputElement && control.type === "password") selected = "";
      else if (control && isTextControl(control) && control.selectionStart != null) {
        selected = control.value.slice(control.selectionStart, control.selectionEnd ?? control.selectionStart);
      } else selected = String(getSelection() ?? "");
      let range = null;
      const selection = getSelection();
      if (control && !isTextControl(control) && selection?.rangeCount) {
        const current = selection.getRangeAt(0);
        if (control.contains(current.commonAncestorContainer)) range = current.cloneRange();
      }
      if (!selected && !editable) return;

      menu = document.createElement("div");
      menu.className = "marrow-text-menu";
      menu.setAttribute("role", "menu");
      menu.setAttribute("aria-label", translate("Text actions"));
      const addItem = (label, action) => {
        const item = document.createElement("button");
        item.type = "button";
        item.setAttribute("role", "menuitem");
        item.textContent = translate(label);
        item.addEventListener("mousedown", (e) => e.preventDefault());
        item.addEventListener("click", () => {
          close();
          run(action);
        });
        menu.appendChild(item);
      };
      if (selected) addItem("Copy", () => clipboard(getAPI, translate, "write", selected));
      if (editable) {
        addItem("Paste", async () => {
          const text = await clipboard(getAPI, translate, "read");
          if (!control.isConnected || control.disabled || control.readOnly || typeof text !== "string") return;
          control.focus();
          const before = new InputEvent("beforeinput", {
            bubbles: true, cancelable: true, inputType: "insertFromPaste", data: text,
          });
          if (!control.dispatchEvent(before)) return;
          insertText(control, range, text);
          control.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste", data: text }));
        });
      }
      document.body.appendChild(menu);
      let x = event.clientX;
      let y = event.clientY;
      if (!Number.isFinite(x) || !Number.isFinite(y)) {
        const box = (event.target instanceof Element ? event.target : document.body).getBoundingClientRect();
        x = box.left;
        y = box.top;
      }
      const { width, height } = menu.getBoundingClientRect();
      menu.style.left = `${Math.max(4, Math.min(x, innerWidth - width - 4))}px`;
      menu.style.top = `${Math.max(4, Math.min(y, innerHeight - height - 4))}px`;
      menu.firstElementChild?.focus({ preventScroll: true });

      const items = () => [...menu.querySelectorAll("button")];
      menu.addEventListener("keydown", (e) => {
        const list = items();
        const at = list.indexOf(document.activeElement);
        const moves = {
          ArrowDown: (at + 1) % list.length,
          ArrowUp: (at - 1 + list.length) % list.length,
          Home: 0,
          End: list.length - 1,
        };
        if (!(e.key in moves)) return;
        e.preventDefault();
        list[moves[e.key]].focus();
      });
      const onPointer = (e) => {
        if (menu && !menu.contains(e.target)) close();
      };
      const onKey = (e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopImmediatePropagation();
        close();
      };
      document.addEventListener("pointerdown", onPointer, true);
      document.addEventListener("keydown", onKey, true);
      window.addEventListener("blur", close);
      cleanup = () => {
        document.removeEventListener("pointerdown", onPointer, true);
        document.removeEventListener("keydown", onKey, true);
        window.removeEventListener("blur", close);
      };
    },
    true,
  );

  document.addEventListener(
    "dragstart",
    (event) => {
      if (event.target instanceof Element && MEDIA.has(event.target.tagName.toUpperCase())) event.preventDefault();
    },
    true,
  );

  return close;
}
