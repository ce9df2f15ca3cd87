// "Settings": interface style, connection preferences and device defaults.
import type { DesktopConfig } from "../../../internal/desktop/bindings/access";
import { applyAppearance, fail, live, loadConfig, refreshLive, register, rerender, show } from "../app";
import { access, has, openURL } from "../bridge";
import { button, data, h, put, when } from "../dom";
import { resolve, setLanguage, t } from "../i18n";
import * as notices from "../notices";
import * as shell from "../shell";
import * as store from "../storage";
import { setUpdateView, updateView } from "../polls";
import { devices, deviceName, state } from "../state";
import { accountSection, returnAfterSignIn, supportSection } from "./settings-account";
import { authorizationSection, providersSection } from "./settings-ai";

export const CHANGELOG = "https://ops.sorvane.net/changelog/";

export const BUSY = "Finish the active file, Shell or Tunnel operation before changing connection settings.";
export const BAD_ALIAS = "Enter an existing SSH known_hosts name or IP.";
export const BAD_USER = "Invalid Owner SSH user";
const ALIAS = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,252}$/;
const USER = /^[A-Za-z_][A-Za-z0-9._-]{0,63}$/;

function workRunning(): boolean {
  return (
    state.tunnels.size > 0 ||
    state.tunnelStarting.size > 0 ||
    shell.allShells().some(shell.isActive) ||
    [...state.fileQueue.values()].some((n) => n > 0)
  );
}

// Checks the connection preferences; the refusal's text, or "".
export function checkPreferences(stun: string, dns: string, idle: string, retention: string): string {
  if (stun.split(",").map((s) => s.trim()).filter(Boolean).length > 2) return "At most two STUN servers.";
  const seen = new Set<string>();
  for (const pair of dns.split(",").map((s) => s.trim()).filter(Boolean)) {
    const m = /^([A-Za-z0-9.-]+)=([0-9A-Fa-f:.]+)$/.exec(pair);
    if (!m || seen.has(m[1] ?? "")) return "DNS overrides are hostname=IP pairs, each hostname once.";
    seen.add(m[1] ?? "");
  }
  for (const v of [idle, retention]) {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 1 || n > 120) return "Idle minutes must be a whole number from 1 to 120.";
  }
  return "";
}

async function save(change: (c: DesktopConfig) => void): Promise<void> {
  try {
    const c = await access().GetConfig();
    change(c);
    await access().SaveConfig(c);
    await loadConfig();
    notices.success(t("Settings saved."));
  } catch (e) {
    fail(e);
  }
  rerender();
}

function styleSection(): HTMLElement {
  const theme = h("select", { name: "theme" });
  for (const id of store.THEMES) theme.appendChild(h("option", { value: id }, t(id[0]?.toUpperCase() + id.slice(1))));
  theme.value = store.theme();
  theme.addEventListener("change", () => (store.set(store.KEYS.appearance, theme.value), applyAppearance()));
  const density = h("select", { name: "density" }, h("option", { value: "compact" }, t("Compact")), h("option", { value: "comfortable" }, t("Comfortable")));
  density.value = store.density();
  density.addEventListener("change", () => (store.set(store.KEYS.density, density.value), applyAppearance()));
  const lang = h("select", { name: "language" }, h("option", { value: "system" }, t("System")), h("option", { value: "en-US" }, "English"), h("option", { value: "zh-CN" }, "中文"));
  lang.value = state.config?.language || "system";
  lang.addEventListener("change", () => {
    setLanguage(resolve(lang.value, navigator.language));
    rerender();
    void save((c) => (c.language = lang.value));
  });
  return h("section", { class: "style" }, h("h2", {}, t("Interface style")), h("label", {}, t("Theme"), theme), h("label", {}, t("Density"), density), h("label", {}, t("Language"), lang));
}

function preferencesSection(): HTMLElement {
  const c = state.config;
  const stun = h("input", { name: "stun", value: (c?.p2p_stun ?? []).join(", ") });
  const dns = h("input", { name: "dns", value: Object.entries(c?.relay_address_overrides ?? {}).map(([k, v]) => `${k}=${v}`).join(", ") });
  const idle = h("input", { name: "idle", type: "number", value: c?.session_idle_minutes || 60 });
  const retention = h("input", { name: "retention", type: "number", value: c?.connection_idle_minutes || 5 });
  const path = h("select", { name: "transport" }, h("option", { value: "auto" }, t("Automatic")), h("option", { value: "relay-only" }, t("Relay only")));
  path.value = c?.transport_mode || "auto";
  const iface = h("select", { name: "relay-interface" }, h("option", { value: "" }, t("System routing")));
  for (const i of state.relayInterfaces) iface.appendChild(h("option", { value: i.name, translate: "no" }, `${i.name} (${(i.addresses ?? []).join(", ")})`));
  iface.value = c?.relay_interface ?? "";
  // Per-device path: "" follows the default above.
  const overrides = (c?.connections ?? []).map((conn) => {
    const mode = h("select", { name: "device-transport", "data-instance": conn.instance },
      h("option", { value: "" }, t("Default path")), h("option", { value: "auto" }, t("Automatic")), h("option", { value: "relay-only" }, t("Relay only")));
    mode.value = conn.transport_mode ?? "";
    const predict = h("input", { type: "checkbox", name: "port-prediction", "data-instance": conn.instance, checked: conn.p2p_port_prediction ?? false });
    const d = devices().find((x) => x.instance === conn.instance);
    return { instance: conn.instance, mode, predict, row: h("tr", {}, h("td", {}, data(d ? deviceName(d) : conn.instance)), h("td", {}, mode), h("td", {}, h("label", {}, predict, t("Port prediction")))) };
  });
  return h(
    "section",
    { class: "preferences" },
    h("h2", {}, t("Connection preferences")),
    h("label", {}, t("Default path"), path),
    h("label", {}, t("Relay network interface"), iface),
    overrides.length ? h("table", { class: "path-overrides" }, h("tbody", {}, ...overrides.map((o) => o.row))) : null,
    h("label", {}, t("STUN servers"), stun),
    h("label", {}, t("Relay DNS overrides"), dns),
    h("label", {}, t("Terminal and SSH idle minutes"), idle),
    h("label", {}, t("Connection idle retention minutes"), retention),
    button("Save", () => {
      if (workRunning()) return notices.error(t(BUSY));
      const bad = checkPreferences(stun.value, dns.value, idle.value, retention.value);
      if (bad) return notices.error(t(bad));
      void save((cfg) => {
        cfg.transport_mode = path.value;
        cfg.relay_interface = iface.value;
        for (const o of overrides) {
          const x = (cfg.connections ?? []).find((y) => y.instance === o.instance);
          if (!x) continue;
          x.transport_mode = o.mode.value;
          x.p2p_port_prediction = o.predict.checked;
        }
        cfg.p2p_stun = stun.value.split(",").map((s) => s.trim()).filter(Boolean);
        cfg.relay_address_overrides = Object.fromEntries(
          dns.value.split(",").map((s) => s.trim()).filter(Boolean).map((p) => p.split("=") as [string, string]),
        );
        cfg.session_idle_minutes = Number(idle.value);
        cfg.connection_idle_minutes = Number(retention.value);
      });
    }, { "data-save": "preferences" }),
  );
}

function defaultsSection(): HTMLElement {
  const caps = state.config?.capabilities ?? {};
  const ownerDefault = h("input", { type: "checkbox", name: "owner-default", checked: caps.owner_default ?? false });
  const aiLocal = h("input", { type: "checkbox", name: "ai-tools-local", checked: caps.vibecoding_owner ?? true });
  const tunnelDefault = h("input", { type: "checkbox", name: "tunnel-default", checked: !(caps.tunnel_disabled ?? false) });
  const refuse = (): boolean => {
    if (!workRunning()) return false;
    notices.error(t(BUSY));
    return true;
  };
  const rows = h("tbody", {});
  for (const d of devices()) {
    const conn = (state.config?.connections ?? []).find((x) => x.instance === d.instance);
    if (!conn) continue;
    const alias = h("input", { name: "owner-alias", value: conn.owner_host_alias ?? "" });
    const user = h("input", { name: "owner-user", value: conn.owner_ssh_user || "root" });
    const owner = h("input", { type: "checkbox", name: "owner", checked: conn.owner_enabled ?? caps.owner_default ?? false });
    const tunnel = h("input", { type: "checkbox", name: "tunnel", checked: conn.tunnel_enabled ?? !(caps.tunnel_disabled ?? false) });
    rows.appendChild(
      h("tr", { "data-instance": d.instance },
        h("td", {}, data(deviceName(d))),
        h("td", {}, alias), h("td", {}, user), h("td", {}, owner), h("td", {}, tunnel),
        h("td", {}, button("Save", () => {
          if (refuse()) return;
          if (alias.value && !ALIAS.test(alias.value)) return notices.error(t(BAD_ALIAS));
          if (!USER.test(user.value)) return notices.error(t(BAD_USER));
          void save((cfg) => {
            const x = (cfg.connections ?? []).find((y) => y.instance === d.instance);
            if (!x) return;
            x.owner_host_alias = alias.value;
            x.owner_ssh_user = user.value;
            x.owner_enabled = owner.checked;
            x.tunnel_enabled = tunnel.checked;
          });
        }, { "data-save": "device" })),
      ),
    );
  }
  const allOwner = (on: boolean): void => {
    if (refuse()) return;
    void save((cfg) => {
      for (const x of cfg.connections ?? []) x.owner_enabled = on;
    });
  };
  return h(
    "section",
    { class: "defaults" },
    h("h2", {}, t("Device defaults")),
    h("label", {}, ownerDefault, t("Owner access by default")),
    h("label", {}, aiLocal, t("Let AI tools use the local command line")),
    h("label", {}, tunnelDefault, t("TCP Tunnel by default")),
    h("label", {}, h("input", { type: "checkbox", name: "network-layer", disabled: true }), t("Network layer (not available)")),
    button("Save", () => {
      if (refuse()) return;
      void save((cfg) => {
        cfg.capabilities.owner_default = ownerDefault.checked;
        cfg.capabilities.vibecoding_owner = aiLocal.checked;
        cfg.capabilities.tunnel_disabled = !tunnelDefault.checked;
      });
    }, { "data-save": "defaults" }),
    h("div", { class: "actions" }, button("Owner access on for all devices", () => allOwner(true)), button("Owner access off for all devices", () => allOwner(false))),
    h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, t("Device")), h("th", {}, t("Owner host alias")), h("th", {}, t("Owner SSH user")), h("th", {}, t("Owner access")), h("th", {}, t("TCP Tunnel")), h("th", {}))), rows),
  );
}

// One update action at a time; the state is read again after each.
let updating = false;
async function updateAction(run: () => Promise<unknown>): Promise<void> {
  if (updating) return;
  updating = true;
  refreshLive("update");
  try {
    await run();
  } catch (e) {
    fail(e);
  }
  try {
    if (has("GetDesktopUpdate")) setUpdateView(await access().GetDesktopUpdate());
  } catch (e) {
    fail(e, "poll:update");
  }
  updating = false;
  refreshLive("update");
}

function fillUpdate(el: HTMLElement): void {
  const u = updateView;
  if (!has("GetDesktopUpdate")) {
    put(el, h("p", {}, t("Updates are not available in this build.")));
    return;
  }
  const busy = updating || ["checking", "downloading", "installing"].includes(u?.state ?? "");
  put(el, 
    h(
      "dl",
      { class: "facts" },
      h("dt", {}, t("Current version")), h("dd", {}, data(u?.current ?? state.version)),
      h("dt", {}, t("Available version")), h("dd", {}, data(u?.version ?? "")),
      h("dt", {}, t("State")), h("dd", { class: "update-state" }, t(u?.state ?? "unknown")),
      h("dt", {}, t("Last check")), h("dd", {}, u?.checked_at ? when(u.checked_at) : ""),
    ),
    u && u.total > 0 ? h("progress", { class: "update-progress", value: u.done, max: u.total }) : null,
    u?.error ? data(u.error, "p", "failure") : null,
    h(
      "div",
      { class: "actions" },
      button("Check for updates", () => void updateAction(() => access().CheckDesktopUpdate()), { disabled: busy, "data-update": "check" }),
      button("Download", () => void updateAction(() => access().DownloadDesktopUpdate()), { disabled: busy || !u?.version, "data-update": "download" }),
      button("Install and restart when idle", () => void updateAction(() => access().InstallDesktopUpdate()), { disabled: busy || u?.state !== "ready", "data-update": "install" }),
      button("Cancel", () => void updateAction(() => access().CancelDesktopUpdate()), { disabled: updating, "data-update": "cancel" }),
      button("Restore previous version", () => void updateAction(() => access().RollbackDesktopUpdate()), { disabled: busy || !u?.rollback_available, "data-update": "rollback" }),
      button("Release notes", () => openURL(u?.notes_url || CHANGELOG), { "data-update": "notes" }),
    ),
  );
}

function updatesSection(): HTMLElement {
  return h("section", { class: "updates" }, h("h2", {}, t("Software updates")), live("update", fillUpdate));
}

// Opens Settings at one section; after a sign-in there the owner returns
// to the view that sent them.
export function openSettingsSection(section: "account", from = ""): void {
  returnAfterSignIn(from);
  show("settings");
  document.getElementById(`settings-${section}`)?.scrollIntoView();
}

register({
  id: "settings",
  label: "Settings",
  workspace: false,
  render(root) {
    put(root, 
      h("h1", {}, t("Settings")),
      accountSection(),
      preferencesSection(),
      defaultsSection(),
      authorizationSection(),
      providersSection(),
      styleSection(),
      updatesSection(),
      supportSection(),
    );
  },
});

