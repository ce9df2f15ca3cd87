// "Host details": the device's metrics record, with "Analyze with AI".
import { fail, register, rerender } from "../app";
import { access } from "../bridge";
import { button, data, h } from "../dom";
import { t } from "../i18n";
import { state } from "../state";
import { analyze } from "./ai";

register({
  id: "host",
  label: "Host details",
  workspace: true,
  render(root) {
    const inst = state.selected;
    const m = state.metrics.get(inst);
    const snapshot = m ? JSON.stringify(m, null, 2) : "";
    root.append(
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
      m ? data(snapshot, "pre", "metrics") : h("p", {}, t("No host information yet.")),
    );
  },
});
