// Element building for every view. Strings become text nodes, never markup:
// device names, file names, host output and errors pass through here.
import { t } from "./i18n";

type Child = Node | string | number | null | undefined | false;
type Handler = (ev: Event) => void;
export interface Attrs {
  [name: string]: string | number | boolean | Handler | undefined;
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === false) continue;
    if (typeof value === "function") {
      el.addEventListener(name.slice(2), value);
    } else if (name === "value" && "value" in el) {
      (el as HTMLInputElement).value = String(value);
    } else if (name === "checked" && el instanceof HTMLInputElement) {
      el.checked = Boolean(value);
    } else {
      el.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

// Appends children, leaving out the absent ones.
export function put(el: Node, ...children: Child[]): void {
  append(el, children);
}

export function append(el: Node, children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
}

// Text that comes from the console or a device: shown as it is, never
// translated.
export function data(text: string, tag: "span" | "code" | "pre" | "div" | "p" = "span", cls = ""): HTMLElement {
  const el = h(tag, { translate: "no", class: cls || undefined });
  el.textContent = text;
  return el;
}

// A button whose label is one of our texts.
export function button(label: string, onclick: () => void, attrs: Attrs = {}): HTMLButtonElement {
  return h("button", { type: "button", ...attrs, onclick: () => onclick() }, t(label));
}

export function clear(el: Element): void {
  el.replaceChildren();
}
