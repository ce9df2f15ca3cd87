// The console's polls: periods, what they call, and when they run.
import { addPoll, fail, kickChecks, refreshLive, rerender } from "./app";
import { access, has } from "./bridge";
import type { UpdateView } from "../../internal/desktop/bindings/access";
import { Poll } from "./poll";
import { state } from "./state";

export function definePolls(): void {
  addPoll(
    new Poll({
      name: "update",
      periodMs: () => 2000,
      whileHidden: true,
      overlap: true,
      active: () => state.unlocked && has("GetDesktopUpdate"),
      run: async () => {
        try {
          updateView = await access().GetDesktopUpdate();
        } catch (e) {
          fail(e, "poll:update");
        }
        refreshLive("update");
      },
    }),
  );
  addPoll(
    new Poll({
      name: "presence",
      periodMs: () => 60_000,
      active: () => state.unlocked,
      run: async () => {
        try {
          const list = (await access().GetFleetPresence()) ?? [];
          state.presenceFailed = false;
          state.presence.clear();
          for (const p of list) state.presence.set(p.instance, p);
        } catch (e) {
          state.presenceFailed = true;
          fail(e, "poll:presence");
        }
        if (state.view === "devices") rerender();
      },
    }),
  );
  addPoll(
    new Poll({
      name: "connections",
      periodMs: () => 15_000,
      active: () => state.unlocked,
      run: async () => {
        try {
          const [evidence, states] = await Promise.all([access().GetConnectionEvidence(), access().GetConnectionStates()]);
          for (const [inst, v] of Object.entries(evidence ?? {})) {
            const old = state.verification.get(inst);
            // A record replaces the last verification only when at least as new.
            if (!old || (v.checked_at ?? "") >= (old.checked_at ?? "")) state.verification.set(inst, v);
          }
          state.connections.clear();
          for (const [inst, c] of Object.entries(states ?? {})) state.connections.set(inst, c);
        } catch (e) {
          fail(e, "poll:connections");
        }
      },
    }),
  );
  addPoll(
    new Poll({
      name: "traffic",
      periodMs: () => 5000,
      active: () => state.unlocked && state.selected !== "",
      run: async () => {
        const inst = state.selected;
        try {
          state.traffic.set(inst, await access().GetDeviceTraffic(inst));
        } catch (e) {
          fail(e, "poll:traffic");
        }
      },
    }),
  );
  addPoll(
    new Poll({
      name: "checks",
      periodMs: () => 10_000,
      whileHidden: true,
      active: () => state.unlocked,
      run: kickChecks,
    }),
  );
  addPoll(
    new Poll({
      name: "external-ai",
      periodMs: () => 3000,
      // Not while the create dialog is open or the owner edits the section.
      active: () => state.unlocked && !document.querySelector("dialog.create-grant[open]") && !document.activeElement?.closest(".ai-auth-form"),
      run: async () => {
        try {
          state.externalAI = await access().GetExternalAIAuthorizations();
        } catch (e) {
          fail(e, "poll:external-ai");
        }
        refreshLive("external-ai");
      },
    }),
  );
}

export let updateView: UpdateView | null = null;
export function setUpdateView(u: UpdateView): void {
  updateView = u;
}
