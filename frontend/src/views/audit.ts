// "All device audit" and, in a workspace, "Device audit": pages of 50
// records. Paging keeps the first page's snapshot so later pages stay
// consistent until refreshed.
import type { Page, Query } from "../../../internal/desktop/bindings/access";
import { fail, register, rerender } from "../app";
import { access } from "../bridge";
import { button, data, h, when } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import { state } from "../state";

const PAGE_SIZE = 50;
export const RESULTS = ["started", "completed", "exited", "failed", "denied", "canceled"] as const;
const RANGES = ["today", "7d", "30d", "all"] as const;

interface Paging {
  result: string;
  range: (typeof RANGES)[number];
  unassigned: boolean;
  snapshot: number;
  before: number[]; // the before_sequence of each page shown so far
  page: Page | null;
}

const paging = new Map<string, Paging>();

function pagingOf(key: string): Paging {
  let p = paging.get(key);
  if (!p) {
    p = { result: "", range: "all", unassigned: false, snapshot: 0, before: [0], page: null };
    paging.set(key, p);
  }
  return p;
}

export function since(range: Paging["range"], now: Date): string {
  if (range === "all") return "";
  if (range === "today") return new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString();
  return new Date(now.getTime() - (range === "7d" ? 7 : 30) * 86_400_000).toISOString();
}

async function load(instance: string, p: Paging): Promise<void> {
  const q: Query = { limit: PAGE_SIZE };
  if (instance) q.agent_instance = instance;
  if (!instance && p.unassigned) q.unassigned = true;
  if (p.result) q.result = p.result;
  const from = since(p.range, new Date());
  if (from) q.since = from;
  const before = p.before[p.before.length - 1] ?? 0;
  if (before) q.before_sequence = before;
  if (p.snapshot) q.snapshot_sequence = p.snapshot;
  try {
    p.page = await access().ReadAuditPage(q);
    if (!p.snapshot) p.snapshot = p.page.snapshot_sequence;
  } catch (e) {
    fail(e);
  }
}

function restart(p: Paging): void {
  p.snapshot = 0;
  p.before = [0];
  p.page = null;
}

function view(id: string, label: string, workspace: boolean): void {
  register({
    id,
    label,
    workspace,
    async render(root) {
      const inst = workspace ? state.selected : "";
      const p = pagingOf(inst);
      const result = h("select", { name: "audit-result" }, h("option", { value: "" }, t("All results")));
      for (const r of RESULTS) result.appendChild(h("option", { value: r }, t(r)));
      result.value = p.result;
      result.addEventListener("change", () => ((p.result = result.value), restart(p), rerender()));
      const range = h("select", { name: "audit-range" });
      for (const [v, l] of [["today", "Today"], ["7d", "Last 7 days"], ["30d", "Last 30 days"], ["all", "All time"]] as const) range.appendChild(h("option", { value: v }, t(l)));
      range.value = p.range;
      range.addEventListener("change", () => ((p.range = range.value as Paging["range"]), restart(p), rerender()));
      const unassigned = h("input", { type: "checkbox", name: "audit-unassigned", checked: p.unassigned });
      unassigned.addEventListener("change", () => ((p.unassigned = unassigned.checked), restart(p), rerender()));
      const body = h("tbody", {});
      const table = h("table", { class: "audit" }, body);
      root.append(
        h(
          "div",
          { class: "view-header" },
          h("h1", {}, t(label)),
          result,
          range,
          workspace ? "" : h("label", {}, unassigned, t("Unassociated only")),
          button("Refresh", () => (restart(p), rerender())),
          button("Export full signed chain", () => {
            void access()
              .ChooseSaveFile(t("Export audit"), "quarrix-admin-audit.jsonl")
              .then((path) => (path ? access().ExportAudit(path).then(() => notices.success(t("Audit exported."))) : undefined))
              .catch((e: unknown) => fail(e));
          }),
        ),
        table,
      );
      if (!p.page) await load(inst, p);
      for (const r of p.page?.records ?? []) {
        body.appendChild(
          h("tr", { "data-sequence": r.sequence },
            h("td", {}, data(String(r.sequence))), h("td", {}, when(r.time)), h("td", {}, data(r.type)),
            h("td", {}, data(r.agent_instance)), h("td", {}, data(r.result)), h("td", {}, data(r.reason_code ?? ""))),
        );
      }
      const pageNo = p.before.length;
      root.append(
        h(
          "div",
          { class: "actions" },
          button("Previous page", () => void (p.before.pop(), load(inst, p).then(rerender)), { disabled: pageNo <= 1 }),
          h("span", { class: "audit-page" }, t("Page {page} · {total} records", { page: pageNo, total: p.page?.total ?? 0 })),
          button("Next page", () => {
            const next = p.page?.next_before ?? 0;
            if (!next) return;
            p.before.push(next);
            void load(inst, p).then(rerender);
          }, { disabled: !p.page?.has_more }),
        ),
      );
    },
  });
}

view("audit", "All device audit", false);
view("device-audit", "Device audit", true);
