// "Scheduled checks": read-only checks of devices on an interval, their
// editor and their last report.
import type { CheckPolicy, CheckReport } from "../../../internal/desktop/bindings/access";
import { fail, kickChecks, live, register } from "../app";
import { access } from "../bridge";
import { button, data, h, put, when } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import { device, deviceName, devices, state } from "../state";

export const REMOVE_CHECK = "Remove this scheduled check?";
export const SECTIONS = ["host-services", "host-firewall", "host-network", "host-logs"] as const;
const SECTION_LABELS: Record<string, string> = {
  "host-services": "Services",
  "host-firewall": "Firewall",
  "host-network": "Network",
  "host-logs": "System logs",
};
const INTERVALS = [15, 60, 360, 1440] as const;
const INTERVAL_LABELS: Record<number, string> = { 15: "Every 15 minutes", 60: "Every hour", 360: "Every 6 hours", 1440: "Every day" };
const LIMITS = { name: 120, instruction: 2000 };

export function checkName(inst: string): string {
  const d = device(inst);
  return d ? deviceName(d) : inst;
}

function intervalText(minutes: number): string {
  const known = INTERVAL_LABELS[minutes];
  return known ? t(known) : t("Every {minutes} minutes", { minutes });
}

// Bad values of the editor, before any call: our texts.
export function checkEditor(p: { instance: string; name: string; instruction: string; cpu: number; memory: number; disk: number }): string {
  if (!p.instance) return "Choose a device first.";
  const name = p.name.trim();
  if (!name || name.length > LIMITS.name) return "Name the check (up to 120 characters).";
  if (p.instruction.length > LIMITS.instruction) return "The review policy is limited to 2,000 characters.";
  for (const v of [p.cpu, p.memory, p.disk]) {
    if (!Number.isInteger(v) || v < 50 || v > 99) return "Thresholds must be whole percentages from 50 to 99.";
  }
  return "";
}

async function runNow(p: CheckPolicy): Promise<void> {
  try {
    await access().RunCheckNow(p.id);
    notices.success(t("Check started."));
  } catch (e) {
    fail(e);
  }
  await kickChecks();
}

async function remove(p: CheckPolicy): Promise<void> {
  if (!window.confirm(t(REMOVE_CHECK))) return;
  try {
    await access().DeleteCheckPolicy(p.id);
  } catch (e) {
    fail(e);
  }
  await kickChecks();
}

function editor(old: CheckPolicy | null): void {
  const target = h("select", { name: "check-device" });
  for (const d of devices().filter((x) => x.pairing_id)) target.appendChild(h("option", { value: d.instance, translate: "no" }, deviceName(d)));
  target.value = old?.instance ?? target.value;
  const name = h("input", { name: "check-name", maxlength: LIMITS.name, value: old?.name ?? "" });
  const interval = h("select", { name: "check-interval" });
  // A stored interval outside the usual four stays selectable, so saving
  // another field does not change it.
  const minutes = old?.interval_minutes ?? 60;
  for (const m of new Set<number>([...INTERVALS, minutes])) interval.appendChild(h("option", { value: m }, intervalText(m)));
  interval.value = String(minutes);
  const instruction = h("textarea", { name: "check-instruction", maxlength: LIMITS.instruction });
  instruction.value = old?.instruction ?? "";
  const enabled = h("input", { type: "checkbox", name: "check-enabled", checked: old?.enabled ?? true });
  const sections = SECTIONS.map((s) => h("input", { type: "checkbox", name: "check-section", value: s, checked: (old?.sections ?? []).includes(s) }));
  const threshold = (name: string, v: number) => h("input", { type: "number", name, min: 50, max: 99, value: v });
  const cpu = threshold("check-cpu", old?.cpu_threshold ?? 90);
  const memory = threshold("check-memory", old?.memory_threshold ?? 90);
  const disk = threshold("check-disk", old?.disk_threshold ?? 85);
  const approved = h("input", { type: "checkbox", name: "check-approved" });
  const dialog = h(
    "dialog",
    { class: "check-editor" },
    h("h2", {}, t(old ? "Edit scheduled check" : "New scheduled check")),
    h("label", {}, t("Device"), target),
    h("label", {}, t("Task name"), name),
    h("label", {}, t("Interval"), interval),
    h("label", {}, t("Review policy"), instruction),
    h("label", {}, enabled, t("Enabled")),
    h("fieldset", {}, h("legend", {}, t("Read-only sections")), ...sections.map((s) => h("label", {}, s, t(SECTION_LABELS[s.value] ?? s.value)))),
    h("label", {}, t("CPU threshold (%)"), cpu),
    h("label", {}, t("Memory threshold (%)"), memory),
    h("label", {}, t("Disk threshold (%)"), disk),
    h("label", {}, approved, t("I approve running these read-only checks on this device.")),
    h(
      "div",
      { class: "actions" },
      button("Save", () => {
        const bad = checkEditor({
          instance: target.value,
          name: name.value,
          instruction: instruction.value,
          cpu: Number(cpu.value),
          memory: Number(memory.value),
          disk: Number(disk.value),
        });
        if (bad) return notices.error(t(bad));
        const policy: CheckPolicy = {
          id: old?.id ?? "",
          instance: target.value,
          name: name.value.trim(),
          enabled: enabled.checked,
          interval_minutes: Number(interval.value),
          instruction: instruction.value,
          sections: sections.filter((s) => s.checked).map((s) => s.value),
          cpu_threshold: Number(cpu.value),
          memory_threshold: Number(memory.value),
          disk_threshold: Number(disk.value),
          binding: old?.binding ?? "",
          provider_binding: old?.provider_binding ?? "",
        };
        const wasApproved = approved.checked;
        // The approval counts for this save only.
        approved.checked = false;
        void access()
          .SaveCheckPolicy(policy, wasApproved)
          .then(
            async () => {
              dialog.close();
              dialog.remove();
              notices.success(t("Scheduled check saved."));
              await kickChecks();
            },
            (e: unknown) => fail(e),
          );
      }),
      button("Cancel", () => (dialog.close(), dialog.remove())),
    ),
  );
  document.body.appendChild(dialog);
  dialog.showModal();
}

function report(r: CheckReport): void {
  const findings = h("ul", { class: "findings" });
  for (const f of r.findings ?? []) {
    findings.appendChild(h("li", { "data-severity": f.severity }, h("strong", {}, t(f.severity)), " ", data(f.message), " · ", data(f.source, "code"), data(f.evidence, "pre")));
  }
  const evidence = Object.entries(r.evidence ?? {}).map(([k, v]) => h("details", {}, h("summary", { translate: "no" }, k), data(v, "pre")));
  const dialog = h(
    "dialog",
    { class: "check-report" },
    h("h2", {}, t("Check report")),
    h("p", {}, data(checkName(r.instance)), " · ", t(r.state), " · ", r.checked_at ? when(r.checked_at) : t("Never")),
    h("p", {}, t("Resources"), ": ", t(r.resource), " · ", t("Security"), ": ", t(r.security), r.code ? " · " : "", r.code ? data(r.code, "code") : null),
    r.summary ? data(r.summary, "pre", "summary") : null,
    findings,
    ...evidence,
    button("Close", () => (dialog.close(), dialog.remove())),
  );
  document.body.appendChild(dialog);
  dialog.showModal();
}

function fillTable(el: HTMLElement): void {
  const v = state.checks;
  const policies = v?.policies ?? [];
  if (!policies.length) {
    el.appendChild(h("p", {}, t("No scheduled checks yet.")));
    return;
  }
  const body = h("tbody", {});
  policies.forEach((p, i) => {
    const st = (v?.statuses ?? []).find((s) => s.policy_id === p.id) ?? v?.statuses?.[i];
    const rep = (v?.reports ?? []).find((r) => r.policy_id === p.id);
    body.appendChild(
      h(
        "tr",
        { "data-check": p.id },
        h("td", {}, data(p.name)),
        h("td", {}, data(checkName(p.instance))),
        h("td", {}, intervalText(p.interval_minutes)),
        h("td", { class: "state" }, p.enabled ? t(st?.state ?? "not_run") : t("Disabled")),
        h("td", {}, st?.checked_at ? when(st.checked_at) : t("Never")),
        h(
          "td",
          { class: "actions" },
          button("Run now", () => void runNow(p)),
          button("Edit", () => editor(p)),
          button("Delete", () => void remove(p)),
          rep ? button("Report", () => report(rep)) : null,
        ),
      ),
    );
  });
  el.appendChild(
    h(
      "table",
      { class: "checks" },
      h("thead", {}, h("tr", {}, ...["Task name", "Device", "Interval", "State", "Last check", ""].map((c) => h("th", {}, c ? t(c) : "")))),
      body,
    ),
  );
}

register({
  id: "checks",
  label: "Scheduled checks",
  workspace: false,
  render(root) {
    const table = live("checks", fillTable);
    put(root, h("div", { class: "view-header" }, h("h1", {}, t("Scheduled checks")), button("New check", () => editor(null))), table);
    void kickChecks();
  },
});
