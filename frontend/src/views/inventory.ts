// "Inventory & backup": the device inventory export and the encrypted
// controller backup with its recovery (the backup is written in Chinese).
import type { ControllerBackupInfo } from "../../../internal/desktop/bindings/access";
import { fail, loadConfig, loadDashboard, register, show } from "../app";
import { access } from "../bridge";
import { button, h, put } from "../dom";
import { dateTime } from "../format";
import { t } from "../i18n";
import * as notices from "../notices";

export const PASSWORD_LENGTH = "备份密码须为 12 到 1024 个字符。";
export const PASSWORD_MISMATCH = "两次输入的密码不一致。";

// The refusal of a new backup password, or "".
export function checkBackupPassword(password: string, again: string): string {
  const n = [...password].length;
  if (n < 12 || n > 1024) return PASSWORD_LENGTH;
  if (password !== again) return PASSWORD_MISMATCH;
  return "";
}

// The new recovery folder under the chosen parent, joined the way the
// parent's own path is written.
export function recoveryFolder(parent: string, nowMs: number): string {
  const sep = parent.includes("\\") ? "\\" : "/";
  const base = parent.endsWith(sep) ? parent.slice(0, -1) : parent;
  return `${base}${sep}Sorvane-Recovery-${nowMs}`;
}

function describe(info: ControllerBackupInfo): string {
  return `身份：${info.subject}（${info.instance}） · 设备数：${info.devices} · 备份时间：${dateTime(info.created_at)}`;
}

async function exportInventory(): Promise<void> {
  try {
    const path = await access().ChooseSaveFile(t("Export inventory"), "quarrix-device-inventory.json");
    if (!path) return;
    await access().ExportDeviceInventory(path);
    notices.success(t("Inventory exported."));
  } catch (e) {
    fail(e);
  }
}

function password(name: string): HTMLInputElement {
  return h("input", { type: "password", name, autocomplete: "new-password", maxlength: 1024 });
}

function createSection(): HTMLElement {
  const first = password("backup-password");
  const again = password("backup-password-again");
  const result = h("p", { class: "backup-result" });
  const create = async (): Promise<void> => {
    const bad = checkBackupPassword(first.value, again.value);
    if (bad) return notices.error(bad);
    try {
      const path = await access().ChooseSaveFile("保存控制器备份", "Sorvane-control.sorvane-backup");
      if (!path) return;
      const info = await access().ExportControllerBackup(path, first.value);
      result.textContent = `备份已创建。${describe(info)}`;
    } catch (e) {
      fail(e);
    } finally {
      first.value = "";
      again.value = "";
    }
  };
  return h(
    "section",
    { class: "backup-create" },
    h("h2", {}, "创建加密备份"),
    h("label", {}, "备份密码", first),
    h("label", {}, "再次输入密码", again),
    h("button", { type: "button", "data-action": "create-backup", onclick: () => void create() }, "创建备份"),
    result,
  );
}

function restoreSection(): HTMLElement {
  const secret = h("input", { type: "password", name: "restore-password", autocomplete: "off", maxlength: 1024 });
  const result = h("p", { class: "restore-result" });
  let restored = "";
  const activate = h("button", { type: "button", "data-action": "activate", disabled: true }, "接管为当前控制器");
  const restore = async (): Promise<void> => {
    try {
      const file = await access().ChooseOpenFile("选择控制器备份");
      if (!file) return;
      const info = await access().InspectControllerBackup(file, secret.value);
      if (!window.confirm(`从此备份恢复？\n${describe(info)}`)) return;
      const parent = await access().ChooseRecoveryParent();
      if (!parent) return;
      const done = await access().RestoreControllerBackup(file, secret.value, recoveryFolder(parent, Date.now()));
      restored = done.config_path ?? "";
      result.textContent = `已恢复到新文件夹。${describe(done)}`;
      activate.disabled = !restored;
    } catch (e) {
      fail(e);
    } finally {
      secret.value = "";
    }
  };
  activate.addEventListener("click", () => {
    if (!restored || !window.confirm("接管后，本机将改用恢复的控制器配置。继续吗？")) return;
    void access()
      .ActivateRestoredController(restored)
      .then(async () => {
        notices.success("已接管恢复的控制器。");
        await loadConfig();
        await loadDashboard();
      }, (e: unknown) => fail(e));
  });
  return h(
    "section",
    { class: "backup-restore" },
    h("h2", {}, "从备份恢复"),
    h("label", {}, "备份密码", secret),
    h("button", { type: "button", "data-action": "restore", onclick: () => void restore() }, "选择备份并恢复"),
    activate,
    result,
  );
}

register({
  id: "inventory",
  label: "Inventory & backup",
  workspace: false,
  render(root) {
    put(root, 
      h("h1", {}, t("Inventory & backup")),
      h(
        "section",
        { class: "inventory" },
        h("h2", {}, t("Device inventory")),
        button("Export inventory", () => void exportInventory()),
        button("Open files", () => show("files")),
      ),
      createSection(),
      restoreSection(),
    );
  },
});
