// "全局 AI": one task over up to 20 paired devices, written in Chinese only.
// A prepared task waits for the owner's confirmation; any change to what it
// was prepared from cancels it.
import type { FleetInvestigation, FleetReview, FleetReviewDevice } from "../../../internal/desktop/bindings/access";
import { addPoll, fail, register, rerender, show } from "../app";
import { access } from "../bridge";
import { clear, data, h, put } from "../dom";
import * as notices from "../notices";
import { Poll } from "../poll";
import { deviceName, devices, state } from "../state";
import { SECTIONS } from "./checks";

export const MAX_DEVICES = 20;
export const TOO_MANY = "最多选择 20 台设备。";
export const NEED_INSTRUCTION = "请输入任务说明。";
const NEED_DEVICE = "请至少选择一台设备。";
export const MODES = [
  ["investigate", "调查"],
  ["operator", "运维操作"],
  ["review", "只读巡检"],
] as const;
const SECTION_NAMES: Record<string, string> = {
  "host-services": "服务",
  "host-firewall": "防火墙",
  "host-network": "网络",
  "host-logs": "系统日志",
};
const STATE_NAMES: Record<string, string> = {
  idle: "空闲",
  awaiting_approval: "等待确认",
  validating: "校验中",
  running: "运行中",
  summarizing: "汇总中",
  completed: "已完成",
  failed: "失败",
  cancelled: "已取消",
  partial: "部分完成",
  not_run: "未运行",
  not_dispatched: "未派发",
  stopped: "已停止",
  unknown: "结果未知",
  interrupted: "已中断",
};
const LIVE = ["running", "validating", "awaiting_approval", "summarizing"];

const form = { instances: [] as string[], mode: "investigate", sections: [] as string[], instruction: "" };
let review: FleetReview | null = null;
let loaded = false;
// The prepared task that waits for the owner's confirmation.
let prepared = "";

function stateName(s: string): string {
  return STATE_NAMES[s] ?? s;
}

// A change to what the prepared task was made from drops it.
function changed(): void {
  if (!prepared) return;
  const id = prepared;
  prepared = "";
  review = null;
  void access().CancelFleetReview(id).catch(() => {});
  rerender();
}

// The refusal before preparing, or "".
export function checkRequest(instances: string[], mode: string, instruction: string): string {
  if (instances.length === 0) return NEED_DEVICE;
  if (instances.length > MAX_DEVICES) return TOO_MANY;
  if (mode !== "review" && !instruction.trim()) return NEED_INSTRUCTION;
  return "";
}

async function prepare(): Promise<void> {
  const bad = checkRequest(form.instances, form.mode, form.instruction);
  if (bad) return notices.error(bad);
  try {
    review = await access().PrepareFleetReview({
      mode: form.mode,
      instances: [...form.instances],
      sections: form.mode === "review" ? [...form.sections] : [],
      instruction: form.instruction,
    });
    prepared = review.id;
  } catch (e) {
    fail(e);
  }
  rerender();
}

// Prepares a saved read-only task again for the devices it did not finish.
export async function prepareAgain(saved: FleetReview): Promise<void> {
  const unfinished = (saved.devices ?? []).filter((d) => d.report.state !== "completed").map((d) => d.instance);
  form.instances = unfinished.slice(0, MAX_DEVICES);
  form.mode = "review";
  form.sections = [...(saved.sections ?? [])];
  form.instruction = saved.instruction;
  loaded = true;
  await prepare();
  show("fleet");
}

async function start(): Promise<void> {
  if (!prepared) return;
  const id = prepared;
  prepared = "";
  try {
    review = await access().StartFleetReview(id);
    poll.start(false);
  } catch (e) {
    fail(e);
  }
  rerender();
}

async function reload(): Promise<void> {
  try {
    review = await access().GetFleetReview();
  } catch (e) {
    fail(e, "poll:fleet");
  }
  if (state.view === "fleet") rerender();
}

async function stop(): Promise<void> {
  if (!review) return;
  await access().CancelFleetReview(review.id).catch((e: unknown) => fail(e));
  prepared = "";
  await reload();
}

async function resolve(d: FleetReviewDevice, approvalId: string, approve: boolean, wholePlan: boolean): Promise<void> {
  if (!review) return;
  try {
    review = await access().ResolveFleetApproval(review.id, d.instance, approvalId, approve, wholePlan);
  } catch (e) {
    fail(e);
  }
  rerender();
}

// GetFleetReview 1.5 s after each answer while the started task is live.
const poll = new Poll({
  name: "fleet",
  periodMs: () => 1500,
  afterAnswer: true,
  whileHidden: true,
  active: () => state.unlocked && !prepared && LIVE.includes(review?.state ?? ""),
  run: reload,
});
addPoll(poll);

function picker(): HTMLElement {
  const list = h("div", { class: "fleet-devices" });
  for (const d of devices().filter((x) => x.pairing_id)) {
    const box = h("input", { type: "checkbox", name: "fleet-device", value: d.instance, checked: form.instances.includes(d.instance) });
    box.addEventListener("change", () => {
      if (box.checked && form.instances.length >= MAX_DEVICES) {
        box.checked = false;
        notices.error(TOO_MANY);
        return;
      }
      form.instances = box.checked ? [...form.instances, d.instance] : form.instances.filter((i) => i !== d.instance);
      changed();
      count.textContent = `已选择 ${form.instances.length} / ${MAX_DEVICES} 台`;
    });
    list.appendChild(h("label", {}, box, data(deviceName(d))));
  }
  const count = h("p", { class: "fleet-count" }, `已选择 ${form.instances.length} / ${MAX_DEVICES} 台`);
  return h("fieldset", {}, h("legend", {}, "设备"), count, list);
}

function rows(r: FleetReview): HTMLElement {
  const body = h("tbody", {});
  for (const d of r.devices ?? []) {
    const proposal = d.task?.proposal;
    body.appendChild(
      h(
        "tr",
        { "data-instance": d.instance },
        h("td", {}, data(d.name || d.instance)),
        h("td", {}, data(`${d.provider} · ${d.model}`)),
        h("td", {}, data(d.endpoint)),
        h("td", { class: "report-state" }, stateName(d.report.state)),
        h("td", {}, data(d.report.summary ?? d.task?.message ?? "")),
        h(
          "td",
          { class: "actions" },
          proposal
            ? h(
                "div",
                { class: "fleet-proposal" },
                data(`${proposal.name} · ${proposal.risk} · ${proposal.summary}`),
                h("button", { type: "button", onclick: () => void resolve(d, proposal.approval_id, true, false) }, "批准一次"),
                h("button", { type: "button", onclick: () => void resolve(d, proposal.approval_id, true, true) }, "批准整个计划"),
                h("button", { type: "button", onclick: () => void resolve(d, proposal.approval_id, false, false) }, "拒绝"),
              )
            : null,
        ),
      ),
    );
  }
  return h(
    "table",
    { class: "fleet-rows" },
    h("thead", {}, h("tr", {}, ...["设备", "模型", "接口地址", "状态", "结果", ""].map((c) => h("th", {}, c)))),
    body,
  );
}

// What an investigation found, and what it could not establish.
function investigation(inv: FleetInvestigation): HTMLElement {
  const body = h("tbody", {});
  for (const f of inv.findings ?? []) {
    body.appendChild(h("tr", {}, h("td", {}, data(f.instance)), h("td", {}, data(f.question)), h("td", {}, data(f.answer)), h("td", {}, data(f.status)), h("td", {}, data(f.evidence_quote))));
  }
  const unknowns = h("ul", { class: "fleet-unknowns" });
  for (const u of inv.unknowns ?? []) unknowns.appendChild(h("li", {}, data(u)));
  return h(
    "div",
    { class: "fleet-investigation" },
    h("p", {}, "调查目标：", data(inv.goal), ` · 第 ${inv.round} 轮 · `, data(inv.phase)),
    inv.explanation ? data(inv.explanation, "p") : null,
    body.childElementCount
      ? h("table", { class: "fleet-findings" }, h("thead", {}, h("tr", {}, ...["设备", "问题", "结论", "状态", "证据摘录"].map((c) => h("th", {}, c)))), body)
      : h("p", {}, "暂无调查结论。"),
    unknowns.childElementCount ? h("div", {}, h("h3", {}, "未确定事项"), unknowns) : null,
  );
}

register({
  id: "fleet",
  label: "全局 AI",
  workspace: false,
  render(root) {
    const mode = h("select", { name: "fleet-mode" });
    for (const [v, label] of MODES) mode.appendChild(h("option", { value: v }, label));
    mode.value = form.mode;
    mode.addEventListener("change", () => {
      form.mode = mode.value;
      changed();
      rerender();
    });
    const sections = h("fieldset", { class: "fleet-sections" }, h("legend", {}, "只读检查项（仅只读巡检）"));
    for (const s of SECTIONS) {
      const box = h("input", { type: "checkbox", name: "fleet-section", value: s, checked: form.sections.includes(s), disabled: form.mode !== "review" });
      box.addEventListener("change", () => {
        form.sections = box.checked ? [...form.sections, s] : form.sections.filter((x) => x !== s);
        changed();
      });
      sections.appendChild(h("label", {}, box, SECTION_NAMES[s] ?? s));
    }
    const instruction = h("textarea", { name: "fleet-instruction", maxlength: 2000, placeholder: "任务说明（调查和运维操作必填）" });
    instruction.value = form.instruction;
    instruction.addEventListener("input", () => {
      form.instruction = instruction.value;
      changed();
    });
    const status = h("div", { class: "fleet-status" });
    const r = review;
    if (r && r.state !== "idle") {
      put(status, 
        h("p", {}, "状态：", h("span", { class: "fleet-state", "data-state": r.state }, stateName(r.state)), r.code ? " · " : "", r.code ? data(r.code, "code") : null),
        r.summary_model ? h("p", {}, "汇总模型：", data(`${r.summary_model.provider} · ${r.summary_model.model}`)) : null,
        r.checkpoint_error ? h("p", { class: "failure" }, data(r.checkpoint_error)) : null,
        rows(r),
        r.investigation ? investigation(r.investigation) : null,
        r.summary ? data(r.summary, "pre", "fleet-summary") : null,
        r.analysis ? data(r.analysis, "pre", "fleet-analysis") : null,
      );
    }
    const actions = h("div", { class: "actions" });
    if (prepared) {
      put(actions, 
        h("p", {}, "请核对上面的模型和接收设备，确认后开始。"),
        h("button", { type: "button", "data-action": "start", onclick: () => void start() }, "确认并开始"),
        h("button", { type: "button", onclick: () => changed() }, "取消"),
      );
    } else {
      put(actions, h("button", { type: "button", "data-action": "prepare", onclick: () => void prepare() }, "准备任务"));
      if (r && LIVE.includes(r.state)) put(actions, h("button", { type: "button", "data-action": "stop", onclick: () => void stop() }, "停止"));
    }
    clear(root);
    put(root, 
      h("h1", {}, "全局 AI"),
      picker(),
      h("label", {}, "任务类型", mode),
      sections,
      h("label", { class: "wide" }, "任务说明", instruction),
      actions,
      status,
    );
    if (!loaded) {
      loaded = true;
      void reload();
    }
  },
});
