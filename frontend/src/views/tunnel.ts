// "TCP Tunnel": map a local port to a target the pairing allows.
import { fail, register, registerWork, rerender } from "../app";
import { access, copy } from "../bridge";
import { button, clip, data, h, timeLeft } from "../dom";
import { MISSING } from "../format";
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
  // Counted from the request, so the time shown never overstates what is left.
  const asked = Date.now();
  try {
    const opened = await access().StartTunnelForDevice(instance, d.listen, d.target, d.minutes);
    state.tunnels.set(opened.id, opened);
    state.tunnelEnds.set(opened.id, asked + d.minutes * 60_000);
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
    for (const id of state.tunnelEnds.keys()) if (!state.tunnels.has(id)) state.tunnelEnds.delete(id);
    const rows = h("tbody", {});
    for (const tn of state.tunnels.values()) {
      if (tn.instance && tn.instance !== inst) continue;
      const end = state.tunnelEnds.get(tn.id);
      rows.appendChild(
        h("tr", { "data-id": tn.id },
          h("td", {}, data(tn.listen, "code")),
          h("td", {}, clip(tn.target, "code")),
          h("td", {}, end === undefined ? h("span", { title: t("Not known for a tunnel opened elsewhere") }, MISSING) : timeLeft(end)),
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
      h("h2", {}, t("Active tunnels")),
      rows.childElementCount
        ? h("table", { class: "tunnels" },
            h("thead", {}, h("tr", {}, h("th", {}, t("Local address")), h("th", {}, t("Target")), h("th", {}, t("Time left")), h("th", {}))),
            rows)
        : h("p", { class: "empty" }, t("No active tunnels.")),
    );
  },
});
