// "Files": the remote browser, the editor and transfers of the selected device.
import type { RemoteFileEntry } from "../../../internal/desktop/bindings/access";
import { fail, register, registerWork, rerender } from "../app";
import { access, errorText } from "../bridge";
import { button, clip, data, h, size, when } from "../dom";
import { refreshTransfer } from "../events";
import * as f from "../files";
import { MISSING, bytes, count } from "../format";
import { t } from "../i18n";
import * as notices from "../notices";
import * as store from "../storage";
import { device, filesOf, state } from "../state";
import { sshAlias } from "./overview";

const PAGE = 100;

function roots(instance: string): string[] {
  return filesOf(instance).ownerMode ? ["/"] : (device(instance)?.file_roots ?? []);
}

function modeName(instance: string): "owner" | "paired" {
  return filesOf(instance).ownerMode ? "owner" : "paired";
}

function remember(instance: string, path: string): void {
  const fs = filesOf(instance);
  fs.path = path;
  fs.page = 0;
  store.set(`${store.KEYS.remotePath}${instance}:${modeName(instance)}`, path);
}

async function listing(instance: string): Promise<RemoteFileEntry[]> {
  const fs = filesOf(instance);
  const r = roots(instance);
  if (!fs.path) fs.path = f.insideRoot(store.get(`${store.KEYS.remotePath}${instance}:${modeName(instance)}`) ?? "", r);
  try {
    return (await f.listRemote(instance, modeName(instance), fs.path)).entries ?? [];
  } catch (e) {
    if (!fs.ownerMode && errorText(e).includes("outside-authorized-root") && r[0] && fs.path !== r[0]) {
      remember(instance, r[0]);
      return (await f.listRemote(instance, modeName(instance), r[0])).entries ?? [];
    }
    throw e;
  }
}

// Asks what to do about an existing target: cancel, skip, replace or keep both.
function conflictDialog(name: string): Promise<"cancel" | "skip" | "replace" | "keep"> {
  return new Promise((resolve) => {
    const dialog = h("dialog", { class: "conflict" }, h("p", {}, t("The remote file already exists:"), " ", data(name)));
    const answer = (a: "cancel" | "skip" | "replace" | "keep"): void => {
      dialog.close();
      dialog.remove();
      resolve(a);
    };
    dialog.append(
      h("div", { class: "actions" },
        button("Cancel", () => answer("cancel")),
        button("Skip", () => answer("skip")),
        button("Replace", () => answer("replace")),
        button("Keep both", () => answer("keep")),
      ),
    );
    document.body.appendChild(dialog);
    dialog.showModal();
  });
}

function announce(kind: "Upload" | "Download", r: { bytes: number; sha256?: string }): void {
  notices.success(t(`${kind} complete: {bytes} · {hash}`, { bytes: bytes(r.bytes), hash: (r.sha256 ?? "").slice(0, 16) }));
}

export async function upload(instance: string, localPath: string, dir: string, replaceBox = false): Promise<void> {
  if (!instance) return notices.error(t(f.NO_DEVICE));
  if (!dir) return notices.error(t(f.NO_REMOTE_DIR));
  let name = localPath.split(/[\\/]/).pop() ?? "";
  let overwrite = replaceBox;
  for (;;) {
    try {
      const target = f.joinPath(dir, name);
      const r = await f.enqueue(instance, () => access().UploadFileForDevice(instance, localPath, target, overwrite), true);
      announce("Upload", r);
      return;
    } catch (e) {
      if (replaceBox || !f.CONFLICT.test(errorText(e))) return fail(e);
      const a = await conflictDialog(name);
      if (a === "cancel") return;
      if (a === "skip") return notices.success(t("Upload skipped."));
      if (a === "replace") overwrite = true;
      if (a === "keep") {
        const next = window.prompt(t("New name"), f.copyName(name));
        if (next === null) return;
        if (!f.oneComponent(next)) return notices.error(t(f.ONE_COMPONENT));
        name = next;
      }
    }
  }
}

async function download(instance: string, entry: RemoteFileEntry): Promise<void> {
  const remote = f.joinPath(filesOf(instance).path, entry.name);
  const local = await access().ChooseSaveFile(t("Save download"), entry.name).catch((e: unknown) => (fail(e), ""));
  if (!local) return;
  try {
    announce("Download", await f.enqueue(instance, () => access().DownloadFileForDevice(instance, remote, local)));
  } catch (e) {
    fail(e);
  }
}

async function rename(instance: string, entry: RemoteFileEntry): Promise<void> {
  const name = window.prompt(t("New name"), entry.name);
  if (name === null) return;
  if (!f.oneComponent(name)) return notices.error(t(f.ONE_COMPONENT));
  const dir = filesOf(instance).path;
  await f
    .enqueue(instance, () => access().RenameRemotePathForDevice(instance, f.joinPath(dir, entry.name), f.joinPath(dir, name), false), true)
    .catch((e: unknown) => fail(e));
  rerender();
}

async function newFolder(instance: string): Promise<void> {
  const name = window.prompt(t("New folder name"), "");
  if (name === null) return;
  if (!f.oneComponent(name)) return notices.error(t(f.ONE_COMPONENT));
  const dir = filesOf(instance).path;
  if (!dir) return notices.error(t(f.NO_REMOTE_DIR));
  await f.enqueue(instance, () => access().MakeRemoteDirectoryForDevice(instance, f.joinPath(dir, name)), true).catch((e: unknown) => fail(e));
  rerender();
}

async function removeEntry(instance: string, entry: RemoteFileEntry): Promise<void> {
  if (!window.confirm(t("Remove this remote file or empty directory?"))) return;
  await f
    .enqueue(instance, () => access().RemoveRemotePathForDevice(instance, f.joinPath(filesOf(instance).path, entry.name)), true)
    .catch((e: unknown) => fail(e));
  rerender();
}

async function edit(instance: string, entry: RemoteFileEntry): Promise<void> {
  try {
    const file = await f.enqueue(instance, () => access().OpenRemoteTextForDevice(instance, f.joinPath(filesOf(instance).path, entry.name)));
    filesOf(instance).editor = { path: file.path, content: file.content, sha256: file.sha256, dirty: false };
    rerender();
  } catch (e) {
    fail(e);
  }
}

async function save(instance: string, force: boolean): Promise<void> {
  const ed = filesOf(instance).editor;
  if (!ed) return;
  if (force && !window.confirm(t("Force overwrite even if the remote file changed since download?"))) return;
  try {
    const r = await f.enqueue(instance, () => access().SaveRemoteTextForDevice(instance, ed.path, ed.content, ed.sha256, force), true);
    ed.sha256 = r.sha256 ?? ed.sha256;
    ed.dirty = false;
    announce("Upload", r);
    rerender();
  } catch (e) {
    fail(e);
  }
}

async function setOwnerMode(instance: string, on: boolean): Promise<void> {
  if (f.busy(instance)) return notices.error(t(f.WAIT_FILE_OP));
  const alias = sshAlias(instance) || instance;
  try {
    await access().SetOwnerFileMode(instance, alias, on);
    if (on) store.set(store.KEYS.sshAlias + instance, alias);
    const fs = filesOf(instance);
    fs.ownerMode = on;
    fs.path = "";
    fs.page = 0;
  } catch (e) {
    fail(e);
  }
  rerender();
}

registerWork((instance) => (f.busy(instance) ? [{ label: "File operation" }] : []));

register({
  id: "files",
  label: "Files",
  workspace: true,
  async render(root) {
    const inst = state.selected;
    const fs = filesOf(inst);
    const pathInput = h("input", { name: "remote-path", value: fs.path, "aria-label": t("Remote path") });
    pathInput.addEventListener("change", () => {
      remember(inst, f.insideRoot(pathInput.value, roots(inst)));
      rerender();
    });
    const owner = h("input", { type: "checkbox", name: "owner-mode", checked: fs.ownerMode });
    owner.addEventListener("change", () => {
      owner.checked = fs.ownerMode;
      void setOwnerMode(inst, !fs.ownerMode);
    });
    const replaceBox = h("input", { type: "checkbox", name: "replace" });
    const list = h("table", { class: "remote-list" }, h("thead", {}, h("tr", {}, h("th", {}, t("Name")), h("th", {}, t("Size")), h("th", {}, t("Modified")), h("th", {}))));
    // Filled in place by each progress event of the selected device.
    const progress = h(
      "div",
      { class: "progress" },
      h(
        "table",
        { class: "transfers" },
        h("thead", {}, h("tr", {}, h("th", {}, t("Transfer")), h("th", {}, t("Progress")), h("th", {}))),
        h("tbody", {}, h("tr", {}, h("td", { class: "transfer-label" }), h("td", {}, h("progress", { class: "transfer", max: 1, value: 0 })), h("td", { class: "transfer-share" }))),
      ),
      h("p", { class: "empty transfer-empty" }, t("No transfer yet.")),
    );
    root.append(
      h("div", { class: "view-header" }, h("h1", {}, t("Files")), h("label", {}, owner, t("Owner file mode"))),
      h(
        "div",
        { class: "toolbar" },
        pathInput,
        button("Up", () => (remember(inst, f.insideRoot(f.parentPath(fs.path), roots(inst))), rerender())),
        // Asked for by the owner: the device's folders are read again.
        button("Refresh", () => (f.dropListings(inst), rerender())),
        button("New folder", () => void newFolder(inst)),
        button("Upload file", () => {
          void access()
            .ChooseOpenFile(t("Choose a file to upload"))
            .then((p) => (p ? upload(inst, p, fs.path, replaceBox.checked).then(() => rerender()) : undefined), (e: unknown) => fail(e));
        }),
        h("label", {}, replaceBox, t("Replace existing")),
      ),
      progress,
      list,
    );
    refreshTransfer();
    if (fs.editor) root.appendChild(editor(inst));
    if (!fs.path && roots(inst).length === 0) {
      list.prepend(h("caption", {}, t(f.NO_REMOTE_DIR)));
      return;
    }
    let entries: RemoteFileEntry[] = [];
    try {
      entries = await listing(inst);
    } catch (e) {
      fail(e);
      return;
    }
    pathInput.value = fs.path;
    const body = h("tbody", {});
    if (entries.length === 0) body.appendChild(h("tr", { class: "empty" }, h("td", { colspan: 4 }, t("This folder is empty."))));
    const pages = Math.max(1, Math.ceil(entries.length / PAGE));
    fs.page = Math.min(fs.page, pages - 1);
    for (const e of entries.slice(fs.page * PAGE, (fs.page + 1) * PAGE)) {
      const dir = e.kind === "dir" || e.kind === "directory";
      body.appendChild(
        h(
          "tr",
          { "data-name": e.name },
          h("td", { class: "name" }, dir ? h("button", { type: "button", class: "link clip", translate: "no", title: e.name, onclick: () => (remember(inst, f.joinPath(fs.path, e.name)), rerender()) }, `${e.name}/`) : clip(e.name)),
          h("td", {}, dir ? "" : size(e.size)),
          h("td", {}, e.modified_unix_nano ? when(Math.floor(e.modified_unix_nano / 1e6)) : MISSING),
          h(
            "td",
            { class: "actions" },
            dir ? null : button("Edit", () => void edit(inst, e)),
            dir ? null : button("Download", () => void download(inst, e)),
            button("Rename", () => void rename(inst, e)),
            button("Remove", () => void removeEntry(inst, e)),
          ),
        ),
      );
    }
    list.appendChild(body);
    if (pages > 1) {
      list.after(
        h(
          "div",
          { class: "toolbar pager" },
          button("Previous page", () => ((fs.page = Math.max(0, fs.page - 1)), rerender()), { disabled: fs.page === 0 }),
          h("span", { class: "page" }, t("Page {page} of {pages} · {count} entries", { page: fs.page + 1, pages, count: count(entries.length) })),
          button("Next page", () => ((fs.page += 1), rerender()), { disabled: fs.page >= pages - 1 }),
        ),
      );
    }
  },
});

function editor(inst: string): HTMLElement {
  const ed = filesOf(inst).editor;
  if (!ed) return h("div", {});
  const area = h("textarea", { class: "editor", name: "editor", spellcheck: "false", translate: "no" });
  area.value = ed.content;
  area.addEventListener("input", () => {
    ed.content = area.value;
    ed.dirty = true;
  });
  const force = h("input", { type: "checkbox", name: "force" });
  return h(
    "section",
    { class: "editor-pane" },
    h("p", {}, clip(ed.path, "code"), " · SHA-256 ", data(ed.sha256, "code", "sha")),
    area,
    h(
      "div",
      { class: "actions" },
      h("label", {}, force, t("Force")),
      button("Save and upload", () => void save(inst, force.checked)),
      button("Close editor", () => {
        if (ed.dirty && !window.confirm(t("Discard the unsaved changes?"))) return;
        filesOf(inst).editor = null;
        rerender();
      }),
    ),
  );
}
