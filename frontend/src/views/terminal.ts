// "Terminal": one terminal widget per device, kept while the page lives.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { fail, register, registerWork, rerender, show } from "../app";
import { access } from "../bridge";
import { button, h } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import * as shell from "../shell";
import * as store from "../storage";
import { connection, ownerAccess, state } from "../state";

export const DISCONNECT_FIRST = "Disconnect the current shell first.";

interface Widget {
  term: Terminal;
  fit: FitAddon;
  host: HTMLElement;
}
const widgets = new Map<string, Widget>();

function widget(instance: string): Widget {
  let w = widgets.get(instance);
  if (w) return w;
  const term = new Terminal({ convertEol: false, scrollback: 5000, fontSize: 13 });
  const fit = new FitAddon();
  term.loadAddon(fit);
  const host = h("div", { class: "terminal-host", translate: "no" });
  term.open(host);
  const s = shell.shellOf(instance);
  s.sink = term;
  term.onData((text) => {
    if (!s.id) return;
    const id = s.id;
    // Writes of one shell go out one after another.
    s.writes = s.writes.then(() => access().WriteShell(id, shell.encodeBase64(text)).catch((e: unknown) => fail(e)));
  });
  term.onResize(({ rows, cols }) => {
    if (s.id) void access().ResizeShell(s.id, rows, cols).catch((e: unknown) => fail(e));
  });
  w = { term, fit, host };
  widgets.set(instance, w);
  return w;
}

async function open(instance: string, start: (rows: number, cols: number) => Promise<{ id: string }>): Promise<void> {
  const s = shell.shellOf(instance);
  if (shell.isActive(s)) {
    notices.error(t(DISCONNECT_FIRST));
    return;
  }
  const w = widget(instance);
  shell.beginOpen(s);
  rerender();
  let id = "";
  try {
    id = (await start(w.term.rows, w.term.cols)).id;
  } catch (e) {
    fail(e);
  }
  shell.endOpen(s, id);
  if (state.view === "terminal") rerender();
}

export function openShell(instance: string): Promise<void> {
  if (ownerAccess(instance)) {
    const alias = connection(instance)?.owner_host_alias || store.get(store.KEYS.sshAlias + instance) || instance;
    return openEmbedded(instance, alias);
  }
  return open(instance, (rows, cols) => access().StartShellForDevice(instance, rows, cols));
}

export function openEmbedded(instance: string, alias: string): Promise<void> {
  if (state.view !== "terminal") show("terminal");
  return open(instance, (rows, cols) => access().StartEmbeddedOwnerShell(instance, alias, rows, cols));
}

registerWork((instance) => {
  const s = shell.shellOf(instance);
  if (!shell.isActive(s)) return [];
  const id = s.id;
  return [id ? { label: "Shell", stop: () => access().StopShell(id) } : { label: "Shell" }];
});

register({
  id: "terminal",
  label: "Terminal",
  workspace: true,
  render(root) {
    const inst = state.selected;
    const s = shell.shellOf(inst);
    const location = store.choice(store.KEYS.terminalLocation, ["embedded", "native"] as const, "embedded");
    const where = h("select", { name: "terminal-location" }, h("option", { value: "embedded" }, t("In this window")), h("option", { value: "native" }, t("System terminal")));
    where.value = location;
    where.addEventListener("change", () => store.set(store.KEYS.terminalLocation, where.value));
    const w = widget(inst);
    const status = s.opening ? t("Opening…") : s.id ? t("Connected") : s.exitCode !== null ? t("Closed with code {code}", { code: s.exitCode }) : t("Not connected");
    root.append(
      h(
        "div",
        { class: "view-header" },
        h("h1", {}, t("Terminal")),
        h("span", { class: "shell-status" }, status),
        where,
        s.id || s.opening
          ? button("Disconnect", () => void access().StopShell(s.id).catch((e: unknown) => fail(e)), { disabled: !s.id })
          : button("Connect", () => {
              if (where.value === "native") void openNative(inst);
              else void openShell(inst);
            }),
      ),
      w.host,
    );
    requestAnimationFrame(() => {
      try {
        w.fit.fit();
      } catch {
        // not laid out yet
      }
    });
  },
});

async function openNative(instance: string): Promise<void> {
  try {
    const aiToolsLocal = state.config?.capabilities.vibecoding_owner ?? true;
    if (ownerAccess(instance)) {
      if (state.config?.ai_authorization.enabled || !aiToolsLocal) {
        await openShell(instance);
        return;
      }
      await access().OpenNativeSSH(instance);
    } else {
      await access().OpenNativeShell(instance);
    }
  } catch (e) {
    fail(e);
  }
}
