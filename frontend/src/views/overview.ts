// "Overview" of the selected device, with the external SSH tools.
import type { DeviceMetrics } from "../../../internal/desktop/bindings/access";
import { fail, register, rerender, show } from "../app";
import { access, copy } from "../bridge";
import { button, clip, data, fill, h, size, when } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import * as store from "../storage";
import { connection, device, deviceName, state } from "../state";
import { usageBar } from "./host";
import { openEmbedded } from "./terminal";

export const SSH_PORT_NOT_AUTHORIZED = "This Agent has not authorized its local SSH port in Pairing.";
const METRICS_MAX_AGE_MS = 90_000;
const OWNER_SSH_TARGET = "127.0.0.1:22";
// The console opens the local SSH port for this long.
const OWNER_SSH_MINUTES = 30;

export function sshAlias(instance: string): string {
  return connection(instance)?.owner_host_alias || store.get(store.KEYS.sshAlias + instance) || "";
}

// The local SSH port is the tunnel to the device's own SSH port, whichever
// route carries it ("agent" where the pairing grants that port).
function ownerTunnel(instance: string) {
  return [...state.tunnels.values()].find((tn) => tn.instance === instance && tn.target === OWNER_SSH_TARGET);
}

async function startLocalSSH(instance: string): Promise<void> {
  const d = device(instance);
  if (!(d?.exact_tcp_targets ?? []).includes(OWNER_SSH_TARGET)) {
    notices.error(t(SSH_PORT_NOT_AUTHORIZED));
    return;
  }
  try {
    const asked = Date.now();
    const opened = await access().StartOwnerSSHTunnel(instance);
    state.tunnels.set(opened.id, opened);
    state.tunnelEnds.set(opened.id, asked + OWNER_SSH_MINUTES * 60_000);
    rerender();
  } catch (e) {
    fail(e);
  }
}

async function collectMetrics(instance: string): Promise<void> {
  if (state.metricsCollecting.has(instance)) return;
  attempted.set(instance, Date.now());
  state.metricsCollecting.add(instance);
  try {
    state.metrics.set(instance, await access().GetDeviceMetrics(instance));
  } catch (e) {
    fail(e);
  } finally {
    state.metricsCollecting.delete(instance);
    state.metricsStage.delete(instance);
  }
}

const attempted = new Map<string, number>();

// Missing, failed or old metrics are collected again on opening, at most
// once per 90 seconds so that a failing collection does not repeat on
// every redraw.
function metricsStale(instance: string, now: number): boolean {
  if (now - (attempted.get(instance) ?? -Infinity) < METRICS_MAX_AGE_MS) return false;
  const m = state.metrics.get(instance);
  if (!m || m.error || m.cached) return true;
  const at = Date.parse(m.checked_at ?? "");
  return Number.isNaN(at) || now - at > METRICS_MAX_AGE_MS;
}

// The health line: the collection's error, else when it was collected.
function health(m: DeviceMetrics | undefined): HTMLElement {
  if (!m) return h("p", {}, t("No host information yet."));
  if (m.error) return h("p", { class: "failure" }, data(m.error));
  return h("p", {}, m.checked_at ? fill("Collected {time}", { time: when(m.checked_at) }) : t("Collected"));
}

register({
  id: "overview",
  label: "Overview",
  workspace: true,
  render(root) {
    const inst = state.selected;
    const d = device(inst);
    if (!d) return;
    if (metricsStale(inst, Date.now())) void collectMetrics(inst).then(() => state.view === "overview" && rerender());
    const v = state.verification.get(inst);
    const traffic = state.traffic.get(inst);
    const alias = sshAlias(inst);
    const tunnel = ownerTunnel(inst);
    const metrics = state.metrics.get(inst);
    const aliasInput = h("input", { name: "ssh-alias", value: alias, placeholder: t("SSH host alias") });
    aliasInput.addEventListener("change", () => store.set(store.KEYS.sshAlias + inst, aliasInput.value));
    root.append(
      h("h1", {}, data(deviceName(d))),
      h(
        "dl",
        { class: "facts" },
        h("dt", {}, t("Instance")), h("dd", {}, clip(d.instance, "code")),
        h("dt", {}, t("Profile")), h("dd", {}, data(d.profile)),
        h("dt", {}, t("Verification")), h("dd", {}, v ? t(v.verified ? "Verified" : "Not verified") : t("Not checked")),
        h("dt", {}, t("Pairing")), h("dd", {}, clip(d.pairing_id, "code")),
        h("dt", {}, t("Shell")), h("dd", {}, t(d.shell ? "Allowed" : "Not allowed")),
        h("dt", {}, t("Files")), h("dd", {}, clip((d.file_roots ?? []).join(", ") || "—")),
        h("dt", {}, t("Tunnels")), h("dd", {}, clip((d.exact_tcp_targets ?? []).join(", ") || "—")),
      ),
      h("div", { class: "shortcuts" }, button("Terminal", () => show("terminal")), button("Files", () => show("files")), button("TCP Tunnel", () => show("tunnel"))),
      h(
        "section",
        { class: "health" },
        h("h2", {}, t("Host health")),
        state.metricsCollecting.has(inst)
          ? h("p", { "data-metrics-stage": inst }, t(state.metricsStage.get(inst) ?? "Collecting host information"))
          : health(state.metrics.get(inst)),
        metrics && !metrics.error ? h("dl", { class: "facts" }, h("dt", {}, t("Memory")), h("dd", {}, usageBar(metrics.memory_used_bytes, metrics.memory_total_bytes)), h("dt", {}, t("Disk")), h("dd", {}, usageBar(metrics.disk_used_bytes, metrics.disk_total_bytes))) : null,
        button("Refresh host health", () => void collectMetrics(inst).then(() => rerender())),
      ),
      h(
        "section",
        { class: "traffic" },
        h("h2", {}, t("Connection traffic")),
        traffic
          ? h("p", {}, fill("Sent {sent} · received {received}", { sent: size(traffic.sent_bytes), received: size(traffic.received_bytes) }))
          : h("p", {}, t("No traffic yet")),
      ),
      h(
        "section",
        { class: "external-ssh" },
        h("h2", {}, t("External SSH tools · optional local port")),
        aliasInput,
        tunnel
          ? h("p", {}, t("Listening on {listen}", { listen: tunnel.listen }), " ", button("Stop", () => void access().StopTunnel(tunnel.id).catch((e: unknown) => fail(e))))
          : button("Start local SSH port", () => void startLocalSSH(inst)),
        button("Open SSH terminal here", () => void openEmbedded(inst, aliasInput.value || inst)),
        button("Open in system terminal", () => {
          if (!tunnel) {
            notices.error(t("Start the local SSH port first."));
            return;
          }
          void access().OpenOwnerSSHTerminal(tunnel.id, aliasInput.value).catch((e: unknown) => fail(e));
        }),
        button("Copy command", () => void copy(`ssh ${aliasInput.value || inst}`).catch((e: unknown) => fail(e))),
      ),
    );
  },
});
