// "Tasks": the running work of the device workspaces, and the saved
// installations (that list is written in Chinese only).
import type { SavedInstallation } from "../../../internal/desktop/bindings/access";
import { fail, register, rerender, runningWork, selectDevice } from "../app";
import { access } from "../bridge";
import { button, data, h } from "../dom";
import { t } from "../i18n";
import { deviceName, devices } from "../state";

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
    root.append(
      h("h1", {}, t("Tasks")),
      running.childElementCount ? h("table", { class: "running" }, running) : h("p", {}, t("Nothing is running.")),
      h("h2", {}, "已保存的安装"),
      h("table", { class: "saved" }, saved),
    );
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
