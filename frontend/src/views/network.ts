// "网络连通性": the topology of this console, the relays and the devices.
// Written in Chinese only. The three-dimensional scene loads on first need.
import type { NetworkTopology } from "../../../internal/desktop/bindings/access";
import { fail, register } from "../app";
import { access } from "../bridge";
import { clear, data, h } from "../dom";
import { onNetworkProgress } from "../events";
import * as store from "../storage";
import { state } from "../state";

const MAX_NODES = 128;
let shown: NetworkTopology | null = null;
let requestStarted = "";
let cycle = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let running = false;
let scene: { draw(t: NetworkTopology): void; dispose(): void } | null = null;

export function webgl2(): boolean {
  try {
    return document.createElement("canvas").getContext("webgl2") !== null;
  } catch {
    return false;
  }
}

// A record that started before the current request, or before the last
// record shown, is stale.
export function stale(next: NetworkTopology, current: NetworkTopology | null, since: string): boolean {
  if (since && next.started_at < since) return true;
  return current !== null && next.started_at < current.started_at;
}

function draw(): void {
  const flat = document.querySelector<HTMLElement>(".topology-flat");
  if (!flat || !shown) return;
  clear(flat);
  const nodes = (shown.nodes ?? []).slice(0, MAX_NODES);
  const list = h("ul", {});
  for (const n of nodes) list.appendChild(h("li", { class: `node ${n.kind}` }, data(n.name || n.id), " ", data(n.verified ? "✓" : "…")));
  const links = h("tbody", {});
  for (const l of shown.links ?? []) {
    links.appendChild(h("tr", {}, h("td", {}, data(l.source)), h("td", {}, data(l.target)), h("td", {}, data(l.state)), h("td", {}, data(l.duration_ms ? `${Math.round(l.duration_ms * 10) / 10} ms` : ""))));
  }
  flat.append(list, h("table", { class: "links" }, h("thead", {}, h("tr", {}, h("th", {}, "源"), h("th", {}, "目标"), h("th", {}, "状态"), h("th", {}, "耗时"))), links));
  scene?.draw({ ...shown, nodes });
}

async function refresh(): Promise<void> {
  if (running) return;
  running = true;
  const mine = ++cycle;
  requestStarted = new Date().toISOString();
  try {
    const topo = await access().RefreshNetworkTopology();
    if (mine === cycle && !stale(topo, shown, "")) {
      shown = topo;
      draw();
    }
  } catch (e) {
    fail(e, "poll:network");
  } finally {
    running = false;
  }
  schedule();
}

function schedule(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const seconds = store.networkInterval();
  if (seconds > 0 && state.view === "network" && document.visibilityState === "visible") {
    timer = setTimeout(() => void refresh(), seconds * 1000);
  }
}

function stop(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  onNetworkProgress(null);
  if (running) void access().CancelNetworkTopology().catch(() => undefined);
  cycle++;
  running = false;
  scene?.dispose();
  scene = null;
}

document.addEventListener("visibilitychange", () => {
  if (state.view !== "network") return;
  if (document.visibilityState === "hidden") stop();
  else {
    onNetworkProgress(progress);
    void refresh();
  }
});

function progress(topo: NetworkTopology): void {
  if (state.view !== "network" || !running || stale(topo, shown, requestStarted)) return;
  shown = topo;
  draw();
}

register({
  id: "network",
  label: "网络连通性",
  workspace: false,
  leave: stop,
  async render(root) {
    const interval = h("select", { name: "interval" });
    for (const [v, label] of [["10", "10 秒"], ["30", "30 秒"], ["60", "60 秒"], ["0", "手动"]] as const) interval.appendChild(h("option", { value: v }, label));
    interval.value = String(store.networkInterval());
    interval.addEventListener("change", () => (store.set(store.KEYS.networkInterval, interval.value), schedule()));
    const canvasHost = h("div", { class: "scene" });
    root.append(
      h("div", { class: "view-header" }, h("h1", {}, "网络连通性"), h("label", {}, "刷新间隔", interval), h("button", { type: "button", onclick: () => void refresh() }, "立即刷新")),
      canvasHost,
      h("div", { class: "topology-flat" }),
    );
    onNetworkProgress(progress);
    draw();
    if (!running) void refresh();
    if (!webgl2()) {
      canvasHost.append(h("p", { class: "no-webgl" }, "此环境不支持 WebGL 2，仅显示平面拓扑。"));
      return;
    }
    try {
      const mod = await import("../scene");
      if (state.view !== "network") return;
      scene?.dispose();
      scene = mod.createScene(canvasHost);
      draw();
    } catch (e) {
      fail(e);
    }
  },
});
