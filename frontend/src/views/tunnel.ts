// "TCP Tunnel": map a local port to a target the pairing allows.
import { fail, register, registerWork, rerender } from "../app";
import { access, copy } from "../bridge";
import { button, data, h } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import * as store from "../storage";
import { device, state, tunnelEnabled } from "../state";

export const TUNNEL_DISABLED = "TCP Tunnel is disabled for this device in Settings.";

interface Draft {
  listen: string;
  target: string;
  minutes: number;
}

export function draft(instance: string): Draft {
  const stored = store.object(store.KEYS.tunnelDraft + instance, (v) => ({
    listen: typeof v["listen"] === "string" && v["listen"] ? v["listen"] : "127.0.0.1:0",
    target: typeof v["target"] === "string" ? v["target"] : "",
    minutes: typeof v["minutes"] === "number" && Number.isInteger(v["minutes"]) && v["minutes"] >= 1 && v["minutes"] <= 30 ? v["minutes"] : 30,
  }));
  return stored ?? { listen: "127.0.0.1:0", target: "", minutes: 30 };
}

async function start(instance: string, d: Draft): Promise<void> {
  if (!tunnelEnabled(instance)) return notices.error(t(TUNNEL_DISABLED));
  store.setObject(store.KEYS.tunnelDraft + instance, d);
  state.tunnelStarting.add(instance);
  try {
    const opened = await access().StartTunnelForDevice(instance, d.listen, d.target, d.minutes);
    state.tunnels.set(opened.id, opened);
  } catch (e) {
    fail(e);
  } finally {
    state.tunnelStarting.delete(instance);
  }
  rerender();
}

registerWork((instance) => {
  const work: { label: string; stop?: () => Promise<void> }[] = [];
  for (const tn of state.tunnels.values()) {
    if (tn.instance === instance) work.push({ label: "Tunnel", stop: () => access().StopTunnel(tn.id) });
  }
  if (state.tunnelStarting.has(instance)) work.push({ label: "Tunnel being started" });
  return work;
});

register({
  id: "tunnel",
  label: "TCP Tunnel",
  workspace: true,
  render(root) {
    const inst = state.selected;
    const d = draft(inst);
    const listen = h("input", { name: "listen", value: d.listen });
    const target = h("input", { name: "target", value: d.target, list: "tunnel-targets" });
    const minutes = h("input", { name: "minutes", type: "number", min: 1, max: 30, value: d.minutes });
    const targets = h("datalist", { id: "tunnel-targets" });
    for (const x of device(inst)?.exact_tcp_targets ?? []) targets.appendChild(h("option", { value: x }));
    const read = (): Draft => ({ listen: listen.value, target: target.value, minutes: Math.min(30, Math.max(1, Math.trunc(Number(minutes.value)) || 30)) });
    const rows = h("tbody", {});
    for (const tn of state.tunnels.values()) {
      if (tn.instance && tn.instance !== inst) continue;
      rows.appendChild(
        h("tr", { "data-id": tn.id }, h("td", {}, data(tn.listen, "code")), h("td", {}, data(tn.target, "code")),
          h("td", {}, button("Stop", () => void access().StopTunnel(tn.id).catch((e: unknown) => fail(e))))),
      );
    }
    root.append(
      h("h1", {}, t("TCP Tunnel")),
      h(
        "form",
        { class: "tunnel-form", onsubmit: (e: Event) => (e.preventDefault(), void start(inst, read())) },
        h("label", {}, t("Local listen address"), listen),
        h("label", {}, t("Remote target"), target, targets),
        h("label", {}, t("Minutes"), minutes),
        h("button", { type: "submit" }, t("Start mapping")),
        button("Copy mapping command", () => {
          const r = read();
          void access()
            .OwnerSSHForwardCommand(inst, r.listen, r.target)
            .then((cmd) => copy(cmd))
            .then(() => notices.success(t("Copied.")), (e: unknown) => fail(e));
        }),
      ),
      h("table", { class: "tunnels" }, rows),
    );
  },
});
