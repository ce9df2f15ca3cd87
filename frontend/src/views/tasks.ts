// "Tasks": the running work of the device workspaces, and the saved
// installations (that list is written in Chinese only).
import type { SavedFleetTask, SavedInstallation } from "../../../internal/desktop/bindings/access";
import { fail, register, rerender, runningWork, selectDevice } from "../app";
import { access } from "../bridge";
import { button, data, h } from "../dom";
import { t } from "../i18n";
import { deviceName, devices } from "../state";
import { prepareAgain } from "./fleet";

register({
  id: "tasks",
  label: "Tasks",
  workspace: false,
  async render(root) {
    const running = h("tbody", {});
    for (const d of devices()) {
      for (const w of runningWork(d.instance)) {
        const stop = w.halt ?? w.stop;
        running.appendChild(
          h("tr", { "data-instance": d.instance },
            h("td", {}, data(deviceName(d))),
            h("td", {}, t(w.label)),
            h("td", {},
              button("Open", () => void selectDevice(d.instance)),
              stop ? button("Stop", () => void stop().then(rerender, (e: unknown) => fail(e))) : null,
            ),
          ),
        );
      }
    }
    const saved = h("tbody", {});
    const fleet = h("tbody", {});
    root.append(
      h("h1", {}, t("Tasks")),
      running.childElementCount ? h("table", { class: "running" }, running) : h("p", {}, t("Nothing is running.")),
      h("h2", {}, "已保存的安装"),
      h("table", { class: "saved" }, saved),
      h("h2", {}, "已保存的全局任务"),
      h("table", { class: "saved-fleet" }, fleet),
    );
    void fillSavedFleet(fleet);
    let installs: SavedInstallation[] = [];
    try {
      installs = (await access().ListSavedInstallations()) ?? [];
    } catch (e) {
      fail(e, "tasks:installations");
    }
    for (const i of installs) {
      saved.appendChild(
        h("tr", { "data-installation": i.id },
          h("td", {}, "安装"), h("td", {}, data(`${i.subject} · ${i.platform} · ${i.state}`)),
          h("td", {}, i.state === "completed" ? "" : h("button", { type: "button", onclick: () => void access().ResumeInstallation(i.id).catch((e: unknown) => fail(e)) }, "继续")),
        ),
      );
    }
  },
});

// Saved fleet tasks: a read-only one can be prepared again for the devices
// it did not finish.
async function fillSavedFleet(body: HTMLElement): Promise<void> {
  let tasks: SavedFleetTask[] = [];
  try {
    tasks = (await access().ListSavedFleetTasks()) ?? [];
  } catch (e) {
    fail(e, "tasks:fleet");
  }
  for (const s of tasks) {
    const r = s.review;
    const readOnly = !r.mode || r.mode === "review";
    const unfinished = (r.devices ?? []).filter((d) => d.report.state !== "completed").length;
    body.appendChild(
      h("tr", { "data-fleet-task": r.id },
        h("td", {}, "全局任务"),
        h("td", {}, data(`${r.instruction || r.mode || ""} · ${s.updated_at}`)),
        h("td", {}, `未完成 ${unfinished} 台`),
        h("td", {}, readOnly && unfinished > 0 ? h("button", { type: "button", onclick: () => void prepareAgain(r) }, "重新准备") : ""),
      ),
    );
  }
}
