// Start-up, unlock, the frame and the polls.
import { access, errorText, has, on } from "./bridge";
import { button, clear, data, h } from "./dom";
import { resolve, setLanguage, t } from "./i18n";
import * as notices from "./notices";
import { Poll } from "./poll";
import * as store from "./storage";
import { device, deviceName, state } from "./state";
import { wireEvents } from "./events";

export interface View {
  id: string;
  label: string;
  workspace: boolean;
  render(root: HTMLElement): void | Promise<void>;
  leave?(): void;
}

const views = new Map<string, View>();
let main: HTMLElement;
let titleWhere: HTMLElement;
let tabsRow: HTMLElement;
let contextBar: HTMLElement;
let versionEl: HTMLElement;
let leaveCurrent: (() => void) | undefined;
export const polls: Poll[] = [];

export function register(v: View): void {
  views.set(v.id, v);
}

export const CHOOSE_DEVICE_FIRST = "Choose a device first.";

export function applyAppearance(): void {
  document.documentElement.dataset["theme"] = store.theme();
  document.documentElement.dataset["density"] = store.density();
}

export function fail(err: unknown, key = ""): void {
  notices.error(errorText(err), key);
}

// Shows a view; workspace views need a selected device.
export function show(id: string): void {
  const v = views.get(id);
  if (!v) return;
  if (v.workspace && !state.selected) {
    notices.error(t(CHOOSE_DEVICE_FIRST));
    return;
  }
  leaveCurrent?.();
  leaveCurrent = v.leave?.bind(v);
  state.view = id;
  rerender();
  kickPoll("connections");
}

export function rerender(): void {
  const v = views.get(state.view);
  if (!v || !main) return;
  renderChrome();
  clear(main);
  main.dataset["view"] = v.id;
  void Promise.resolve(v.render(main)).catch((e: unknown) => fail(e));
}

// Parts of a view that a poll refreshes in place, so typing elsewhere in
// the view is not lost: elements marked data-live="name" are refilled.
const liveFills = new Map<string, (el: HTMLElement) => void>();
export function live(name: string, fill: (el: HTMLElement) => void): HTMLElement {
  liveFills.set(name, fill);
  const el = h("div", { "data-live": name });
  fill(el);
  return el;
}

export function refreshLive(name: string): void {
  const fill = liveFills.get(name);
  if (!fill) return;
  for (const el of document.querySelectorAll<HTMLElement>(`[data-live="${name}"]`)) {
    clear(el);
    fill(el);
  }
}

export function kickPoll(name: string): void {
  polls.find((p) => p.name === name)?.kick();
}

function renderChrome(): void {
  const v = views.get(state.view);
  const d = state.selected ? device(state.selected) : undefined;
  clear(titleWhere);
  if (v?.workspace && d) titleWhere.append(data(deviceName(d)), " · ", t(v.label));
  else if (v) titleWhere.append(t(v.label));
  renderTabs();
  renderContext();
}

function renderTabs(): void {
  clear(tabsRow);
  for (const inst of state.tabs) {
    const d = device(inst);
    const name = d ? deviceName(d) : inst;
    const tab = h(
      "div",
      { class: `tab${inst === state.selected ? " active" : ""}`, "data-instance": inst },
      h("button", { type: "button", class: "tab-open", translate: "no", onclick: () => void selectDevice(inst) }, name),
      h("button", { type: "button", class: "tab-close", "aria-label": t("Close tab"), onclick: () => void closeTab(inst) }, "×"),
    );
    tabsRow.appendChild(tab);
  }
}

function renderContext(): void {
  clear(contextBar);
  if (!state.selected) return;
  const nav = h("nav", { class: "workspace-nav" });
  for (const v of views.values()) {
    if (!v.workspace) continue;
    nav.appendChild(button(v.label, () => show(v.id), { class: state.view === v.id ? "active" : undefined, "data-nav": v.id }));
  }
  contextBar.appendChild(nav);
  for (const [label, act] of contextActions) contextBar.appendChild(button(label, () => act(state.selected)));
}

// Device-bar actions that views add.
const contextActions: [string, (instance: string) => void][] = [];
export function addContextAction(label: string, act: (instance: string) => void): void {
  contextActions.push([label, act]);
}

// Selecting a device. Switches run one at a time; a newer request replaces
// one that has not started.
let switching: Promise<void> = Promise.resolve();
let wanted = "";
export function selectDevice(instance: string): Promise<void> {
  wanted = instance;
  switching = switching.then(async () => {
    if (wanted !== instance) return;
    await switchTo(instance);
  });
  return switching;
}

// Interest calls go out strictly in order; the first starts at once.
const interestQueue: [string, boolean][] = [];
let interestBusy = false;
export function setInterest(instance: string, on: boolean): void {
  interestQueue.push([instance, on]);
  if (!interestBusy) void drainInterest();
}

async function drainInterest(): Promise<void> {
  interestBusy = true;
  for (let next = interestQueue.shift(); next; next = interestQueue.shift()) {
    await access().SetWorkspaceConnectionInterest(next[0], next[1]).catch((e: unknown) => fail(e));
  }
  interestBusy = false;
}

export const CONFIGURE_FIRST = "Configure this device connection before use.";

async function switchTo(instance: string): Promise<void> {
  const d = device(instance);
  if (!d || !d.pairing_id) return;
  if (!(state.dashboard?.configured_instances ?? []).includes(instance)) {
    notices.error(t(CONFIGURE_FIRST));
    show("settings");
    return;
  }
  try {
    await access().SwitchWorkspace(instance);
  } catch (e) {
    fail(e);
    return;
  }
  state.selected = instance;
  if (!state.tabs.includes(instance)) state.tabs.push(instance);
  if (!state.interested.has(instance)) {
    state.interested.add(instance);
    setInterest(instance, true);
  }
  show("overview");
  kickPoll("traffic");
  try {
    await access().RecordDeviceUse(instance);
    state.config = await access().GetConfig();
  } catch (e) {
    fail(e);
  }
}

export const UNSAVED_EDITOR = "Save or close the edited file before closing this tab.";
// Running work of a device: stop is what closing its tab may run; halt, when
// given, is what the tasks view runs instead.
export interface Work {
  label: string;
  stop?: () => Promise<void>;
  halt?: () => Promise<void>;
}
const workProviders: ((instance: string) => Work[])[] = [];
export function registerWork(p: (instance: string) => Work[]): void {
  workProviders.push(p);
}

export function runningWork(instance: string): Work[] {
  return workProviders.flatMap((p) => p(instance));
}

export async function closeTab(instance: string): Promise<void> {
  if (state.files.get(instance)?.editor?.dirty) {
    notices.error(t(UNSAVED_EDITOR));
    return;
  }
  const work = runningWork(instance);
  if (work.length > 0) {
    const list = work.map((w) => t(w.label)).join(", ");
    const stoppable = work.every((w) => w.stop);
    if (stoppable && window.confirm(t("Stop {work} and close the tab?", { work: list }))) {
      for (const w of work) await w.stop?.().catch((e: unknown) => fail(e));
    } else if (!window.confirm(t("Keep {work} running and close the tab?", { work: list }))) {
      return;
    }
  }
  state.tabs = state.tabs.filter((i) => i !== instance);
  if (state.interested.delete(instance)) setInterest(instance, false);
  if (state.selected === instance) {
    state.selected = "";
    show("devices");
  } else {
    rerender();
  }
}

export async function loadDashboard(): Promise<void> {
  try {
    state.dashboard = await access().GetDashboard();
    state.version = state.dashboard.build.version;
    versionEl.textContent = state.version;
    versionEl.title = state.dashboard.build.commit.slice(0, 9);
  } catch (e) {
    fail(e);
  }
  rerender();
}

export async function loadConfig(): Promise<void> {
  try {
    state.config = await access().GetConfig();
    setLanguage(resolve(state.config.language, navigator.language));
  } catch (e) {
    fail(e);
  }
}

function quickNav(): void {
  const input = h("input", { type: "search", class: "quick-nav", placeholder: t("Go to a view or device"), "aria-label": t("Quick navigation") });
  const list = h("div", { class: "quick-results" });
  const box = h("div", { class: "quick-box", role: "dialog" }, input, list);
  const close = (): void => box.remove();
  const fill = (): void => {
    clear(list);
    const q = input.value.toLowerCase();
    for (const v of views.values()) {
      if (t(v.label).toLowerCase().includes(q)) list.appendChild(button(v.label, () => (close(), show(v.id))));
    }
    for (const d of state.dashboard?.devices ?? []) {
      const name = deviceName(d);
      if (name.toLowerCase().includes(q) || d.instance.includes(q)) {
        list.appendChild(h("button", { type: "button", translate: "no", onclick: () => (close(), void selectDevice(d.instance)) }, name));
      }
    }
  };
  input.addEventListener("input", fill);
  input.addEventListener("keydown", (e) => e.key === "Escape" && close());
  document.body.appendChild(box);
  fill();
  input.focus();
}

function frame(root: HTMLElement): void {
  titleWhere = h("span", { class: "where" });
  versionEl = h("span", { class: "version", translate: "no" });
  tabsRow = h("div", { class: "tabs" });
  contextBar = h("div", { class: "context" });
  main = h("main", { class: "view" });
  const footer = h("footer", { class: "notices" });
  notices.mount(footer);
  root.replaceChildren(
    h(
      "header",
      { class: "titlebar" },
      h("strong", { class: "title" }, "Sorvane"),
      titleWhere,
      versionEl,
      button("Search", quickNav, { class: "quick", title: t("Quick navigation (Ctrl-K)") }),
      button("Managed devices", () => show("devices")),
      button("Network", () => show("network"), { "data-nav": "network" }),
      button("Tasks", () => show("tasks"), { "data-nav": "tasks" }),
      h("button", { type: "button", "data-nav": "fleet", onclick: () => show("fleet") }, "全局 AI"),
      button("Batch dispatch", () => show("batch"), { "data-nav": "batch" }),
      button("Audit", () => show("audit"), { "data-nav": "audit" }),
      button("Settings", () => show("settings"), { "data-nav": "settings" }),
    ),
    tabsRow,
    contextBar,
    main,
    footer,
  );
  document.addEventListener("keydown", (e) => {
    if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "k") {
      e.preventDefault();
      quickNav();
    }
  });
}

function unlockScreen(root: HTMLElement): void {
  const status = h("p", { class: "unlock-error", role: "alert", translate: "no" });
  const btn = h("button", { type: "button", id: "unlock" }, t("Unlock with this Mac"));
  btn.addEventListener("click", () => {
    if (btn.disabled) return;
    if (!window.go?.desktop?.Access) {
      status.textContent = t("The console bridge is missing.");
      return;
    }
    btn.disabled = true;
    status.textContent = "";
    access()
      .Unlock()
      .then(
        () => afterUnlock(root),
        (e: unknown) => {
          status.textContent = errorText(e);
          btn.disabled = false;
        },
      );
  });
  root.replaceChildren(
    h("section", { class: "unlock" }, h("h1", {}, "Sorvane"), h("p", {}, t("This console is locked.")), btn, status),
  );
}

async function afterUnlock(root: HTMLElement): Promise<void> {
  state.unlocked = true;
  frame(root);
  startPoll("update", true);
  await loadConfig();
  await Promise.all([
    access().GetNativeSSHAccess().catch((e: unknown) => fail(e)),
    access()
      .GetRelayInterfaces()
      .then((r) => void (state.relayInterfaces = r ?? []), (e: unknown) => fail(e)),
  ]);
  show("devices");
  await Promise.all([
    loadProviders(),
    loadDashboard(),
    kickChecks(),
  ]);
  if (!state.dashboard?.identity) {
    show("settings");
    document.getElementById("settings-account")?.scrollIntoView();
  }
  await loadOpsAccount();
  for (const name of ["connections", "presence", "traffic", "checks", "external-ai"]) startPoll(name, name === "connections");
  await Promise.all([
    access().GetInstallationServiceLabel().catch((e: unknown) => fail(e)),
    resumeInstallation(),
  ]);
  kickPoll("presence");
}

export async function kickChecks(): Promise<void> {
  try {
    state.checks = await access().GetChecks();
  } catch (e) {
    fail(e, "poll:checks");
  }
  refreshLive("checks");
}

export async function loadProviders(): Promise<void> {
  try {
    state.providers = await access().GetAIProviders();
  } catch (e) {
    fail(e);
  }
}

export async function loadOpsAccount(): Promise<void> {
  try {
    state.opsAccount = await access().GetOpsAccount();
  } catch (e) {
    fail(e);
  }
}

async function resumeInstallation(): Promise<void> {
  const id = store.get(store.KEYS.installationId, true);
  if (!id) return;
  try {
    state.invitation = await access().GetInstallationInvitation(id);
    notices.success(t("Installation restored. Continue with the same device terminal."));
  } catch (e) {
    if (!errorText(e).includes("account-http-401:")) store.remove(store.KEYS.installationId, true);
    fail(e);
  }
}

function startPoll(name: string, now: boolean): void {
  polls.find((p) => p.name === name)?.start(now);
}

export function addPoll(p: Poll): void {
  polls.push(p);
}

export function boot(root: HTMLElement): void {
  setLanguage(resolve("system", navigator.language));
  applyAppearance();
  unlockScreen(root);
  if (!window.go?.desktop?.Access) return;
  wireEvents(on, { rerender, fail });
  document.addEventListener("visibilitychange", () => {
    const visible = document.visibilityState === "visible";
    for (const p of polls) p.visibility(visible);
  });
  if (has("AcknowledgeUpdateStartup")) access().AcknowledgeUpdateStartup().catch(() => {});
}
