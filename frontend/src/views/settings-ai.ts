// Settings: authorizations of outside AI tools and the model providers.
import type { AISettings, AIProviderProfile } from "../../../internal/desktop/bindings/access";
import { addContextAction, fail, live, loadConfig, loadProviders, rerender } from "../app";
import { access, copy, errorText } from "../bridge";
import { button, clear, data, h, put, when } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import { deviceName, devices, state } from "../state";

export const DELETE_KEY = "Delete the AI provider key from the local Key Store?";
export const REMOVE_PROVIDER = "Remove this provider? Devices using it will return to default settings.";
export const KEY_STAYS = "The saved key belongs to the old endpoint: enter the API key again for the new endpoint.";
const HOURS = [1, 3, 5, 24];

async function saveSettings(enabled: boolean, hours: number): Promise<void> {
  try {
    await access().SaveExternalAISettings({ enabled, default_hours: hours });
    await loadConfig();
    notices.success(t("Settings saved."));
  } catch (e) {
    fail(e);
  }
  rerender();
}

function fillAuthorizations(el: HTMLElement): void {
  const v = state.externalAI;
  const grants = h("tbody", {});
  for (const g of v?.grants ?? []) {
    grants.appendChild(
      h(
        "tr",
        { "data-grant": g.id },
        h("td", {}, data(g.name)),
        h("td", {}, data((g.devices ?? []).map((d) => d.name || d.instance).join(", "))),
        h("td", {}, t(g.permission === "write" ? "Read and write" : "Read only")),
        h("td", {}, g.expires_at ? when(g.expires_at) : t("Permanent")),
        h("td", {}, t(g.status)),
        h("td", {}, g.status === "active" ? button("Revoke", () => void access().RevokeExternalAIAuthorization(g.id).then(() => notices.success(t("Authorization revoked.")), (e: unknown) => fail(e))) : null),
      ),
    );
  }
  const approvals = h("tbody", {});
  for (const a of v?.approvals ?? []) {
    if (a.status !== "pending") continue;
    const what = a.argv?.length ? a.argv.join(" ") : a.path ?? "";
    approvals.appendChild(
      h(
        "tr",
        { "data-approval": a.id },
        h("td", {}, data(a.grant_name)),
        h("td", {}, data(a.device_name || a.instance)),
        h("td", {}, data(a.operation)),
        h("td", {}, data(what, "code")),
        h(
          "td",
          { class: "actions" },
          button("Confirm once", () => void access().DecideExternalAIOperation(a.id, true).catch((e: unknown) => fail(e))),
          button("Reject", () => void access().DecideExternalAIOperation(a.id, false).catch((e: unknown) => fail(e))),
        ),
      ),
    );
  }
  put(el, 
    v?.error ? data(v.error, "p", "failure") : null,
    h("h3", {}, t("Authorizations")),
    grants.childElementCount ? h("table", { class: "grants" }, grants) : h("p", {}, t("No authorizations.")),
    h("h3", {}, t("Operations waiting for confirmation")),
    approvals.childElementCount ? h("table", { class: "approvals" }, approvals) : h("p", {}, t("Nothing is waiting.")),
  );
}

// The create dialog; on success the instructions go to the clipboard.
export function createAuthorization(preselected: string[] = []): void {
  const name = h("input", { name: "grant-name", maxlength: 120 });
  const boxes = devices()
    .filter((d) => d.pairing_id)
    .map((d) => [d, h("input", { type: "checkbox", name: "grant-device", value: d.instance, checked: preselected.includes(d.instance) })] as const);
  const permission = h("select", { name: "grant-permission" }, h("option", { value: "read" }, t("Read only")), h("option", { value: "write" }, t("Read and write")));
  const validity = h("select", { name: "grant-validity" });
  for (const n of HOURS) validity.appendChild(h("option", { value: n }, t("{hours} h", { hours: n })));
  validity.append(h("option", { value: "custom" }, t("Custom")), h("option", { value: "0" }, t("Permanent")));
  validity.value = String(state.config?.ai_authorization.default_hours ?? 1);
  const customHours = h("input", { type: "number", name: "grant-hours", min: 1, max: 8760, value: 24 });
  const dialog = h(
    "dialog",
    { class: "create-grant" },
    h("h2", {}, t("New AI authorization")),
    h("label", {}, t("Name"), name),
    h("fieldset", {}, h("legend", {}, t("Devices")), ...boxes.map(([d, b]) => h("label", {}, b, data(deviceName(d))))),
    h("label", {}, t("Permission"), permission),
    h("label", {}, t("Validity"), validity),
    h("label", {}, t("Custom hours"), customHours),
    h(
      "div",
      { class: "actions" },
      button("Create", () => {
        const chosen = boxes.filter(([, b]) => b.checked).map(([d]) => d.instance);
        const hours = validity.value === "custom" ? Number(customHours.value) : Number(validity.value);
        if (!name.value.trim()) return notices.error(t("Name the authorization."));
        if (!chosen.length) return notices.error(t("Choose at least one device."));
        const custom = validity.value === "custom";
        if (!Number.isInteger(hours) || hours < (custom ? 1 : 0) || hours > 8760) return notices.error(t("Custom hours must be a whole number from 1 to 8,760."));
        void access()
          .CreateExternalAIAuthorization(chosen, permission.value, hours, name.value.trim())
          .then(async (created) => {
            dialog.close();
            dialog.remove();
            await copy(created.instructions);
            notices.success(t("Authorization created; its instructions are copied."));
          }, (e: unknown) => fail(e));
      }, { "data-action": "create-grant" }),
      button("Cancel", () => (dialog.close(), dialog.remove())),
    ),
  );
  document.body.appendChild(dialog);
  dialog.showModal();
}

// "Copy AI instructions" of the device bar.
export function copyAIInstructions(instances: string[]): void {
  if (state.config?.ai_authorization.enabled) return createAuthorization(instances);
  const lines = instances.map((i) => {
    const d = devices().find((x) => x.instance === i);
    return `- ${d ? deviceName(d) : i}（${i}）`;
  });
  const text = [
    "请只通过本机的 quarrix 命令行程序操作下列设备，不要操作其他设备：",
    ...lines,
    "每次操作前说明目的；不要绕过本机的审计和确认。",
  ].join("\n");
  void copy(text).then(() => notices.success(t("Copied.")), (e: unknown) => fail(e));
}

export function authorizationSection(): HTMLElement {
  const s = state.config?.ai_authorization ?? { enabled: false, default_hours: 1 };
  const enabled = h("input", { type: "checkbox", name: "ai-auth-enabled", checked: s.enabled });
  const hours = h("select", { name: "ai-auth-hours" });
  for (const n of HOURS) hours.appendChild(h("option", { value: n }, t("{hours} h", { hours: n })));
  hours.value = String(HOURS.includes(s.default_hours) ? s.default_hours : 1);
  return h(
    "section",
    { class: "ai-auth" },
    h("h2", {}, t("AI authorization")),
    h(
      "div",
      { class: "ai-auth-form" },
      h("label", {}, enabled, t("Require authorization for outside AI tools")),
      h("label", {}, t("Default validity"), hours),
      button("Save", () => void saveSettings(enabled.checked, Number(hours.value)), { "data-save": "ai-auth" }),
    ),
    button("New authorization", () => createAuthorization()),
    live("external-ai", fillAuthorizations),
  );
}

const MODES = [
  ["local", "Local"],
  ["private", "Private network"],
  ["cloud", "Cloud"],
] as const;

export function providersSection(): HTMLElement {
  const view = state.providers;
  const choice = h("select", { name: "provider" }, h("option", { value: "" }, t("Default settings")), h("option", { value: "new" }, t("New provider")));
  for (const p of view?.providers ?? []) choice.appendChild(h("option", { value: p.id, translate: "no" }, p.name));
  const form = h("div", { class: "provider-form" });
  const fill = (): void => {
    clear(form);
    const id = choice.value;
    const profile = (view?.providers ?? []).find((p) => p.id === id);
    const current = id === "" ? view?.default : profile;
    const name = h("input", { name: "provider-name", maxlength: 120, value: profile?.name ?? "" });
    const mode = h("select", { name: "provider-mode" });
    for (const [v, label] of MODES) mode.appendChild(h("option", { value: v }, t(label)));
    mode.value = current?.mode || "local";
    const endpoint = h("input", { name: "provider-endpoint", value: current?.endpoint ?? "" });
    const model = h("input", { name: "provider-model", maxlength: 128, value: current?.model ?? "" });
    const key = h("input", { name: "provider-key", type: "password", autocomplete: "off", placeholder: t(current?.has_api_key ? "Blank keeps the stored key" : "API key") });
    const cloud = h("input", { type: "checkbox", name: "provider-cloud", checked: current?.cloud_data_consent ?? false });
    const plain = h("input", { type: "checkbox", name: "provider-http", checked: current?.private_http_consent ?? false });
    const plainLabel = h("label", {}, plain, t("Allow plain HTTP on the private network"));
    const showPlain = (): void => void (plainLabel.hidden = mode.value !== "private");
    mode.addEventListener("change", showPlain);
    showPlain();
    const result = h("div", { class: "probe" });
    const save = async (): Promise<void> => {
      key.classList.remove("needs-key");
      key.removeAttribute("aria-invalid");
      const secret = key.value;
      key.value = "";
      const settings: AISettings = {
        mode: mode.value,
        endpoint: endpoint.value.trim(),
        model: model.value.trim(),
        cloud_data_consent: cloud.checked,
        private_http_consent: mode.value === "private" && plain.checked,
      };
      try {
        if (id === "") {
          await access().SaveAISettingsWithKey(settings, secret);
        } else {
          if (!name.value.trim()) return notices.error(t("Name the provider."));
          const p: AIProviderProfile = { id: id === "new" ? "" : id, name: name.value.trim(), ...settings };
          await access().SaveAIProvider(p, secret);
        }
        notices.success(t("AI provider saved."));
        await loadProviders();
        rerender();
      } catch (e) {
        if (/endpoint changed|endpoint cannot/i.test(errorText(e))) {
          key.classList.add("needs-key");
          key.setAttribute("aria-invalid", "true");
          key.focus();
          notices.error(t(KEY_STAYS));
        }
        fail(e);
      }
    };
    const after = async (run: () => Promise<void>): Promise<void> => {
      try {
        await run();
        await loadProviders();
        rerender();
      } catch (e) {
        fail(e);
      }
    };
    const test = async (): Promise<void> => {
      clear(result);
      try {
        const r = id === "" ? await access().TestAIProvider() : await access().TestAIProviderProfile(id);
        const yes = (b: boolean): string => t(b ? "yes" : "no");
        put(result, 
          h("span", {}, t("Connection"), ": ", yes(r.connected)),
          h("span", {}, " · ", t("Model response"), ": ", yes(r.model_responded)),
          h("span", {}, " · ", t("Tools"), ": ", yes(r.tools)),
          r.code ? h("span", {}, " · ", data(r.code, "code")) : null,
        );
      } catch (e) {
        fail(e);
      }
    };
    put(form, 
      id === "" ? null : h("label", {}, t("Name"), name),
      h("label", {}, t("Mode"), mode),
      h("label", {}, t("Endpoint"), endpoint),
      h("label", {}, t("Model"), model),
      h("label", {}, t("API key"), key),
      h("label", {}, cloud, t("I agree to send device data to this cloud model")),
      plainLabel,
      h(
        "div",
        { class: "actions" },
        button("Save AI provider", () => void save(), { "data-save": "provider" }),
        current?.has_api_key
          ? button("Delete key", () => {
              if (!window.confirm(t(DELETE_KEY))) return;
              void after(() => (id === "" ? access().DeleteAIAPIKey() : access().DeleteAIProviderKey(id)));
            })
          : null,
        profile
          ? button("Remove provider", () => {
              if (!window.confirm(t(REMOVE_PROVIDER))) return;
              void after(() => access().DeleteAIProvider(id));
            })
          : null,
        id === "new" ? null : button("Test", () => void test()),
      ),
      result,
    );
  };
  choice.addEventListener("change", fill);
  fill();
  return h("section", { class: "providers" }, h("h2", {}, t("Model providers")), h("label", {}, t("Provider"), choice), form);
}

addContextAction("Copy AI instructions", (instance) => copyAIInstructions([instance]));
