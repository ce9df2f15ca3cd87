// Settings: the operations account (written in Chinese) and diagnostics
// and support.
import { fail, loadOpsAccount, rerender, show } from "../app";
import { access, copy, errorText, openURL } from "../bridge";
import { data, h } from "../dom";
import { t } from "../i18n";
import * as notices from "../notices";
import { state } from "../state";

// Addresses of the hosted operations service.
export const HOSTED_SERVICE = "https://ops.sorvane.net";
export const HOSTED_REGISTER = `${HOSTED_SERVICE}/register/`;
export const SELF_HOSTING_TUTORIAL = `${HOSTED_SERVICE}/docs/self-hosting/`;
export const SIGNED_OUT = "Signed out. Local identities and pairings are preserved.";
export const BAD_SERVICE = "自托管服务地址须为 HTTPS 网址，且不含用户名、密码、查询或片段。";

// The self-hosted address as the service is called, or "" when refused.
export function serviceAddress(text: string): string {
  let u: URL;
  try {
    u = new URL(text.trim());
  } catch {
    return "";
  }
  if (u.protocol !== "https:" || u.username || u.password || u.search || u.hash || text.includes("#") || text.includes("?")) return "";
  return u.href.replace(/\/+$/, "");
}

// What an account error means to the owner.
export function accountError(text: string): string {
  if (/\baccount-http-401:/.test(text)) return "用户名或密码错误，或登录已过期。";
  if (/\baccount-http-429:/.test(text)) return "尝试次数过多，请稍后再试。";
  return "操作未完成。";
}

let returnTo = "";
export function returnAfterSignIn(view: string): void {
  returnTo = view;
}

export function accountSection(): HTMLElement {
  const a = state.opsAccount;
  const hosted = !a?.endpoint || a.endpoint === HOSTED_SERVICE;
  const mode = h("select", { name: "service-mode" }, h("option", { value: "hosted" }, "托管服务"), h("option", { value: "self" }, "自托管服务"));
  mode.value = hosted ? "hosted" : "self";
  const address = h("input", { name: "service-address", placeholder: "https://…", value: hosted ? "" : (a?.endpoint ?? "") });
  const user = h("input", { name: "account-user", maxlength: 64, autocomplete: "username", value: a?.username ?? "" });
  const password = h("input", { name: "account-password", type: "password", maxlength: 72, autocomplete: "current-password" });
  const endpoint = (): string | null => {
    if (mode.value === "hosted") return HOSTED_SERVICE;
    const s = serviceAddress(address.value);
    if (!s) notices.error(BAD_SERVICE);
    return s || null;
  };
  const report = (e: unknown): void => notices.error(`${accountError(errorText(e))} ${errorText(e)}`);
  const login = async (): Promise<void> => {
    const ep = endpoint();
    if (ep === null) return;
    const secret = password.value;
    // The password never outlives the call.
    password.value = "";
    try {
      state.opsAccount = await access().LoginOpsAccount(ep, user.value, secret);
      notices.success("已登录。");
      const back = returnTo;
      returnTo = "";
      if (back) return show(back);
      rerender();
    } catch (e) {
      report(e);
    }
  };
  const status = a?.signed_in
    ? h("p", { class: "account-state" }, "已登录：", data(a.username), a.channels?.length ? " · 中继频道：" : "", ...(a.channels ?? []).filter((c) => c.enabled).map((c) => data(c.name)))
    : h("p", { class: "account-state" }, "未登录。");
  return h(
    "section",
    { class: "account", id: "settings-account" },
    h("h2", {}, "账户与中继"),
    status,
    a?.error ? data(a.error, "p", "failure") : null,
    h("label", {}, "服务", mode),
    h("label", {}, "自托管地址", address),
    h("label", {}, "用户名", user),
    h("label", {}, "密码", password),
    h(
      "div",
      { class: "actions" },
      h("button", { type: "button", "data-action": "login", onclick: () => void login() }, "登录"),
      h("button", { type: "button", onclick: () => void loadOpsAccount().then(rerender) }, "刷新"),
      h("button", {
        type: "button",
        "data-action": "logout",
        onclick: () =>
          void access()
            .LogoutOpsAccount()
            .then(async () => {
              notices.success(t(SIGNED_OUT));
              await loadOpsAccount();
              rerender();
            }, report),
      }, "退出登录"),
      h("button", {
        type: "button",
        "data-action": "register",
        onclick: () => {
          const ep = endpoint();
          if (ep !== null) openURL(mode.value === "hosted" ? HOSTED_REGISTER : `${ep}/register/`);
        },
      }, "注册账户"),
      h("button", { type: "button", onclick: () => openURL(SELF_HOSTING_TUTORIAL) }, "自托管教程"),
    ),
  );
}

export function supportSection(): HTMLElement {
  const out = h("pre", { class: "support-summary", translate: "no" });
  let text = "";
  const load = async (): Promise<void> => {
    try {
      text = JSON.stringify(await access().GetOpsSupportSummary(), null, 2);
      out.textContent = text;
    } catch (e) {
      fail(e);
    }
  };
  return h(
    "section",
    { class: "support" },
    h("h2", {}, "诊断与支持"),
    h(
      "div",
      { class: "actions" },
      h("button", { type: "button", "data-action": "support", onclick: () => void load() }, "生成支持摘要"),
      h("button", { type: "button", onclick: () => text && void copy(text).then(() => notices.success("已复制。")) }, "复制"),
    ),
    out,
  );
}
