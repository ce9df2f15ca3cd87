// "Host operations": the device's host panels as tables, and the few host
// changes made from them, always previewed before they are applied.
import type { HostActionPreview, HostActionRequest, HostPanel } from "../../../internal/desktop/bindings/access";
import { fail, register, registerWork, rerender } from "../app";
import { access } from "../bridge";
import { button, clear, data, fill, h, put, when } from "../dom";
import { t } from "../i18n";
import { device, platformOf, state } from "../state";
import { analyze } from "./ai";

export const SECTIONS = [
  ["host-services", "Services"],
  ["host-startup", "Startup"],
  ["host-docker", "Docker"],
  ["host-firewall", "Firewall"],
  ["host-network", "Network"],
  ["host-logs", "System logs"],
  ["host-settings", "Host settings"],
] as const;
const PLATFORMS = [
  ["linux", "Linux"],
  ["darwin", "macOS"],
  ["windows", "Windows"],
] as const;
const PAGE_ROWS = 50;
const RESTART_POLICIES = ["unless-stopped", "always", "on-failure", "no"];

interface HostState {
  platform: string;
  section: string;
  panels: Map<string, HostPanel>;
  search: string;
  page: number;
  busy: number;
  // Panels read once by opening them; Refresh reads again.
  tried: Set<string>;
}
const hosts = new Map<string, HostState>();

// The platform a device's panels start on: the collected one, else Windows
// when a file root looks like a drive, else Linux.
export function initialPlatform(instance: string): string {
  const collected = platformOf(instance);
  if (collected === "linux" || collected === "darwin" || collected === "windows") return collected;
  return (device(instance)?.file_roots ?? []).some((r) => /^[A-Za-z]:/.test(r)) ? "windows" : "linux";
}

function hostOf(instance: string): HostState {
  let s = hosts.get(instance);
  if (!s) {
    s = { platform: initialPlatform(instance), section: "host-services", panels: new Map(), search: "", page: 0, busy: 0, tried: new Set() };
    hosts.set(instance, s);
  }
  return s;
}

registerWork((instance) => ((hosts.get(instance)?.busy ?? 0) > 0 ? [{ label: "Host operation" }] : []));

async function busy<T>(s: HostState, run: () => Promise<T>): Promise<T> {
  s.busy++;
  try {
    return await run();
  } finally {
    s.busy--;
  }
}

async function read(instance: string): Promise<void> {
  const s = hostOf(instance);
  const key = `${s.platform}/${s.section}`;
  try {
    const panel = await busy(s, () => access().ReadHostPanel(instance, s.platform, s.section));
    s.panels.set(key, panel);
  } catch (e) {
    fail(e);
  }
  if (state.view === "hostops" && state.selected === instance) rerender();
}

// The row actions a panel offers on a platform; none on macOS.
export function rowActions(platform: string, section: string, row: Record<string, string>): string[] {
  if (platform === "darwin") return [];
  const windows = platform === "windows";
  switch (section) {
    case "host-services":
      return ["start", "stop", "restart"];
    case "host-startup":
      return windows ? ["automatic", "manual", "disabled"] : ["enable", "disable"];
    case "host-docker":
      return ["start", "stop", "restart", "restart-policy"];
    case "host-settings":
      return row["name"] === "hostname" || row["name"] === "timezone" ? [row["name"]] : [];
    case "host-firewall":
      return windows && row["name"] ? ["enable", "disable"] : [];
    default:
      return [];
  }
}

const ACTION_LABELS: Record<string, string> = {
  start: "Start",
  stop: "Stop",
  restart: "Restart",
  enable: "Enable",
  disable: "Disable",
  automatic: "Automatic",
  manual: "Manual",
  disabled: "Disabled",
  "restart-policy": "Restart policy",
  hostname: "Edit",
  timezone: "Edit",
  "allow-tcp": "Allow TCP port",
};

function actionDialog(instance: string, s: HostState, request: HostActionRequest): void {
  const value =
    request.action === "restart-policy"
      ? h("select", { name: "action-value" }, ...RESTART_POLICIES.map((p) => h("option", { value: p, translate: "no" }, p)))
      : h("input", { name: "action-value", maxlength: 255, value: request.value });
  const needsValue = ["restart-policy", "hostname", "timezone", "allow-tcp"].includes(request.action);
  const preview = h("div", { class: "action-preview" });
  let reviewed: HostActionPreview | null = null;
  const apply = h("button", { type: "button", "data-action": "apply", disabled: true }, t("Apply change"));
  const review = async (): Promise<void> => {
    reviewed = null;
    apply.disabled = true;
    clear(preview);
    try {
      const p = await busy(s, () => access().PreviewHostAction(instance, s.platform, { ...request, value: needsValue ? value.value : "" }));
      reviewed = p;
      put(preview, h("p", {}, t("Exact command:")), data(p.command, "pre", "action-command"), p.notice ? data(p.notice, "p", "action-notice") : null);
      apply.disabled = false;
    } catch (e) {
      fail(e);
    }
  };
  // Any change to the value needs a fresh review.
  value.addEventListener("input", () => ((reviewed = null), (apply.disabled = true), clear(preview)));
  apply.addEventListener("click", () => {
    const p = reviewed;
    if (!p) return;
    apply.disabled = true;
    void busy(s, () => access().ApplyHostAction(p)).then(
      (result) => {
        dialog.close();
        dialog.remove();
        const key = `${s.platform}/${s.section}`;
        const old = s.panels.get(key);
        if (old) s.panels.set(key, { ...old, result });
        rerender();
        void read(instance);
      },
      (e: unknown) => fail(e),
    );
  });
  const dialog = h(
    "dialog",
    { class: "host-action" },
    h("h2", {}, t(ACTION_LABELS[request.action] ?? request.action), " ", data(request.target, "code")),
    needsValue ? h("label", {}, t("Value"), value) : null,
    button("Review change", () => void review(), { "data-action": "review" }),
    preview,
    h("div", { class: "actions" }, apply, button("Cancel", () => (dialog.close(), dialog.remove()))),
  );
  document.body.appendChild(dialog);
  dialog.showModal();
}

function panelView(instance: string, s: HostState, panel: HostPanel): HTMLElement {
  const columns = panel.columns ?? [];
  const q = s.search.trim().toLowerCase();
  const rows = (panel.rows ?? []).filter((r) => !q || Object.values(r).some((v) => v.toLowerCase().includes(q)));
  const pages = Math.max(1, Math.ceil(rows.length / PAGE_ROWS));
  s.page = Math.min(s.page, pages - 1);
  const shown = rows.slice(s.page * PAGE_ROWS, (s.page + 1) * PAGE_ROWS);
  const body = h("tbody", {});
  for (const r of shown) {
    const acts = rowActions(s.platform, s.section, r);
    body.appendChild(
      h(
        "tr",
        { "data-row": r["name"] ?? "" },
        ...columns.map((c) => h("td", {}, data(r[c] ?? ""))),
        h(
          "td",
          { class: "actions" },
          ...acts.map((a) => button(ACTION_LABELS[a] ?? a, () => actionDialog(instance, s, { section: s.section, action: a, target: r["name"] ?? "", value: r["value"] ?? "" }))),
        ),
      ),
    );
  }
  const search = h("input", { type: "search", name: "host-search", placeholder: t("Search rows"), value: s.search });
  search.addEventListener("change", () => ((s.search = search.value), (s.page = 0), rerender()));
  const firewall = s.section === "host-firewall" && s.platform !== "darwin" && ["ufw", "firewall-cmd", "windows"].includes(panel.backend);
  return h(
    "div",
    { class: "panel" },
    h(
      "p",
      { class: "collected" },
      fill("Collected {time}", { time: when(panel.result.checked_at) }),
      " · ",
      data(panel.result.execution_mode),
      panel.backend ? " · " : "",
      panel.backend ? data(panel.backend, "code") : null,
    ),
    panel.error ? data(panel.error, "p", "failure") : null,
    h("div", { class: "toolbar" }, search, firewall ? button("Allow TCP port", () => actionDialog(instance, s, { section: s.section, action: "allow-tcp", target: panel.backend, value: "" })) : null),
    h("table", { class: "host-panel" }, h("thead", {}, h("tr", {}, ...columns.map((c) => h("th", { translate: "no" }, c)), h("th", {}))), body),
    h(
      "div",
      { class: "toolbar" },
      button("Previous page", () => ((s.page = Math.max(0, s.page - 1)), rerender()), { disabled: s.page === 0 }),
      h("span", { class: "page" }, t("Page {page} of {pages} · {rows} rows", { page: s.page + 1, pages, rows: rows.length })),
      button("Next page", () => ((s.page += 1), rerender()), { disabled: s.page >= pages - 1 }),
    ),
    h("details", {}, h("summary", {}, t("Original output")), data([panel.result.stdout, panel.result.stderr].filter(Boolean).join("\n"), "pre", "raw-output")),
  );
}

register({
  id: "hostops",
  label: "Host operations",
  workspace: true,
  render(root) {
    const inst = state.selected;
    const s = hostOf(inst);
    const platform = h("select", { name: "host-platform" });
    for (const [v, label] of PLATFORMS) platform.appendChild(h("option", { value: v }, t(label)));
    platform.value = s.platform;
    platform.addEventListener("change", () => {
      s.platform = platform.value;
      s.page = 0;
      rerender();
    });
    const tabs = h("div", { class: "toolbar sections" });
    for (const [id, label] of SECTIONS) {
      tabs.appendChild(button(label, () => ((s.section = id), (s.page = 0), rerender()), { class: s.section === id ? "active" : undefined, "data-section": id }));
    }
    const key = `${s.platform}/${s.section}`;
    const panel = s.panels.get(key);
    // Started before drawing, so that the view says it is reading.
    if (!panel && !s.tried.has(key)) {
      s.tried.add(key);
      void read(inst);
    }
    const snapshot = panel ? JSON.stringify({ section: panel.section, backend: panel.backend, columns: panel.columns, rows: panel.rows }, null, 2) : "";
    put(root, 
      h(
        "div",
        { class: "view-header" },
        h("h1", {}, t("Host operations")),
        h("label", {}, t("Platform"), platform),
        button("Refresh", () => void read(inst)),
        button("Analyze with AI", () => analyze(inst, s.section, snapshot), { disabled: !panel }),
      ),
      tabs,
      panel ? panelView(inst, s, panel) : h("p", {}, t(s.busy ? "Reading the panel…" : "No panel read yet.")),
    );
  },
});
