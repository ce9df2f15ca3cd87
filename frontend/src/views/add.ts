// "Add device": the local admin identity, the guided installation, the
// manual pairing steps and the delegation files.
import { fail, loadDashboard, register, rerender, show } from "../app";
import { access, copy, errorText } from "../bridge";
import { button, clear, data, h, put } from "../dom";
import { dateTime } from "../format";
import { t } from "../i18n";
import * as notices from "../notices";
import * as store from "../storage";
import { state } from "../state";
import { openSettingsSection } from "./settings";

export const BAD_FINGERPRINT = "Paste the QUARRIX_PAIRING_FINGERPRINT line from the device, or its complete 64-character fingerprint.";
export const BAD_INSTALL_NAME = "Use 3 to 64 letters, digits, dots, underscores or hyphens, starting with a letter or digit.";
const INSTALL_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{2,63}$/;
const PLATFORMS = [
  ["linux-amd64", "Linux (x86-64)"],
  ["darwin-arm64", "macOS (Apple silicon)"],
  ["darwin-amd64", "macOS (Intel)"],
  ["windows-amd64", "Windows (x86-64)"],
] as const;
const EXPIRY_CHECK_MS = 30_000;

// The fingerprint in a pasted line, in lowercase, or "" when it holds none.
export function parseFingerprint(text: string): string {
  const m = /^\s*(?:QUARRIX_PAIRING_FINGERPRINT=)?([0-9A-Fa-f]{64})\s*$/.exec(text);
  return m?.[1]?.toLowerCase() ?? "";
}

let paired = false;
let expiryTimer: ReturnType<typeof setInterval> | null = null;
let signInNeeded = false;
// Whether the invitation showed as expired when last drawn.
let shownExpired = false;

export function expired(expiresAt: number, nowMs: number): boolean {
  return expiresAt > 0 && expiresAt * 1000 <= nowMs;
}

function watchExpiry(): void {
  if (expiryTimer !== null) return;
  // The copy and confirm buttons follow the clock while an invitation shows.
  expiryTimer = setInterval(() => {
    if (!state.invitation) {
      if (expiryTimer !== null) clearInterval(expiryTimer);
      expiryTimer = null;
      return;
    }
    if (state.view === "add-device" && expired(state.invitation.expires_at, Date.now()) !== shownExpired) rerender();
  }, EXPIRY_CHECK_MS);
}

async function prepare(name: string, platform: string): Promise<void> {
  if (!INSTALL_NAME.test(name)) return notices.error(t(BAD_INSTALL_NAME));
  signInNeeded = false;
  try {
    const inv = await access().CreateInstallationInvitationForPlatform(name, platform);
    state.invitation = inv;
    store.set(store.KEYS.installationId, inv.id, true);
    paired = false;
  } catch (e) {
    signInNeeded = /\baccount-http-401:/.test(errorText(e));
    fail(e);
  }
  rerender();
}

async function confirm(line: string): Promise<void> {
  const inv = state.invitation;
  if (!inv) return;
  const fingerprint = parseFingerprint(line);
  if (!fingerprint) return notices.error(t(BAD_FINGERPRINT));
  try {
    await access().ApproveInstallation(inv.id, fingerprint);
    store.remove(store.KEYS.installationId, true);
    state.invitation = null;
    paired = true;
    await loadDashboard();
  } catch (e) {
    fail(e);
  }
  rerender();
}

function installSection(): HTMLElement {
  const box = h("section", { class: "install" }, h("h2", {}, t("Install on a new device")));
  if (!state.dashboard?.identity) {
    put(box, h("p", {}, t("Create the local admin identity first.")));
    return box;
  }
  const inv = state.invitation;
  if (paired) {
    put(box, 
      h("p", { class: "install-done" }, t("The device is paired.")),
      button("Back to devices", () => show("devices")),
      button("Add another device", () => ((paired = false), rerender())),
    );
    return box;
  }
  if (inv) {
    watchExpiry();
    const gone = expired(inv.expires_at, Date.now());
    shownExpired = gone;
    const line = h("input", { name: "fingerprint", placeholder: "QUARRIX_PAIRING_FINGERPRINT=…" });
    put(box, 
      h("p", {}, t("Run this command on the device:")),
      data(inv.command, "pre", "install-command"),
      gone ? h("p", { class: "failure install-expired" }, t("This invitation has expired.")) : null,
      h(
        "div",
        { class: "actions" },
        button("Copy command", () => void copy(inv.command).then(() => notices.success(t("Copied."))), { disabled: gone, "data-action": "copy-install" }),
        gone ? button("New command", () => ((state.invitation = null), store.remove(store.KEYS.installationId, true), rerender())) : null,
      ),
      h("label", {}, t("Device line"), line),
      button("Confirm pairing", () => void confirm(line.value), { disabled: gone, "data-action": "confirm-install" }),
    );
    return box;
  }
  const platform = h("select", { name: "install-platform" });
  for (const [v, label] of PLATFORMS) platform.appendChild(h("option", { value: v }, t(label)));
  const name = h("input", { name: "install-name", maxlength: 64, placeholder: t("Installation name") });
  put(box, 
    h("label", {}, t("Platform"), platform),
    h("label", {}, t("Installation name"), name),
    button("Prepare installation", () => void prepare(name.value, platform.value), { "data-action": "prepare-install" }),
    signInNeeded ? button("Sign in", () => openSettingsSection("account", "add-device"), { "data-action": "sign-in" }) : null,
  );
  return box;
}

function identitySection(): HTMLElement {
  const id = state.dashboard?.identity;
  const box = h("section", { class: "identity" }, h("h2", {}, t("Local admin identity")));
  if (!id) {
    const subject = h("input", { name: "identity-subject", placeholder: t("Subject") });
    const namespace = h("input", { name: "identity-namespace", value: "default" });
    put(box, 
      h("label", {}, t("Subject"), subject),
      h("label", {}, t("Namespace"), namespace),
      button("Create identity", () => {
        if (!subject.value.trim()) return notices.error(t("Enter a subject for the identity."));
        void access()
          .InitIdentity(subject.value.trim(), namespace.value.trim() || "default")
          .then(() => loadDashboard(), (e: unknown) => fail(e));
      }, { "data-action": "init-identity" }),
    );
    return box;
  }
  put(box, 
    h(
      "dl",
      { class: "facts" },
      h("dt", {}, t("Subject")), h("dd", {}, data(id.subject)),
      h("dt", {}, t("Namespace")), h("dd", {}, data(id.namespace)),
      h("dt", {}, t("Instance")), h("dd", {}, data(id.instance)),
      h("dt", {}, t("Valid until")), h("dd", {}, data(id.valid_before)),
    ),
    button("Export identity", () => void saveAs("Export identity", "quarrix-admin.identity.cbor", (p) => access().ExportIdentity(p))),
  );
  return box;
}

async function saveAs(title: string, suggested: string, run: (path: string) => Promise<unknown>): Promise<void> {
  try {
    const path = await access().ChooseSaveFile(t(title), suggested);
    if (!path) return;
    await run(path);
    notices.success(t("Saved to {path}", { path }));
  } catch (e) {
    fail(e);
  }
}

// A path field with a button that fills it from a file dialog.
function pathField(name: string, label: string, save = ""): HTMLInputElement {
  const input = h("input", { name, class: "path" });
  const pick = async (): Promise<void> => {
    try {
      const p = save ? await access().ChooseSaveFile(t(label), save) : await access().ChooseOpenFile(t(label));
      if (p) input.value = p;
    } catch (e) {
      fail(e);
    }
  };
  pending.push(h("label", {}, t(label), input, button("Choose…", () => void pick())));
  return input;
}
let pending: HTMLElement[] = [];
function fields(): HTMLElement[] {
  const out = pending;
  pending = [];
  return out;
}

function pairingSection(): HTMLElement {
  const box = h("section", { class: "pairing" }, h("h2", {}, t("Manual pairing")));
  const bundle = pathField("pair-bundle", "Agent identity bundle");
  const requestOut = pathField("pair-request-out", "Request output", "quarrix-pairing.request.cbor");
  put(box, h("h3", {}, t("1. Request")), ...fields());
  const request = pathField("pair-request", "Pairing request");
  const response = pathField("pair-response", "Agent response");
  const confirmationOut = pathField("pair-confirmation-out", "Confirmation output", "quarrix-pairing.confirmation.cbor");
  const step2 = fields();
  const confirmation = pathField("pair-confirmation", "Confirmation");
  const receipt = pathField("pair-receipt", "Agent receipt");
  const step3 = fields();
  put(box, 
    button("Write request", () => {
      void access()
        .PairingRequest(bundle.value, requestOut.value)
        .then(() => ((request.value = requestOut.value), notices.success(t("Request written."))), (e: unknown) => fail(e));
    }, { "data-action": "pair-request" }),
    h("h3", {}, t("2. Confirm")),
    ...step2,
    button("Write confirmation", () => {
      void access()
        .PairingConfirm(request.value, response.value, confirmationOut.value)
        .then(() => ((confirmation.value = confirmationOut.value), notices.success(t("Confirmation written."))), (e: unknown) => fail(e));
    }, { "data-action": "pair-confirm" }),
    h("h3", {}, t("3. Complete")),
    ...step3,
    button("Complete pairing", () => {
      void access()
        .PairingComplete(request.value, response.value, confirmation.value, receipt.value)
        .then(async () => (notices.success(t("The device is paired.")), await loadDashboard()), (e: unknown) => fail(e));
    }, { "data-action": "pair-complete" }),
  );
  return box;
}

function delegationSection(): HTMLElement {
  const box = h("section", { class: "delegation" }, h("h2", {}, t("Delegation")));
  const bundle = pathField("delegate-bundle", "Delegate identity bundle");
  const out = pathField("delegation-out", "Delegation output", "quarrix-admin.delegation.cbor");
  const hours = h("input", { type: "number", name: "delegation-hours", min: 1, max: 720, value: 24 });
  const rights = ["Diagnostic", "Shell", "Files", "TCP Tunnel"].map((r) => [r, h("input", { type: "checkbox", name: `right-${r}` })] as const);
  put(box, 
    ...fields(),
    h("label", {}, t("Valid hours"), hours),
    ...rights.map(([r, el]) => h("label", {}, el, t(r))),
    button("Grant delegation", () => {
      const n = Number(hours.value);
      if (!Number.isInteger(n) || n < 1 || n > 720) return notices.error(t("Valid hours must be a whole number from 1 to 720."));
      const [diag, shell, files, tunnel] = rights.map(([, el]) => el.checked);
      void access()
        .GrantDelegation(bundle.value, out.value, n, Boolean(diag), Boolean(shell), Boolean(files), Boolean(tunnel))
        .then((r) => notices.success(t("Delegation granted to {who} until {time}.", { who: r.delegate_subject, time: dateTime(r.expires_at) })), (e: unknown) => fail(e));
    }, { "data-action": "grant" }),
  );
  const install = pathField("install-grant", "Signed delegation");
  put(box, 
    ...fields(),
    button("Install delegation", () => {
      void access()
        .InstallDelegation(install.value)
        .then((r) => notices.success(t("Delegation installed from {who}.", { who: r.issuer_subject })), (e: unknown) => fail(e));
    }, { "data-action": "install-grant" }),
  );
  const revoked = pathField("revoke-grant", "Signed delegation");
  const reason = h("input", { name: "revoke-reason", maxlength: 128, value: "operator-revoked" });
  const revocation = pathField("revocation-out", "Revocation output", "quarrix-admin.revocation.cbor");
  put(box, 
    ...fields(),
    h("label", {}, t("Reason"), reason),
    button("Create revocation", () => {
      void access()
        .CreateDelegationRevocation(revoked.value, reason.value || "operator-revoked", revocation.value)
        .then(() => notices.success(t("Revocation written.")), (e: unknown) => fail(e));
    }, { "data-action": "revoke" }),
  );
  return box;
}

register({
  id: "add-device",
  label: "Add device",
  workspace: false,
  render(root) {
    clear(root);
    put(root, h("h1", {}, t("Add device")), installSection(), identitySection(), pairingSection(), delegationSection());
  },
});
