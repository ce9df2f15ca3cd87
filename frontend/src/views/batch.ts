// "Batch dispatch": one reviewed command run on chosen devices, one after
// another.
import type { HostCommandResult } from "../../../internal/desktop/bindings/access";
import { register, rerender } from "../app";
import { access, errorText } from "../bridge";
import { button, clear, data, h, put } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import { deviceName, devices, state } from "../state";

export const NOT_REVIEWED = "Tick the review box before running the command.";
export const UNKNOWN_RESULT = "Connection errors may leave the result unknown. Inspect before retrying.";
export const SKIPPED = "Skipped · not dispatched";
const MAX_COMMAND = 16_384;
const SHELLS = [
  ["linux", "Linux shell"],
  ["darwin", "macOS shell"],
  ["windows", "Windows PowerShell"],
] as const;

type Outcome = { kind: "waiting" | "running" | "skipped" } | { kind: "done"; result: HostCommandResult } | { kind: "error"; error: string };

const form = { targets: [] as string[], shell: "linux", command: "", reviewed: false };
const outcomes = new Map<string, Outcome>();
let running = false;
let stopRequested = false;

// Devices a batch may reach: configured, and paired with shell access.
export function batchTargets() {
  const configured = state.dashboard?.configured_instances ?? [];
  return devices().filter((d) => d.pairing_id && d.shell && configured.includes(d.instance));
}

// The result as the owner reads it: exit code, truncation, output, errors.
export function resultText(r: HostCommandResult): string {
  let s = `exit=${r.exit_code}`;
  if (r.truncated) s += ` ${t("[output truncated]")}`;
  if (r.stdout) s += `\n${r.stdout}`;
  if (r.stderr) s += `\n${r.stderr}`;
  return s;
}

async function run(): Promise<void> {
  if (running) return;
  if (!form.reviewed) return notices.error(t(NOT_REVIEWED));
  if (!form.targets.length) return notices.error(t("Choose at least one device."));
  if (!form.command.trim()) return notices.error(t("Type the command first."));
  running = true;
  stopRequested = false;
  const targets = [...form.targets];
  const command = form.command;
  const shell = form.shell;
  outcomes.clear();
  for (const inst of targets) outcomes.set(inst, { kind: "waiting" });
  rerender();
  for (const inst of targets) {
    if (stopRequested) {
      outcomes.set(inst, { kind: "skipped" });
      continue;
    }
    outcomes.set(inst, { kind: "running" });
    refresh();
    try {
      outcomes.set(inst, { kind: "done", result: await access().RunHostCommand(inst, shell, command) });
    } catch (e) {
      outcomes.set(inst, { kind: "error", error: errorText(e) });
    }
    refresh();
  }
  running = false;
  rerender();
}

function stopRemaining(): void {
  stopRequested = true;
  for (const [inst, o] of outcomes) if (o.kind === "waiting") outcomes.set(inst, { kind: "skipped" });
  refresh();
}

function refresh(): void {
  if (state.view === "batch") rerender();
}

function outcomeCell(o: Outcome | undefined): HTMLElement {
  if (!o) return h("span", {});
  switch (o.kind) {
    case "waiting":
      return h("span", {}, t("Waiting"));
    case "running":
      return h("span", {}, t("Running…"));
    case "skipped":
      return h("span", { class: "skipped" }, t(SKIPPED));
    case "done":
      return data(resultText(o.result), "pre", "result");
    case "error":
      return h("div", { class: "failure" }, data(o.error, "pre"), h("p", {}, t(UNKNOWN_RESULT)));
  }
}

register({
  id: "batch",
  label: "Batch dispatch",
  workspace: false,
  render(root) {
    const review = h("input", { type: "checkbox", name: "batch-reviewed", checked: form.reviewed });
    review.addEventListener("change", () => (form.reviewed = review.checked));
    // Any change to what would run needs a fresh review.
    const unreview = (): void => {
      form.reviewed = false;
      review.checked = false;
    };
    const list = h("tbody", {});
    for (const d of batchTargets()) {
      const box = h("input", { type: "checkbox", name: "batch-target", value: d.instance, checked: form.targets.includes(d.instance), disabled: running });
      box.addEventListener("change", () => {
        form.targets = box.checked ? [...form.targets, d.instance] : form.targets.filter((i) => i !== d.instance);
        unreview();
      });
      list.appendChild(h("tr", { "data-instance": d.instance }, h("td", {}, box), h("td", {}, data(deviceName(d))), h("td", { class: "outcome" }, outcomeCell(outcomes.get(d.instance)))));
    }
    const shell = h("select", { name: "batch-shell" });
    for (const [v, label] of SHELLS) shell.appendChild(h("option", { value: v }, t(label)));
    shell.value = form.shell;
    shell.addEventListener("change", () => ((form.shell = shell.value), unreview()));
    const command = h("textarea", { name: "batch-command", maxlength: MAX_COMMAND, placeholder: t("Command") });
    command.value = form.command;
    command.addEventListener("input", () => ((form.command = command.value), unreview()));
    clear(root);
    put(root, 
      h("h1", {}, t("Batch dispatch")),
      list.childElementCount ? h("table", { class: "batch-targets" }, list) : h("p", {}, t("No configured device grants shell access.")),
      h("label", {}, t("Target shell"), shell),
      h("label", { class: "wide" }, t("Command"), command),
      h("label", {}, review, t("I have reviewed this command and the chosen devices.")),
      h(
        "div",
        { class: "actions" },
        button("Run on selected devices", () => void run(), { disabled: running, "data-action": "run" }),
        button("Stop remaining", stopRemaining, { disabled: !running, "data-action": "stop" }),
      ),
    );
  },
});
