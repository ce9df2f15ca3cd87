// "Remote desktop": a desktop client on this computer through a channel to
// the device's desktop service.
import type { RemoteDesktopOpened } from "../../../internal/desktop/bindings/access";
import { fail, register, rerender } from "../app";
import { access, errorText } from "../bridge";
import { button, data, h, timeLeft } from "../dom";
import { MISSING, dateTime, instant } from "../format";
import { t } from "../i18n";
import * as notices from "../notices";
import * as store from "../storage";
import { platformOf, state } from "../state";

const PORTS = { rdp: 3389, vnc: 5900 } as const;
type Protocol = keyof typeof PORTS;
const starting = new Set<string>();

// Errors that name a known cause read as an explanation; others are cut.
export function desktopError(text: string): string {
  if (text.includes("desktop-client-unavailable")) return t("Install a remote desktop client on this computer, then try again.");
  if (text.includes("desktop-service-unavailable")) return t("The desktop service on the device did not answer correctly.");
  if (text.includes("target-not-authorized") || text.includes("owner-unavailable")) return t("The device has not authorized this desktop port.");
  if (text.includes("desktop-closed")) return t("The desktop channel has ended.");
  return [...text].slice(0, 500).join("");
}

export function stored(instance: string): { protocol: Protocol; port: number } {
  const fallback = platformOf(instance) === "darwin" ? { protocol: "vnc" as const, port: 5900 } : { protocol: "rdp" as const, port: 3389 };
  return (
    store.object(store.KEYS.desktop + instance, (v) => {
      const protocol = v["protocol"];
      const port = v["port"];
      if ((protocol !== "rdp" && protocol !== "vnc") || typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535) return null;
      return { protocol, port };
    }) ?? fallback
  );
}

async function start(instance: string, protocol: Protocol, port: number): Promise<void> {
  if (starting.has(instance)) return;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return notices.error(t("The service port must be from 1 to 65535."));
  store.setObject(store.KEYS.desktop + instance, { protocol, port });
  starting.add(instance);
  rerender();
  try {
    await access().StartRemoteDesktop(instance, protocol, port);
  } catch (e) {
    notices.error(desktopError(errorText(e)));
  } finally {
    starting.delete(instance);
  }
  rerender();
}

register({
  id: "desktop",
  label: "Remote desktop",
  workspace: true,
  async render(root) {
    const inst = state.selected;
    const s = stored(inst);
    const protocol = h("select", { name: "protocol" }, h("option", { value: "rdp" }, "RDP"), h("option", { value: "vnc" }, "VNC"));
    protocol.value = s.protocol;
    const port = h("input", { type: "number", name: "port", min: 1, max: 65535, value: s.port });
    protocol.addEventListener("change", () => (port.value = String(PORTS[protocol.value as Protocol])));
    const sessions = h("tbody", {});
    root.append(
      h("h1", {}, t("Remote desktop")),
      h(
        "div",
        { class: "toolbar" },
        h("label", {}, t("Protocol"), protocol),
        h("label", {}, t("Service port"), port),
        button("Open desktop client", () => void start(inst, protocol.value as Protocol, Number(port.value)), { disabled: starting.has(inst) }),
      ),
      h("h2", {}, t("Desktop sessions")),
      h(
        "table",
        { class: "desktop-sessions" },
        h("thead", {}, h("tr", {}, h("th", {}, t("Protocol")), h("th", {}, t("Local address")), h("th", {}, t("Time left")), h("th", {}))),
        sessions,
      ),
    );
    let list: RemoteDesktopOpened[] = [];
    try {
      list = (await access().GetRemoteDesktopSessions()) ?? [];
    } catch (e) {
      fail(e);
    }
    const mine = list.filter((x) => !x.instance || x.instance === inst);
    if (mine.length === 0) sessions.appendChild(h("tr", { class: "empty" }, h("td", { colspan: 4 }, t("No desktop sessions."))));
    for (const r of mine) {
      const ends = instant(r.expires_at);
      sessions.appendChild(
        h("tr", { "data-id": r.id },
          h("td", {}, data(r.protocol.toUpperCase())),
          h("td", {}, data(r.listen, "code")),
          h("td", { title: t("Ends {time}", { time: dateTime(r.expires_at) }) }, Number.isNaN(ends) ? MISSING : timeLeft(ends)),
          h("td", {},
            button("Open again", () => void access().OpenRemoteDesktop(r.id).catch((e: unknown) => notices.error(desktopError(errorText(e))))),
            button("Stop channel", () => void access().StopTunnel(r.id).then(rerender, (e: unknown) => fail(e))),
          ),
        ),
      );
    }
  },
});
