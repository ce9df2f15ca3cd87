// "Overview" of the selected device, with the external SSH tools.
import { fail, register, rerender, show } from "../app";
import { access, copy } from "../bridge";
import { button, data, h } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import * as store from "../storage";
import { connection, device, deviceName, state } from "../state";
import { openEmbedded } from "./terminal";

export const SSH_PORT_NOT_AUTHORIZED = "This Agent has not authorized its local SSH port in Pairing.";
const METRICS_MAX_AGE_MS = 90_000;
const OWNER_SSH_TARGET = "127.0.0.1:22";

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
    const opened = await access().StartOwnerSSHTunnel(instance);
    state.tunnels.set(opened.id, opened);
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
    const aliasInput = h("input", { name: "ssh-alias", value: alias, placeholder: t("SSH host alias") });
    aliasInput.addEventListener("change", () => store.set(store.KEYS.sshAlias + inst, aliasInput.value));
    root.append(
      h("h1", {}, data(deviceName(d))),
      h(
        "dl",
        { class: "facts" },
        h("dt", {}, t("Instance")), h("dd", {}, data(d.instance, "code")),
        h("dt", {}, t("Profile")), h("dd", {}, data(d.profile)),
        h("dt", {}, t("Verification")), h("dd", {}, v ? t(v.verified ? "Verified" : "Not verified") : t("Not checked")),
        h("dt", {}, t("Pairing")), h("dd", {}, data(d.pairing_id, "code")),
        h("dt", {}, t("Shell")), h("dd", {}, t(d.shell ? "Allowed" : "Not allowed")),
        h("dt", {}, t("Files")), h("dd", {}, data((d.file_roots ?? []).join(", ") || "—")),
        h("dt", {}, t("Tunnels")), h("dd", {}, data((d.exact_tcp_targets ?? []).join(", ") || "—")),
      ),
      h("div", { class: "shortcuts" }, button("Terminal", () => show("terminal")), button("Files", () => show("files")), button("TCP Tunnel", () => show("tunnel"))),
      h(
        "section",
        { class: "health" },
        h("h2", {}, t("Host health")),
        state.metricsCollecting.has(inst)
          ? h("p", { "data-metrics-stage": inst }, t(state.metricsStage.get(inst) ?? "Collecting host information"))
          : h("p", {}, state.metrics.get(inst)?.error ? data(state.metrics.get(inst)?.error ?? "") : t("Collected")),
        button("Refresh host health", () => void collectMetrics(inst).then(() => rerender())),
      ),
      h(
        "section",
        { class: "traffic" },
        h("h2", {}, t("Connection traffic")),
        traffic
          ? h("p", {}, t("Sent {sent} · received {received}", { sent: traffic.sent_bytes, received: traffic.received_bytes }))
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
