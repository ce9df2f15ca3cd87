// "AI Operator": one conversation per device.
import type { AIChatResponse, DesktopAccess } from "../../../internal/desktop/bindings/access";
import * as ai from "../ai";
import { fail, register, registerWork, rerender, show } from "../app";
import { access, errorText } from "../bridge";
import { append, button, data, h } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import { state } from "../state";

type Decide = "ApproveAITool" | "ApproveAITask" | "RejectAITool";

async function turn(instance: string, call: () => Promise<AIChatResponse>): Promise<void> {
  const c = ai.conversation(instance);
  try {
    ai.applyResponse(c, await call());
  } catch (e) {
    ai.failTurn(c, errorText(e));
  }
  if (state.view === "ai") rerender();
}

export function send(instance: string, prompt: string): void {
  const c = ai.conversation(instance);
  if (!ai.bridgeComplete()) return notices.error(t(ai.AI_BRIDGE_INCOMPLETE));
  if (!prompt.trim() || prompt.length > ai.PROMPT_LIMIT || ai.busy(c) || c.readOnly) return;
  ai.beginTurn(c, prompt);
  c.draft = "";
  rerender();
  void turn(instance, () => access().AIChatForDevice(c.id, instance, prompt));
}

function decide(instance: string, method: Decide): void {
  const c = ai.conversation(instance);
  if (!ai.bridgeComplete()) return notices.error(t(ai.AI_BRIDGE_INCOMPLETE));
  const approval = c.proposal?.approval_id ?? "";
  c.proposal = null;
  c.phase = "running";
  // Reached by name, as an older bridge may lack one of them.
  const fn: DesktopAccess[Decide] = access()[method];
  void turn(instance, () => fn(c.id, approval));
}

// "Analyze with AI": fills the prompt without sending it.
export function analyze(instance: string, section: string, snapshot: string): void {
  ai.conversation(instance).draft = ai.analysisPrompt(instance, section, snapshot);
  show("ai");
}

registerWork((instance) => {
  const c = ai.conversation(instance);
  return ai.busy(c)
    ? [{ label: "AI task", stop: () => access().CancelAIForDevice(instance), halt: () => access().StopAIForDevice(instance) }]
    : [];
});

register({
  id: "ai",
  label: "AI Operator",
  workspace: true,
  async render(root) {
    const inst = state.selected;
    const c = ai.conversation(inst);
    const prompt = h("textarea", { name: "prompt", maxlength: ai.PROMPT_LIMIT, class: "prompt" });
    prompt.value = c.draft;
    prompt.addEventListener("input", () => (c.draft = prompt.value));
    const log = h("div", { class: "conversation" });
    for (const m of c.messages) log.appendChild(h("div", { class: `message ${m.role}${m.ok ? "" : " failed"}` }, data(m.text, "pre")));
    for (const r of c.results) log.appendChild(h("div", { class: `result${r.ok ? "" : " failed"}` }, data(`${r.name}: ${r.output || r.error || ""}`, "pre")));
    const p = c.proposal;
    const context = h("p", { class: "ai-context" });
    append(root, [
      h("div", { class: "view-header" }, h("h1", {}, t("AI Operator")), h("span", { class: "phase", "data-phase": c.phase }, t(c.phase))),
      context,
      log,
      p
        ? h(
            "section",
            { class: "proposal" },
            h("p", {}, data(`${p.name} · ${p.risk}`)),
            data(p.summary, "div"),
            data(JSON.stringify(p.arguments, null, 2), "pre"),
            button("Approve once", () => decide(inst, "ApproveAITool")),
            (p.plan ?? []).length > 0 ? button("Approve displayed plan", () => decide(inst, "ApproveAITask")) : null,
            button("Reject", () => decide(inst, "RejectAITool")),
          )
        : null,
      prompt,
      h(
        "div",
        { class: "actions" },
        button("Send", () => send(inst, prompt.value), { disabled: ai.busy(c) || c.readOnly }),
        button("Stop task", () => {
          if (!ai.bridgeComplete()) return notices.error(t(ai.AI_BRIDGE_INCOMPLETE));
          void access()
            .StopAIForDevice(inst)
            .then(() => {
              c.phase = "stopped";
              c.proposal = null;
              notices.success(t("Stopped. Completed changes and independent tunnels remain; a disconnected command may still run."));
              rerender();
            }, (e: unknown) => fail(e));
        }),
        button("New conversation", () => {
          const old = c.id;
          Object.assign(c, { id: "", taskId: "", phase: "idle", messages: [], proposal: null, results: [], readOnly: false });
          if (old) void access().ResetAIConversation(old).catch((e: unknown) => fail(e));
          rerender();
        }),
      ),
    ]);
    try {
      const ctx = await access().GetAIOperatorContext(inst);
      context.append(data(`${ctx.platform} · ${ctx.account} · ${ctx.execution_mode}`), ctx.error ? data(` · ${ctx.error}`) : "");
    } catch (e) {
      fail(e, "ai:context");
    }
  },
});
