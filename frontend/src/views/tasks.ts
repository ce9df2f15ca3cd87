// "Tasks": the running work of the device workspaces, and the saved
// installations (that list is written in Chinese only).
import type { SavedFleetTask, SavedInstallation } from "../../../internal/desktop/bindings/access";
import { fail, register, rerender, runningWork, selectDevice } from "../app";
import { access } from "../bridge";
import { button, clip, data, h, when } from "../dom";
import { MISSING } from "../format";
import { t } from "../i18n";
import { deviceName, devices } from "../state";
import { MODES, prepareAgain } from "./fleet";

function head(...labels: string[]): HTMLElement {
  return h("thead", {}, h("tr", {}, ...labels.map((l) => h("th", {}, l))));
}

function empty(columns: number, text: string): HTMLElement {
  return h("tr", { class: "empty" }, h("td", { colspan: columns }, text));
}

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
      running.childElementCount
        ? h("table", { class: "running" }, head(t("Device"), t("Work"), ""), running)
        : h("p", { class: "empty" }, t("Nothing is running.")),
      h("h2", {}, "已保存的安装"),
      h("table", { class: "saved" }, head("设备", "平台", "状态", "过期时间", ""), saved),
      h("h2", {}, "已保存的全局任务"),
      h("table", { class: "saved-fleet" }, head("任务", "类型", "更新时间", "未完成", ""), fleet),
    );
    void fillSavedFleet(fleet);
    let installs: SavedInstallation[] = [];
    try {
      installs = (await access().ListSavedInstallations()) ?? [];
    } catch (e) {
      fail(e, "tasks:installations");
    }
    if (installs.length === 0) saved.appendChild(empty(5, "没有已保存的安装。"));
    for (const i of installs) {
      saved.appendChild(
        h("tr", { "data-installation": i.id },
          h("td", {}, data(i.subject)), h("td", {}, data(i.platform)), h("td", {}, data(i.state)),
          h("td", {}, i.expires_at > 0 ? when(i.expires_at * 1000) : MISSING),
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
  if (tasks.length === 0) body.appendChild(empty(5, "没有已保存的全局任务。"));
  for (const s of tasks) {
    const r = s.review;
    const readOnly = !r.mode || r.mode === "review";
    const unfinished = (r.devices ?? []).filter((d) => d.report.state !== "completed").length;
    body.appendChild(
      h("tr", { "data-fleet-task": r.id },
        h("td", {}, r.instruction ? clip(r.instruction) : MISSING),
        h("td", {}, MODES.find(([m]) => m === (r.mode || "review"))?.[1] ?? data(r.mode ?? "")),
        h("td", {}, when(s.updated_at)),
        h("td", {}, `${unfinished} 台`),
        h("td", {}, readOnly && unfinished > 0 ? h("button", { type: "button", onclick: () => void prepareAgain(r) }, "重新准备") : ""),
      ),
    );
  }
}
