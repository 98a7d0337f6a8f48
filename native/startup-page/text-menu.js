// The page's own text menu in place of the webview's: Copy and, where allowed,
// Paste. Pasted text always goes in as text, never as markup.

const MENU_CLASS = "marrow-text-menu";
const EDGE = 4;
const TEXT_INPUT_TYPES = new Set(["text", "search", "url", "tel", "email", "number", "password"]);
const MEDIA_SELECTOR = "img, svg, canvas, video, audio, iframe, frame, embed, object";
const UNAVAILABLE = "Text clipboard is unavailable. Use your keyboard shortcut.";

const STYLE = `
.${MENU_CLASS} {
  position: fixed;
  z-index: 10050;
  min-width: 140px;
  padding: 5px;
  box-sizing: border-box;
  border: 1px solid var(--vireo-control-border, var(--vireo-border, #494952));
  border-radius: var(--vireo-radius-sm, 9px);
  background: var(--vireo-surface-gradient, #222228);
  color: var(--vireo-text, #eee);
  box-shadow: var(--vireo-panel-shadow, 0 10px 26px #0007);
  user-select: none;
  -webkit-user-select: none;
}
.${MENU_CLASS} > button {
  display: block;
  width: 100%;
  min-height: 32px;
  padding: 7px 12px;
  border: 0;
  border-radius: 5px;
  background: transparent;
  color: inherit;
  font: inherit;
  text-align: left;
  cursor: pointer;
}
.${MENU_CLASS} > button:hover,
.${MENU_CLASS} > button:focus-visible {
  background: var(--vireo-selection, #45454e);
  outline: none;
}
img, svg, canvas, video, audio, iframe, frame, embed, object {
  -webkit-user-drag: none;
  user-select: none;
  -webkit-user-select: none;
}
`;

function isTextControl(element) {
  if (element instanceof HTMLTextAreaElement) return true;
  return element instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(element.type);
}

// Inputs such as "email" or "number" have no selection range to read.
function hasRange(control) {
  try {
    return typeof control.selectionStart === "number";
  } catch {
    return false;
  }
}

function controlOf(target) {
  const element = target instanceof Element ? target : target && target.parentElement;
  return element ? element.closest('textarea, input, [contenteditable="true"]') : null;
}

function selectedText(control, rangeControl) {
  if (control instanceof HTMLInputElement && control.type === "password") return "";
  if (rangeControl) return control.value.slice(control.selectionStart, control.selectionEnd);
  const selection = document.getSelection();
  return selection ? selection.toString() : "";
}

function isUnusable(control) {
  return !control.isConnected || control.disabled === true || control.readOnly === true;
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
    document.head.append(style);
  }

  let open = null; // { menu, teardown }

  function closeMenu() {
    if (!open) return;
    const { menu, teardown } = open;
    open = null;
    teardown();
    menu.remove();
  }

  async function clipboard(action, text) {
    const api = getAPI();
    const own = navigator.clipboard;
    const fallback = action === "write" ? own && own.writeText : own && own.readText;
    if (api && typeof api.textClipboard === "function") {
      try {
        return await api.textClipboard(action, text);
      } catch (error) {
        if (typeof fallback !== "function") throw error;
      }
    }
    if (typeof fallback === "function") {
      return action === "write" ? own.writeText(text) : own.readText();
    }
    throw new Error(translate(UNAVAILABLE));
  }

  async function paste(control, savedRange) {
    const text = await clipboard("read");
    if (isUnusable(control) || typeof text !== "string") return;
    control.focus({ preventScroll: true });
    const before = new InputEvent("beforeinput", {
      inputType: "insertFromPaste",
      data: text,
      bubbles: true,
      cancelable: true,
    });
    if (!control.dispatchEvent(before)) return;
    if (isTextControl(control) && hasRange(control)) {
      control.setRangeText(text, control.selectionStart, control.selectionEnd, "end");
    } else if (isTextControl(control)) {
      control.value = text;
    } else {
      const range = savedRange || document.createRange();
      if (!savedRange) {
        range.selectNodeContents(control);
        range.collapse(false);
      }
      range.deleteContents();
      const node = document.createTextNode(text);
      range.insertNode(node);
      const selection = document.getSelection();
      if (selection) {
        const caret = document.createRange();
        caret.setStartAfter(node);
        caret.collapse(true);
        selection.removeAllRanges();
        selection.addRange(caret);
      }
    }
    control.dispatchEvent(new InputEvent("input", { inputType: "insertFromPaste", data: text, bubbles: true }));
  }

  function place(menu, event) {
    let x = event.clientX;
    let y = event.clientY;
    if (!Number.isFinite(x) || !Number.isFinite(y)) {
      const target = event.target instanceof Element ? event.target : document.body;
      const box = target.getBoundingClientRect();
      x = box.left;
      y = box.top;
    }
    const { width, height } = menu.getBoundingClientRect();
    const maxX = window.innerWidth - width - EDGE;
    const maxY = window.innerHeight - height - EDGE;
    menu.style.left = `${Math.max(EDGE, Math.min(x, maxX))}px`;
    menu.style.top = `${Math.max(EDGE, Math.min(y, maxY))}px`;
  }

  function onKeyDown(event) {
    const items = [...event.currentTarget.querySelectorAll('[role="menuitem"]')];
    const at = items.indexOf(document.activeElement);
    let next = -1;
    if (event.key === "ArrowDown") next = (at + 1) % items.length;
    else if (event.key === "ArrowUp") next = at <= 0 ? items.length - 1 : at - 1;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    else return;
    event.preventDefault();
    items[next].focus({ preventScroll: true });
  }

  function onContextMenu(event) {
    event.preventDefault();
    closeMenu();
    const control = controlOf(event.target);
    const textControl = control ? isTextControl(control) : false;
    const rangeControl = textControl && hasRange(control);
    const editableContent = Boolean(control) && !textControl && control.getAttribute("contenteditable") === "true";
    const editable =
      allowPaste && Boolean(control) && !control.disabled && !control.readOnly && (textControl || editableContent);
    const text = selectedText(control, rangeControl);
    let savedRange = null;
    if (editableContent) {
      const selection = document.getSelection();
      if (selection && selection.rangeCount > 0) {
        const range = selection.getRangeAt(0);
        if (control.contains(range.commonAncestorContainer)) savedRange = range.cloneRange();
      }
    }
    if (!text && !editable) return;

    const menu = document.createElement("div");
    menu.className = MENU_CLASS;
    menu.setAttribute("role", "menu");
    menu.setAttribute("aria-label", translate("Text actions"));
    const addItem = (label, action) => {
      const item = document.createElement("button");
      item.type = "button";
      item.setAttribute("role", "menuitem");
      item.textContent = translate(label);
      // Keeps the focus and the selection where they are.
      item.addEventListener("mousedown", (down) => down.preventDefault());
      item.addEventListener("click", () => {
        closeMenu();
        Promise.resolve()
          .then(action)
          .catch((error) => onError(error));
      });
      menu.append(item);
    };
    if (text) addItem("Copy", () => clipboard("write", text));
    if (editable) addItem("Paste", () => paste(control, savedRange));
    menu.addEventListener("keydown", onKeyDown);

    const onPointerDown = (down) => {
      if (!menu.contains(down.target)) closeMenu();
    };
    const onEscape = (key) => {
      if (key.key !== "Escape") return;
      key.preventDefault();
      key.stopImmediatePropagation();
      closeMenu();
    };
    const onBlur = () => closeMenu();
    document.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("keydown", onEscape, true);
    window.addEventListener("blur", onBlur);
    open = {
      menu,
      teardown: () => {
        document.removeEventListener("pointerdown", onPointerDown, true);
        window.removeEventListener("keydown", onEscape, true);
        window.removeEventListener("blur", onBlur);
      },
    };

    document.body.append(menu);
    place(menu, event);
    menu.querySelector('[role="menuitem"]').focus({ preventScroll: true });
  }

  function onDragStart(event) {
    if (event.target instanceof Element && event.target.matches(MEDIA_SELECTOR)) event.preventDefault();
  }

  document.addEventListener("contextmenu", onContextMenu, true);
  document.addEventListener("dragstart", onDragStart, true);
  return closeMenu;
}
