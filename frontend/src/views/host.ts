// "Host details": the device's metrics record as a summary (problems first,
// facts, memory and disk bars, addresses), the record itself behind a
// disclosure, and "Analyze with AI".
import type { DeviceMetrics, DiskUsage } from "../../../internal/desktop/bindings/access";
import { fail, register, rerender } from "../app";
import { access } from "../bridge";
import { button, clip, data, fill, h, put, size, when } from "../dom";
import { MISSING, decimal, duration, percent, percentPoints } from "../format";
import { t } from "../i18n";
import { state } from "../state";
import { analyze } from "./ai";

// What went wrong in a collection, one line each: the record's errors,
// then the parts that could not be read. A failed address observation counts
// only when no public address was found another way.
export function problems(m: DeviceMetrics): string[] {
  const out = (m.error ?? "").split("\n").filter((line) => line.trim() !== "");
  if (m.public_ip_error && !m.public_ip) out.push(m.public_ip_error);
  if (m.cpu_usage_unavailable) out.push(t("CPU usage could not be measured."));
  return out;
}

// Used against total as a bar, with both sizes and the share beside it.
export function usageBar(used: number | undefined, total: number | undefined): HTMLElement {
  if (!total || used === undefined) return h("span", { class: "usage missing" }, MISSING);
  const share = used / total;
  return h(
    "span",
    { class: "usage" },
    h("meter", { min: 0, max: total, value: Math.min(used, total), low: total * 0.75, high: total * 0.9, optimum: 0 }),
    h("span", { class: "usage-text" }, fill("{used} of {total} ({share})", { used: size(used), total: size(total), share: percent(share) })),
  );
}

function fact(label: string, value: Node | string | undefined, key: string): Node[] {
  return [h("dt", {}, t(label)), h("dd", { "data-fact": key }, value === undefined || value === "" ? MISSING : value)];
}

function text(value: string | undefined): HTMLElement | undefined {
  return value ? data(value) : undefined;
}

function cpu(m: DeviceMetrics): string | undefined {
  const parts = [m.cpu_model, m.cpu_cores ? t(m.cpu_cores === 1 ? "{count} core" : "{count} cores", { count: m.cpu_cores }) : ""].filter(Boolean);
  return parts.join(" · ") || undefined;
}

function disks(list: DiskUsage[]): HTMLElement {
  if (list.length === 0) return h("p", { class: "empty" }, t("No disks reported."));
  const body = h("tbody", {});
  for (const d of list) {
    body.appendChild(
      h("tr", { "data-mount": d.mount }, h("td", {}, data(d.mount, "code")), h("td", {}, clip(d.device)), h("td", {}, usageBar(d.used_bytes, d.total_bytes))),
    );
  }
  return h("table", { class: "disks" }, h("thead", {}, h("tr", {}, h("th", {}, t("Mount point")), h("th", {}, t("Device")), h("th", {}, t("Use")))), body);
}

function addresses(m: DeviceMetrics): HTMLElement {
  const list = m.addresses ?? [];
  if (list.length === 0) return h("p", { class: "empty" }, t("No addresses reported."));
  const body = h("tbody", {});
  for (const a of list) body.appendChild(h("tr", {}, h("td", {}, data(a.interface)), h("td", {}, data(a.address, "code")), h("td", {}, data(a.scope))));
  return h(
    "div",
    { class: "scroll" },
    h("table", { class: "addresses" }, h("thead", {}, h("tr", {}, h("th", {}, t("Interface")), h("th", {}, t("Address")), h("th", {}, t("Scope")))), body),
  );
}

function summary(m: DeviceMetrics): HTMLElement {
  const issues = problems(m);
  const load = m.cpu_load_1m === undefined ? undefined : decimal(m.cpu_load_1m);
  const usageNow = m.cpu_usage_unavailable || m.cpu_usage_percent === undefined ? undefined : percentPoints(m.cpu_usage_percent);
  const publicIP = m.public_ip
    ? h("span", { title: m.public_ip_error }, data(m.public_ip, "code"), m.public_ip_source ? data(` · ${m.public_ip_source}`, "span", "muted") : null)
    : undefined;
  return h(
    "div",
    { class: "host-summary" },
    issues.length ? h("ul", { class: "problems", role: "alert" }, ...issues.map((p) => h("li", {}, data(p)))) : null,
    h("p", { class: "collected" }, m.checked_at ? fill("Collected {time}", { time: when(m.checked_at) }) : t("Collected"), m.cached ? ` · ${t("cached copy")}` : ""),
    h(
      "dl",
      { class: "facts" },
      ...fact("Host name", text(m.hostname), "hostname"),
      ...fact("Operating system", text(m.os_name), "os"),
      ...fact("Kernel", text(m.kernel), "kernel"),
      ...fact("Architecture", text(m.architecture), "architecture"),
      ...fact("Time zone", text(m.timezone), "timezone"),
      ...fact("Uptime", m.uptime_seconds === undefined ? undefined : duration(m.uptime_seconds), "uptime"),
      ...fact("CPU", text(cpu(m)), "cpu"),
      ...fact("Load (1 min)", load, "load"),
      ...fact("CPU usage", usageNow, "cpu-usage"),
      ...fact("Memory", usageBar(m.memory_used_bytes, m.memory_total_bytes), "memory"),
      ...fact("Disk", usageBar(m.disk_used_bytes, m.disk_total_bytes), "disk"),
      ...fact("Public IP", publicIP, "public-ip"),
    ),
    h("h2", {}, t("Disks")),
    disks(m.disks ?? []),
    h("h2", {}, t("Addresses")),
    addresses(m),
  );
}

register({
  id: "host",
  label: "Host details",
  workspace: true,
  render(root) {
    const inst = state.selected;
    const m = state.metrics.get(inst);
    const snapshot = m ? JSON.stringify(m, null, 2) : "";
    put(
      root,
      h(
        "div",
        { class: "view-header" },
        h("h1", {}, t("Host details")),
        button("Refresh host health", () => {
          void access()
            .GetDeviceMetrics(inst)
            .then((r) => (state.metrics.set(inst, r), rerender()), (e: unknown) => fail(e));
        }),
        button("Analyze with AI", () => analyze(inst, "host-details", snapshot), { disabled: !m }),
      ),
      m ? summary(m) : h("p", { class: "empty" }, t("No host information yet.")),
      m ? h("details", { class: "record" }, h("summary", {}, t("Original record")), data(snapshot, "pre", "metrics")) : null,
    );
  },
});
