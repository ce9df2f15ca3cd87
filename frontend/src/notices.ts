// The footer's notices: errors stay until dismissed, successes hide after
// six seconds. A keyed notice (a poll's failure) is shown once per key and
// text, however many rounds fail the same way.
import { h } from "./dom";
import { t } from "./i18n";

const SUCCESS_MS = 6000;
const shown = new Map<string, HTMLElement>();
let area: HTMLElement | null = null;

export function mount(el: HTMLElement): void {
  area = el;
}

export function error(text: string, key = ""): void {
  add("error", text, key);
}

export function success(text: string): void {
  add("success", text, "");
}

// text is already in the page's language (or a console's message).
function add(kind: "error" | "success", text: string, key: string): void {
  if (!area) return;
  const id = key ? `${key}\n${text}` : "";
  if (id && shown.has(id)) return;
  const dismiss = (): void => {
    el.remove();
    if (id) shown.delete(id);
  };
  const message = h("span", { class: "text", translate: "no" });
  message.textContent = text;
  const el = h(
    "div",
    { class: `notice ${kind}`, role: kind === "error" ? "alert" : "status" },
    message,
    h("button", { type: "button", class: "dismiss", "aria-label": t("Dismiss"), onclick: dismiss }, "×"),
  );
  if (id) shown.set(id, el);
  area.appendChild(el);
  if (kind === "success") setTimeout(dismiss, SUCCESS_MS);
}
