// Element building for every view. Strings become text nodes, never markup:
// device names, file names, host output and errors pass through here.
import { bytes, countdown, dateTime, exactBytes, instant } from "./format";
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

// One of our texts whose {name} slots hold elements (a size with its title).
export function fill(text: string, vars: Record<string, Node | string>): DocumentFragment {
  const out = document.createDocumentFragment();
  t(text)
    .split(/\{(\w+)\}/)
    .forEach((part, i) => {
      if (i % 2 === 0) {
        if (part) out.append(part);
      } else {
        out.append(vars[part] ?? `{${part}}`);
      }
    });
  return out;
}

// A byte count in binary units; the exact count in its title.
export function size(n: number | null | undefined): HTMLElement {
  return h("span", { class: "size", translate: "no", title: exactBytes(n) || undefined }, bytes(n));
}

// A moment in the owner's language and time zone; the record's own value in its title.
export function when(value: string | number | null | undefined): HTMLElement {
  const at = instant(value);
  const iso = Number.isNaN(at) ? undefined : new Date(at).toISOString();
  return h("time", { translate: "no", datetime: iso, title: typeof value === "string" ? value || undefined : iso }, dateTime(value));
}

// A long value (a path, an instance) cut with an ellipsis, whole in its title.
export function clip(text: string, tag: "span" | "code" = "span"): HTMLElement {
  const el = data(text, tag, "clip");
  el.title = text;
  return el;
}

// Time left until end (milliseconds since 1970), counting down while shown.
const ticking = new Set<HTMLElement>();
let ticker = 0;
export function timeLeft(end: number): HTMLElement {
  const el = h("span", { class: "time-left", translate: "no", "data-ends": end }, countdown(end - Date.now()));
  ticking.add(el);
  if (!ticker) ticker = window.setInterval(tick, 1000);
  return el;
}

function tick(): void {
  const now = Date.now();
  for (const el of ticking) {
    if (el.isConnected) el.textContent = countdown(Number(el.dataset["ends"]) - now);
    else ticking.delete(el);
  }
  if (ticking.size === 0) {
    window.clearInterval(ticker);
    ticker = 0;
  }
}
