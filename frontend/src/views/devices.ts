// "Managed devices": the home view.
import type { DeviceView } from "../../../internal/desktop/bindings/access";
import { fail, kickPoll, loadConfig, loadDashboard, register, rerender, selectDevice, show } from "../app";
import { access } from "../bridge";
import { button, clear, data, h } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import * as store from "../storage";
import { deviceName, devices, metricsOf, platformOf, presenceFresh, state } from "../state";

export const RETIRE_CONFIRM =
  "This revokes trust only on this Mac. Revoke this Admin on the Agent through a trusted local channel and retire its Relay credential separately. Continue?";

const filter = { text: "", category: "", os: "", online: "all", sort: "frequent" };
const ONLINE = ["all", "online", "offline", "unknown", "attention"] as const;
const SORTS = ["frequent", "name", "online", "memory", "disk"] as const;

type Online = "online" | "offline" | "unknown";
export function onlineState(d: DeviceView, now = Date.now()): Online {
  const p = state.presence.get(d.instance);
  if (state.presenceFailed || !presenceFresh(p, now)) return "unknown";
  return p?.state === "online" ? "online" : p?.state === "offline" ? "offline" : "unknown";
}

function needsAttention(d: DeviceView): boolean {
  const v = state.verification.get(d.instance);
  return Boolean(d.last_error || v?.error || (v && !v.verified));
}

// Verification failures as the cards class them.
export function failureClass(text: string): string {
  const s = text.toLowerCase();
  if (/identity|proof|mismatch|fingerprint|signature/.test(s)) return "Identity authentication failed";
  if (/denied|unauthori[sz]ed|forbidden|not authorized|permission/.test(s)) return "Access denied";
  return "Connection failed";
}

// Used share of memory or disk, -1 when not collected.
function usage(d: DeviceView, what: "memory" | "disk"): number {
  const m = metricsOf(d.instance);
  const total = (what === "memory" ? m?.memory_total_bytes : m?.disk_total_bytes) ?? 0;
  const used = (what === "memory" ? m?.memory_used_bytes : m?.disk_used_bytes) ?? 0;
  return total > 0 ? used / total : -1;
}

function osOf(d: DeviceView): string {
  return platformOf(d.instance);
}

export function visible(list: DeviceView[]): DeviceView[] {
  const q = filter.text.trim().toLowerCase();
  const out = list.filter((d) => {
    if (q && !deviceName(d).toLowerCase().includes(q) && !d.instance.toLowerCase().includes(q)) return false;
    const label = state.config?.device_labels?.[d.instance];
    if (filter.category && (label?.category ?? "") !== filter.category) return false;
    if (filter.os && (filter.os === "none" ? osOf(d) !== "" : osOf(d) !== filter.os)) return false;
    if (filter.online === "attention") return needsAttention(d);
    if (filter.online !== "all" && onlineState(d) !== filter.online) return false;
    return true;
  });
  const labels = state.config?.device_labels ?? {};
  const rank: Record<Online, number> = { online: 0, unknown: 1, offline: 2 };
  out.sort((a, b) => {
    switch (filter.sort) {
      case "name":
        return deviceName(a).localeCompare(deviceName(b));
      case "online":
        return rank[onlineState(a)] - rank[onlineState(b)];
      case "memory":
        return usage(b, "memory") - usage(a, "memory");
      case "disk":
        return usage(b, "disk") - usage(a, "disk");
      default: {
        const pa = labels[a.instance]?.pinned ? 1 : 0;
        const pb = labels[b.instance]?.pinned ? 1 : 0;
        if (pa !== pb) return pb - pa;
        return (labels[b.instance]?.use_count ?? 0) - (labels[a.instance]?.use_count ?? 0);
      }
    }
  });
  return out;
}

async function verify(d: DeviceView): Promise<void> {
  try {
    const v = await access().VerifyDevice(d.instance);
    state.verification.set(d.instance, v);
    if (v.error) notices.error(`${t(failureClass(v.error))}: ${v.error}`);
    await loadDashboard();
  } catch (e) {
    fail(e);
  }
}

async function verifyAll(): Promise<void> {
  try {
    const results = (await access().VerifyAllDevices()) ?? [];
    const failed = results.filter((r) => r.result.error || !r.result.verified);
    for (const r of results) state.verification.set(r.instance, r.result);
    const failures = failed.length ? ` · ${t("{count} failed", { count: failed.length })}` : "";
    notices.success(
      t("Verified {verified} of {total} devices{failures}", { verified: results.length - failed.length, total: results.length, failures }),
    );
    rerender();
  } catch (e) {
    fail(e);
  }
}

async function retire(d: DeviceView): Promise<void> {
  if (!window.confirm(t(RETIRE_CONFIRM))) return;
  try {
    await access().RetireDevice(d.instance);
    await loadConfig();
    await loadDashboard();
  } catch (e) {
    fail(e);
  }
}

const LIMITS = { name: 120, category: 80, remark: 1000, region: 80 };
function edit(d: DeviceView): void {
  const label = state.config?.device_labels?.[d.instance] ?? {};
  const name = h("input", { name: "name", maxlength: LIMITS.name, value: label.name ?? "" });
  const category = h("input", { name: "category", maxlength: LIMITS.category, value: label.category ?? "" });
  const remark = h("textarea", { name: "remark", maxlength: LIMITS.remark });
  remark.value = label.remark ?? "";
  const region = h("input", { name: "region", maxlength: LIMITS.region, value: label.region ?? "" });
  const pinned = h("input", { type: "checkbox", name: "pinned", checked: label.pinned ?? false });
  const dialog = h(
    "dialog",
    { class: "edit-device" },
    h("h2", {}, t("Edit device")),
    h("label", {}, t("Display name"), name),
    h("label", {}, t("Category"), category),
    h("label", {}, t("Remark"), remark),
    h("label", {}, t("Region"), region),
    h("label", {}, pinned, t("Pinned")),
    h(
      "div",
      { class: "actions" },
      button("Save", () => {
        void (async () => {
          try {
            await access().UpdateDeviceDetails(d.instance, name.value, remark.value, category.value, pinned.checked);
            await access().UpdateDeviceRegion(d.instance, region.value);
            dialog.close();
            dialog.remove();
            await loadConfig();
            rerender();
          } catch (e) {
            fail(e);
          }
        })();
      }),
      button("Cancel", () => (dialog.close(), dialog.remove())),
    ),
  );
  document.body.appendChild(dialog);
  dialog.showModal();
}

function inspect(d: DeviceView): void {
  const panel = h("aside", { class: "inspect" }, h("h2", {}, t("Device details")), data(JSON.stringify(d, null, 2), "pre"));
  panel.appendChild(button("Close", () => panel.remove()));
  document.querySelector(".inspect")?.remove();
  document.body.appendChild(panel);
}

function statusText(d: DeviceView): string {
  const o = onlineState(d);
  if (o === "unknown") {
    const reason = state.presenceFailed ? "relay-unreachable" : (state.presence.get(d.instance)?.reason_code ?? "");
    return reason ? `${t("Status unknown")} · ${t(REASONS[reason] ?? reason)}` : t("Status unknown");
  }
  return t(o === "online" ? "Online" : "Offline");
}

const REASONS: Record<string, string> = {
  "relay-unreachable": "The relay cannot be reached",
  "relay-authentication-failed": "The relay refused this console",
  "presence-unsupported": "The relay does not report presence",
  "agent-liveness-stale": "The agent has not been seen recently",
  "not-configured": "No relay connection is configured",
};

function card(d: DeviceView, table: boolean): HTMLElement {
  const v = state.verification.get(d.instance);
  const err = v?.error || d.last_error || "";
  const actions = h(
    "span",
    { class: "actions" },
    button("Open", () => void selectDevice(d.instance), { disabled: !d.pairing_id }),
    button("Verify", () => void verify(d)),
    button("Edit", () => edit(d)),
    button("Inspect", () => inspect(d)),
    button("Retire", () => void retire(d)),
  );
  const cells = [
    data(deviceName(d), "span", "name"),
    data(d.instance, "code", "instance"),
    h("span", { class: `online ${onlineState(d)}` }, statusText(d)),
    err ? h("span", { class: "failure" }, h("span", { class: "failure-class" }, t(failureClass(err))), " ", data(err, "span", "failure-detail")) : h("span", {}),
    actions,
  ];
  if (table) return h("tr", { class: "device", "data-instance": d.instance, ondblclick: () => void selectDevice(d.instance) }, ...cells.map((c) => h("td", {}, c)));
  return h("article", { class: "device card", "data-instance": d.instance, ondblclick: () => void selectDevice(d.instance) }, ...cells);
}

// Options are our texts; the owner's own names (categories) come after them
// as they were typed.
function select(name: keyof typeof filter, options: readonly (readonly [string, string])[], own: string[] = []): HTMLSelectElement {
  const el = h("select", { name, onchange: () => ((filter[name] = el.value), rerender()) });
  for (const [value, label] of options) el.appendChild(h("option", { value }, t(label)));
  for (const value of own) el.appendChild(h("option", { value, translate: "no" }, value));
  el.value = filter[name];
  return el;
}

register({
  id: "devices",
  label: "Managed devices",
  workspace: false,
  render(root) {
    kickPoll("presence");
    const all = devices();
    const list = visible(all);
    const layout = store.choice(store.KEYS.fleetView, ["cards", "table"] as const, "cards");
    const categories = [...new Set(Object.values(state.config?.device_labels ?? {}).map((l) => l.category ?? "").filter(Boolean))];
    const search = h("input", { type: "search", name: "search", placeholder: t("Search name or instance"), value: filter.text });
    search.addEventListener("input", () => {
      filter.text = search.value;
      const pos = search.selectionStart;
      rerender();
      const again = document.querySelector<HTMLInputElement>('input[name="search"]');
      again?.focus();
      again?.setSelectionRange(pos, pos);
    });
    const body = h("div", { class: "device-list" });
    if (layout === "table") {
      const tbody = h("tbody", {});
      for (const d of list) tbody.appendChild(card(d, true));
      body.appendChild(h("table", {}, tbody));
    } else {
      for (const d of list) body.appendChild(card(d, false));
    }
    clear(root);
    root.append(
      h(
        "div",
        { class: "view-header" },
        h("h1", {}, t("Managed devices")),
        button("Scheduled checks", () => show("checks"), { "data-nav": "checks" }),
        button("Network", () => show("network")),
        button("Inventory & backup", () => show("inventory"), { "data-nav": "inventory" }),
        button("Refresh online status", () => kickPoll("presence")),
        button("Verify all", () => void verifyAll()),
        button(layout === "cards" ? "Table" : "Cards", () => {
          store.set(store.KEYS.fleetView, layout === "cards" ? "table" : "cards");
          rerender();
        }),
        button("Add device", () => show("add-device"), { "data-nav": "add-device" }),
      ),
      h(
        "div",
        { class: "filters" },
        search,
        select("category", [["", "All categories"]], categories),
        select("os", [["", "All systems"], ["linux", "Linux"], ["darwin", "macOS"], ["windows", "Windows"], ["none", "Not collected"]]),
        select("online", ONLINE.map((o) => [o, { all: "All", online: "Online", offline: "Offline", unknown: "Unknown", attention: "Needs attention" }[o]] as const)),
        select("sort", SORTS.map((s) => [s, { frequent: "Frequent use", name: "Name", online: "Online state", memory: "Memory use", disk: "Disk use" }[s]] as const)),
      ),
      h("p", { class: "count" }, t("Showing {count} of {total}", { count: list.length, total: all.length })),
      body,
    );
  },
});
