// What the page does with the console's eight events. The frame hands in
// how to redraw and report, so this module never imports it back.
import type { PageEvents } from "../../internal/desktop/bindings/access";
import { applyProgress } from "./ai";
import { fill, size } from "./dom";
import { percent } from "./format";
import { t } from "./i18n";
import * as shell from "./shell";
import { state } from "./state";

export const STAGES: Record<string, string> = {
  "relay-rendezvous": "Verifying identity",
  "direct-connect": "Verifying identity",
  "endpoint-auth": "Waiting for the execution service",
  "logical-auth": "Waiting for the execution service",
  "owner-ready": "Fetching host information",
};

type On = <K extends keyof PageEvents>(name: K, cb: (p: PageEvents[K]) => void) => void;
export type NetworkListener = (p: PageEvents["network:progress"]) => void;
let networkListener: NetworkListener | null = null;
export function onNetworkProgress(l: NetworkListener | null): void {
  networkListener = l;
}

export interface Frame {
  rerender(): void;
  fail(err: unknown): void;
}

export function wireEvents(listen: On, frame: Frame): void {
  const refreshIf = (...views: string[]): void => {
    if (views.includes(state.view)) frame.rerender();
  };
  listen("shell:data", (ev) => shell.onData(ev));
  listen("shell:exit", (ev) => {
    if (shell.onExit(ev)) refreshIf("terminal", "overview");
  });
  listen("transfer:progress", (ev) => {
    state.transfers.set(ev.instance || state.selected, ev);
    refreshTransfer();
  });
  listen("tunnel:opened", (ev) => {
    state.tunnels.set(ev.id, ev);
    refreshIf("tunnel", "overview");
  });
  listen("tunnel:closed", (ev) => {
    state.tunnels.delete(ev.id);
    if (ev.error) frame.fail(ev.error);
    refreshIf("tunnel", "overview", "desktop");
  });
  listen("ai:progress", (ev) => {
    if (applyProgress(ev.instance, ev.response)) refreshIf("ai");
  });
  listen("metrics:progress", (ev) => {
    if (!state.metricsCollecting.has(ev.instance)) return;
    const label = STAGES[ev.stage];
    if (!label) return;
    state.metricsStage.set(ev.instance, label);
    const el = document.querySelector<HTMLElement>(`[data-metrics-stage="${CSS.escape(ev.instance)}"]`);
    if (el) el.textContent = t(label);
  });
  listen("network:progress", (ev) => networkListener?.(ev));
}

// The progress bar of the selected device, updated in place.
export function refreshTransfer(): void {
  const bar = document.querySelector<HTMLProgressElement>("progress.transfer");
  const label = document.querySelector<HTMLElement>(".transfer-label");
  const p = state.transfers.get(state.selected);
  if (!bar || !label || !p) return;
  bar.max = Math.max(p.total, 1);
  bar.value = p.done;
  label.dataset["kind"] = p.kind;
  label.replaceChildren(p.kind === "upload" ? "↑ " : "↓ ", fill("{done} of {total}", { done: size(p.done), total: size(p.total) }));
  const share = label.parentElement?.querySelector(".transfer-share");
  // Rounded down: a transfer one byte short never reads 100 %.
  if (share) share.textContent = p.total > 0 ? percent(Math.floor((p.done / p.total) * 100) / 100) : "";
  label.closest(".progress")?.setAttribute("data-active", "");
}
