// The management views, host operations and settings sections in Chromium
// against the hand-written bridge rows of their records.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DB, WEB, argsOf, done, emit, fixture, names, noticeShown, open, openDevice, screenshot, suite, unlock } from "./harness.mjs";

const env = suite();

const NOW_MS = Date.parse("2026-01-10T12:00:00Z");
const count = async (page, m) => (await names(page)).filter((n) => n === m).length;
const waitCalls = (page, m, n) => page.waitForFunction(([m, n]) => window.__bridge.calls.filter(([x]) => x === m).length >= n, [m, n]);
// Clipboard writes are kept instead of reaching the system.
const keepClipboard = (page) =>
  page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
  });

const CHECK = {
  id: "chk-1", instance: DB, name: "<i>disk</i> watch", enabled: true, interval_minutes: 90, instruction: "", sections: ["host-logs"],
  cpu_threshold: 90, memory_threshold: 90, disk_threshold: 85, binding: "b1", provider_binding: "pb1",
};
const STATUS = { policy_id: "chk-1", instance: DB, checked_at: "2026-01-10T11:00:00Z", state: "completed", resource: "warning", security: "no_flag" };
const CHECKS = {
  policies: [CHECK],
  statuses: [STATUS],
  reports: [{ ...STATUS, summary: "<b>disk</b> at 91%", findings: [{ source: "resources", evidence: "/ 91%", severity: "warning", message: "disk nearly full" }], evidence: { resources: "/ 91%" } }],
};

describe("scheduled checks", () => {
  test("run now, delete after asking, the editor's defaults and its one-save approval, the report as text", async () => {
    const page = await open(env.browser, env.base, {
      answers: {
        GetChecks: { result: CHECKS },
        RunCheckNow: { result: null },
        DeleteCheckPolicy: { result: null },
        SaveCheckPolicy: [{ error: "check interval must be 15 minutes to 7 days" }, { result: null }],
      },
    });
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void (dialogs.length === 1 ? d.dismiss() : d.accept());
    });
    await unlock(page);
    await page.click('[data-nav="checks"]');
    await page.waitForSelector('tr[data-check="chk-1"]');
    const cells = await page.$$eval('tr[data-check="chk-1"] td', (tds) => tds.slice(0, 5).map((x) => x.textContent));
    assert.deepEqual(cells, ["<i>disk</i> watch", "database", "Every 90 minutes", "completed", "Jan 10, 2026, 11:00 AM"]);
    assert.equal(await page.$("table.checks i"), null);
    await screenshot(page, "checks");

    const reads = await count(page, "GetChecks");
    await page.click('tr[data-check="chk-1"] >> button:text-is("Run now")');
    await waitCalls(page, "GetChecks", reads + 1);
    const order = await names(page);
    assert.ok(order.lastIndexOf("RunCheckNow") < order.lastIndexOf("GetChecks"));
    assert.deepEqual(await argsOf(page, "RunCheckNow"), [["chk-1"]]);

    await page.click('tr[data-check="chk-1"] >> button:text-is("Delete")');
    assert.deepEqual(await argsOf(page, "DeleteCheckPolicy"), []);
    await page.click('tr[data-check="chk-1"] >> button:text-is("Delete")');
    await waitCalls(page, "DeleteCheckPolicy", 1);
    assert.deepEqual(dialogs.slice(0, 2), ["Remove this scheduled check?", "Remove this scheduled check?"]);

    await page.click('tr[data-check="chk-1"] >> button:text-is("Report")');
    assert.equal(await page.textContent("dialog.check-report .summary"), "<b>disk</b> at 91%");
    assert.equal(await page.$("dialog.check-report b"), null);
    await page.click('dialog.check-report >> button:text-is("Close")');

    await page.click('button:text-is("New check")');
    assert.deepEqual(
      await page.$$eval('dialog.check-editor input[type="number"]', (els) => els.map((e) => e.value)),
      ["90", "90", "85"],
    );
    await page.selectOption('select[name="check-device"]', WEB);
    await page.fill('input[name="check-name"]', "nightly");
    await page.selectOption('select[name="check-interval"]', "360");
    await page.check('input[name="check-section"][value="host-network"]');
    await page.check('input[name="check-approved"]');
    await page.click('dialog.check-editor >> button:text-is("Save")');
    await noticeShown(page, "check interval must be 15 minutes to 7 days");
    // The approval counted for that save only.
    assert.equal(await page.isChecked('input[name="check-approved"]'), false);
    await page.click('dialog.check-editor >> button:text-is("Save")');
    await page.waitForSelector("dialog.check-editor", { state: "detached" });
    const policy = {
      id: "", instance: WEB, name: "nightly", enabled: true, interval_minutes: 360, instruction: "", sections: ["host-network"],
      cpu_threshold: 90, memory_threshold: 90, disk_threshold: 85, binding: "", provider_binding: "",
    };
    assert.deepEqual(await argsOf(page, "SaveCheckPolicy"), [[policy, true], [policy, false]]);
    // Editing keeps an interval outside the usual four and the check's bindings.
    await page.click('tr[data-check="chk-1"] >> button:text-is("Edit")');
    await page.click('dialog.check-editor >> button:text-is("Save")');
    await waitCalls(page, "SaveCheckPolicy", 3);
    assert.deepEqual((await argsOf(page, "SaveCheckPolicy"))[2], [CHECK, false]);
    await done(page);
  });
});

const scope = (inst) => ({ task_id: "", conversation_id: "", device_instance: inst, execution_mode: "owner", account: "root", platform: "linux" });
const timing = { model_ms: 0, tool_ms: 0, model_calls: 0, context_bytes: 0, context_omitted_bytes: 0 };
const fleetRow = (inst, task) => ({
  instance: inst, name: inst === WEB ? "<b>web</b>" : "database", scope: scope(inst), provider: "local", model: "m1", endpoint: "http://127.0.0.1:11434", provider_mode: "local",
  report: { policy_id: "", instance: inst, state: "not_run", resource: "unknown", security: "unknown" }, ...(task ? { task } : {}),
});
const review = (state, devices = [fleetRow(WEB), fleetRow(DB)]) => ({ id: state === "idle" ? "" : "fr-1", mode: "investigate", state, expires_at: "2026-01-10T12:10:00Z", instruction: "find nginx", sections: [], devices });
const proposal = { approval_id: "ap-1", name: "restart_service", risk: "medium", summary: "restart <i>nginx</i>", arguments: {} };

describe("global AI", () => {
  test("prepare, a change cancels, confirm starts, polls after each answer, approvals and stop", async () => {
    const page = await open(env.browser, env.base, {
      clock: true,
      answers: {
        GetFleetReview: [
          { result: review("idle", []) },
          { result: review("awaiting_approval", [fleetRow(WEB, { timing, verified: false, conversation_id: "c1", phase: "awaiting_approval", proposal }), fleetRow(DB)]) },
          {
            result: {
              ...review("cancelled"),
              investigation: {
                goal: "nginx version", questions: ["which nginx?"], phase: "answered", round: 2,
                findings: [{ instance: WEB, question: "which nginx?", answer: "<b>1.24</b>", status: "supported", evidence_ids: ["e1"], evidence_quote: "nginx/1.24" }],
                unknowns: ["database：未取得成功的主机证据"], evidence: null, coverage: null,
              },
            },
          },
        ],
        PrepareFleetReview: { result: review("awaiting_approval") },
        CancelFleetReview: { result: null },
        StartFleetReview: { result: review("running") },
        ResolveFleetApproval: { result: review("running") },
      },
    });
    await unlock(page);
    await page.click('[data-nav="fleet"]');
    await page.check(`input[name="fleet-device"][value="${WEB}"]`);
    await page.check(`input[name="fleet-device"][value="${DB}"]`);
    await page.fill('textarea[name="fleet-instruction"]', "find nginx");
    await page.click('[data-action="prepare"]');
    await page.waitForSelector('[data-action="start"]');
    assert.deepEqual(await argsOf(page, "PrepareFleetReview"), [[{ mode: "investigate", instances: [WEB, DB], sections: [], instruction: "find nginx" }]]);
    assert.equal(await page.textContent(`tr[data-instance="${WEB}"] td`), "<b>web</b>");
    await screenshot(page, "fleet");
    // Editing the instruction of the prepared task cancels it.
    await page.fill('textarea[name="fleet-instruction"]', "find nginx!");
    await waitCalls(page, "CancelFleetReview", 1);
    await page.waitForSelector('[data-action="start"]', { state: "detached" });
    await page.click('[data-action="prepare"]');
    await page.click('[data-action="start"]');
    await waitCalls(page, "StartFleetReview", 1);
    assert.deepEqual(await argsOf(page, "StartFleetReview"), [["fr-1"]]);
    const reads = await count(page, "GetFleetReview");
    await page.clock.runFor(1500);
    await waitCalls(page, "GetFleetReview", reads + 1);
    await page.click(`tr[data-instance="${WEB}"] >> button:text-is("批准整个计划")`);
    await waitCalls(page, "ResolveFleetApproval", 1);
    assert.deepEqual(await argsOf(page, "ResolveFleetApproval"), [["fr-1", WEB, "ap-1", true, true]]);
    await page.click('[data-action="stop"]');
    await waitCalls(page, "GetFleetReview", reads + 2);
    assert.deepEqual((await argsOf(page, "CancelFleetReview")).at(-1), ["fr-1"]);
    await page.waitForSelector('.fleet-state[data-state="cancelled"]');
    assert.deepEqual(await page.$$eval("table.fleet-findings tbody td", (t) => t.map((x) => x.textContent)), [WEB, "which nginx?", "<b>1.24</b>", "supported", "nginx/1.24"]);
    assert.equal(await page.textContent(".fleet-unknowns li"), "database：未取得成功的主机证据");
    // A finished task is not polled any more.
    const settled = await count(page, "GetFleetReview");
    await page.clock.runFor(6000);
    assert.equal(await count(page, "GetFleetReview"), settled);
    await done(page);
  });
});

describe("saved fleet tasks", () => {
  test("a read-only saved task is prepared again for the devices it did not finish", async () => {
    const done1 = { ...fleetRow(WEB), report: { ...fleetRow(WEB).report, state: "completed" } };
    const saved = { version: 1, updated_at: "2026-01-10T09:00:00Z", review: { ...review("cancelled", [done1, fleetRow(DB)]), mode: "review", sections: ["host-logs"], instruction: "" } };
    const page = await open(env.browser, env.base, {
      answers: {
        ListSavedInstallations: { result: [] },
        ListSavedFleetTasks: { result: [saved, { ...saved, review: { ...saved.review, id: "fr-2", mode: "operator" } }] },
        PrepareFleetReview: { result: review("awaiting_approval", [fleetRow(DB)]) },
        GetFleetReview: { result: review("idle", []) },
      },
    });
    await unlock(page);
    await page.click('[data-nav="tasks"]');
    await page.waitForSelector('tr[data-fleet-task="fr-1"]');
    // An operator task is not prepared again.
    assert.equal(await page.$('tr[data-fleet-task="fr-2"] button'), null);
    await page.click('tr[data-fleet-task="fr-1"] >> button:text-is("重新准备")');
    await page.waitForSelector('main[data-view="fleet"] [data-action="start"]');
    assert.deepEqual(await argsOf(page, "PrepareFleetReview"), [[{ mode: "review", instances: [DB], sections: ["host-logs"], instruction: "" }]]);
    await done(page);
  });
});

const hostResult = (stdout, extra = {}) => ({ instance: WEB, stdout, stderr: "", exit_code: 0, checked_at: "2026-01-10T12:00:00Z", truncated: false, execution_mode: "owner", ...extra });

describe("batch dispatch", () => {
  test("a change unticks the review; results in order; stop skips the rest; errors say the result may be unknown", async () => {
    const page = await open(env.browser, env.base, { answers: { RunHostCommand: "pending" } });
    await unlock(page);
    await page.click('[data-nav="batch"]');
    assert.deepEqual(await page.$$eval("table.batch-targets tr", (r) => r.map((x) => x.dataset.instance)), [WEB, DB]);
    await page.check(`input[name="batch-target"][value="${WEB}"]`);
    await page.check(`input[name="batch-target"][value="${DB}"]`);
    await page.fill('textarea[name="batch-command"]', "uptime");
    await page.check('input[name="batch-reviewed"]');
    await page.selectOption('select[name="batch-shell"]', "darwin");
    assert.equal(await page.isChecked('input[name="batch-reviewed"]'), false);
    await page.selectOption('select[name="batch-shell"]', "linux");
    await page.check('input[name="batch-reviewed"]');
    await page.click('[data-action="run"]');
    await page.waitForFunction(() => window.__bridge.pending.length === 1);
    await page.click('[data-action="stop"]');
    await page.waitForSelector(`tr[data-instance="${DB}"] .skipped:text-is("Skipped · not dispatched")`);
    await page.evaluate((r) => window.__bridge.pending.shift().resolve(r), hostResult("<b>up</b>", { stderr: "warn", exit_code: 3, truncated: true }));
    await page.waitForSelector(`tr[data-instance="${WEB}"] pre.result`);
    assert.equal(await page.textContent(`tr[data-instance="${WEB}"] pre.result`), "exit=3 [output truncated]\n<b>up</b>\nwarn");
    assert.deepEqual(await argsOf(page, "RunHostCommand"), [[WEB, "linux", "uptime"]]);
    // A second run, the first device failing.
    await page.evaluate((r) => (window.__bridge.answers.RunHostCommand = [{ error: "relay <i>closed</i>" }, { result: r }]), hostResult("fine"));
    await page.click('[data-action="run"]');
    await page.waitForSelector(`tr[data-instance="${DB}"] pre.result`);
    assert.equal(await page.textContent(`tr[data-instance="${WEB}"] .failure`), "relay <i>closed</i>Connection errors may leave the result unknown. Inspect before retrying.");
    assert.equal(await page.textContent(`tr[data-instance="${DB}"] pre.result`), "exit=0\nfine");
    await done(page);
  });
});

const BACKUP = { subject: "owner", instance: "owner/0001", created_at: "2026-01-09T08:00:00Z", devices: 2, requires_fresh_verification: true };

describe("inventory and backup", () => {
  test("inventory export, backup with its password, restore into a new folder and take over", async () => {
    const restored = "C:\\Users\\owner\\Sorvane-Recovery-1768046400000\\config.json";
    const page = await open(env.browser, env.base, {
      answers: {
        ChooseSaveFile: [{ result: "/tmp/inv.json" }, { result: "/tmp/c.sorvane-backup" }],
        ExportDeviceInventory: { result: null },
        ExportControllerBackup: { result: BACKUP },
        ChooseOpenFile: { result: "/tmp/c.sorvane-backup" },
        InspectControllerBackup: { result: BACKUP },
        ChooseRecoveryParent: { result: "C:\\Users\\owner" },
        RestoreControllerBackup: { result: { ...BACKUP, config_path: restored } },
        ActivateRestoredController: { result: null },
      },
    });
    const dialogs = [];
    page.on("dialog", (d) => void (dialogs.push(d.message()), d.accept()));
    await unlock(page);
    await page.click('[data-nav="inventory"]');
    await page.click('button:text-is("Export inventory")');
    await waitCalls(page, "ExportDeviceInventory", 1);
    assert.deepEqual(await argsOf(page, "ExportDeviceInventory"), [["/tmp/inv.json"]]);
    await page.fill('input[name="backup-password"]', "correct horse battery");
    await page.fill('input[name="backup-password-again"]', "correct horse battery");
    await page.click('[data-action="create-backup"]');
    await page.waitForSelector(".backup-result:has-text('设备数：2')");
    assert.equal(await page.inputValue('input[name="backup-password"]'), "");
    const saves = await argsOf(page, "ChooseSaveFile");
    assert.deepEqual(saves.map((a) => a[1]), ["quarrix-device-inventory.json", "Sorvane-control.sorvane-backup"]);
    assert.deepEqual(await argsOf(page, "ExportControllerBackup"), [["/tmp/c.sorvane-backup", "correct horse battery"]]);

    await page.fill('input[name="restore-password"]', "correct horse battery");
    await page.click('[data-action="restore"]');
    await page.waitForSelector('[data-action="activate"]:not([disabled])');
    assert.deepEqual(await argsOf(page, "RestoreControllerBackup"), [["/tmp/c.sorvane-backup", "correct horse battery", "C:\\Users\\owner\\Sorvane-Recovery-1768046400000"]]);
    assert.match(dialogs[0], /身份：owner（owner\/0001） · 设备数：2 · 备份时间：Jan 9, 2026, 8:00 AM/);
    const configs = await count(page, "GetConfig");
    await page.click('[data-action="activate"]');
    await waitCalls(page, "GetDashboard", 2);
    assert.deepEqual(await argsOf(page, "ActivateRestoredController"), [[restored]]);
    assert.ok((await count(page, "GetConfig")) > configs);
    await done(page);
  });
});

const INVITATION = (expiresAt) => ({ id: "inv-9", platform: "windows-amd64", command: "iwr <b>x</b> | iex", subject: "agent-new", relay_url: "wss://relay.test/ws", expires_at: expiresAt });

describe("add device", () => {
  test("a sign-in error leads to the account and back; the invitation is kept, confirmed in lowercase and cleared", async () => {
    const page = await open(env.browser, env.base, {
      answers: {
        CreateInstallationInvitationForPlatform: [{ error: "account-http-401: session expired" }, { result: INVITATION(NOW_MS / 1000 + 600) }],
        LoginOpsAccount: { result: { endpoint: "https://ops.sorvane.net", username: "owner", user_id: "u1", channel_id: "", signed_in: true, channels: null } },
        ApproveInstallation: { result: null },
      },
    });
    await unlock(page);
    await page.click('[data-nav="add-device"]');
    await page.selectOption('select[name="install-platform"]', "windows-amd64");
    await page.fill('input[name="install-name"]', "win-01");
    await page.click('[data-action="prepare-install"]');
    await page.click('[data-action="sign-in"]');
    await page.waitForSelector('main[data-view="settings"]');
    await page.fill('input[name="account-user"]', "owner");
    await page.fill('input[name="account-password"]', "pw");
    await page.click('[data-action="login"]');
    await page.waitForSelector('main[data-view="add-device"]');
    assert.deepEqual(await argsOf(page, "LoginOpsAccount"), [["https://ops.sorvane.net", "owner", "pw"]]);
    await page.selectOption('select[name="install-platform"]', "windows-amd64");
    await page.fill('input[name="install-name"]', "win-01");
    await page.click('[data-action="prepare-install"]');
    await page.waitForSelector(".install-command");
    assert.equal(await page.textContent(".install-command"), "iwr <b>x</b> | iex");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quarrix:installation-id")), "inv-9");
    assert.deepEqual(await argsOf(page, "CreateInstallationInvitationForPlatform"), [["win-01", "windows-amd64"], ["win-01", "windows-amd64"]]);
    await screenshot(page, "add-device");
    const dashboards = await count(page, "GetDashboard");
    await page.fill('input[name="fingerprint"]', ` QUARRIX_PAIRING_FINGERPRINT=${"AB".repeat(32)} `);
    await page.click('[data-action="confirm-install"]');
    await page.waitForSelector(".install-done");
    assert.deepEqual(await argsOf(page, "ApproveInstallation"), [["inv-9", "ab".repeat(32)]]);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quarrix:installation-id")), null);
    assert.ok((await count(page, "GetDashboard")) > dashboards);
    await done(page);
  });

  test("an invitation that expires disables copy and confirm within 30 s and offers a new command", async () => {
    const page = await open(env.browser, env.base, { clock: true, answers: { CreateInstallationInvitationForPlatform: { result: INVITATION(NOW_MS / 1000 + 20) } } });
    await unlock(page);
    await page.click('[data-nav="add-device"]');
    await page.fill('input[name="install-name"]', "box-1");
    await page.click('[data-action="prepare-install"]');
    await page.waitForSelector('[data-action="copy-install"]');
    assert.equal(await page.isDisabled('[data-action="copy-install"]'), false);
    await page.clock.runFor(30_000);
    await page.waitForSelector(".install-expired");
    assert.equal(await page.isDisabled('[data-action="copy-install"]'), true);
    assert.equal(await page.isDisabled('[data-action="confirm-install"]'), true);
    await page.click('button:text-is("New command")');
    await page.waitForSelector('[data-action="prepare-install"]');
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quarrix:installation-id")), null);
    await done(page);
  });

  test("manual pairing passes each output on as the next step's input; delegation forms keep their defaults", async () => {
    const result = { grant_id: "g", issuer_subject: "owner", delegate_subject: "ops", delegate_instance: "ops/1", agent_subject: "agent-web", agent_instance: WEB, expires_at: "2026-01-11T12:00:00Z" };
    const page = await open(env.browser, env.base, {
      answers: {
        PairingRequest: { result: null },
        PairingConfirm: { result: null },
        PairingComplete: { result: { subject: "agent-new", instance: "agent-new/dddd4444", status: "paired", profile: "quarrix-v1", pairing_id: "p-4" } },
        GrantDelegation: { result },
        CreateDelegationRevocation: { result },
      },
    });
    await unlock(page);
    await page.click('[data-nav="add-device"]');
    await page.fill('input[name="pair-bundle"]', "/in/agent.bundle");
    await page.fill('input[name="pair-request-out"]', "/out/req.cbor");
    await page.click('[data-action="pair-request"]');
    await page.waitForFunction(() => document.querySelector('input[name="pair-request"]').value === "/out/req.cbor");
    await page.fill('input[name="pair-response"]', "/in/resp.cbor");
    await page.fill('input[name="pair-confirmation-out"]', "/out/conf.cbor");
    await page.click('[data-action="pair-confirm"]');
    await page.waitForFunction(() => document.querySelector('input[name="pair-confirmation"]').value === "/out/conf.cbor");
    await page.fill('input[name="pair-receipt"]', "/in/receipt.cbor");
    await page.click('[data-action="pair-complete"]');
    await waitCalls(page, "PairingComplete", 1);
    assert.deepEqual(await argsOf(page, "PairingRequest"), [["/in/agent.bundle", "/out/req.cbor"]]);
    assert.deepEqual(await argsOf(page, "PairingConfirm"), [["/out/req.cbor", "/in/resp.cbor", "/out/conf.cbor"]]);
    assert.deepEqual(await argsOf(page, "PairingComplete"), [["/out/req.cbor", "/in/resp.cbor", "/out/conf.cbor", "/in/receipt.cbor"]]);
    await page.fill('input[name="delegate-bundle"]', "/in/ops.bundle");
    await page.fill('input[name="delegation-out"]', "/out/d.cbor");
    await page.check('input[name="right-Shell"]');
    await page.click('[data-action="grant"]');
    // The end of the grant in the owner's time zone, not as the record writes it.
    await noticeShown(page, "Delegation granted to ops until Jan 11, 2026, 12:00 PM.");
    await page.fill('input[name="revoke-grant"]', "/out/d.cbor");
    await page.fill('input[name="revocation-out"]', "/out/r.cbor");
    await page.click('[data-action="revoke"]');
    await waitCalls(page, "CreateDelegationRevocation", 1);
    assert.deepEqual(await argsOf(page, "GrantDelegation"), [["/in/ops.bundle", "/out/d.cbor", 24, false, true, false, false]]);
    assert.deepEqual(await argsOf(page, "CreateDelegationRevocation"), [["/out/d.cbor", "operator-revoked", "/out/r.cbor"]]);
    await page.fill('input[name="delegation-hours"]', "721");
    await page.click('[data-action="grant"]');
    await noticeShown(page, "Valid hours must be a whole number from 1 to 720.");
    assert.equal((await argsOf(page, "GrantDelegation")).length, 1);
    await done(page);
  });

  test("without an identity: the installation waits and the identity is created with the default namespace", async () => {
    const page = await open(env.browser, env.base, { answers: { InitIdentity: { result: null } } });
    await page.evaluate(() => {
      const d = window.__bridge.answers.GetDashboard.result;
      window.__bridge.answers.GetDashboard = { result: { ...d, identity: null } };
    });
    await unlock(page);
    // With no identity the console opens in Settings.
    await page.waitForSelector('main[data-view="settings"]');
    await page.click('button:text-is("Managed devices")');
    await page.click('[data-nav="add-device"]');
    assert.equal(await page.$('[data-action="prepare-install"]'), null);
    await page.fill('input[name="identity-subject"]', "owner");
    await page.click('[data-action="init-identity"]');
    await waitCalls(page, "InitIdentity", 1);
    assert.deepEqual(await argsOf(page, "InitIdentity"), [["owner", "default"]]);
    await done(page);
  });
});

const panel = (section, rows, columns = ["name", "load", "state", "detail", "description"]) => ({
  schema: "quarrix.host-panel/v1", section, backend: "systemd", columns, rows, result: hostResult("raw <b>output</b>"),
});
const services = Array.from({ length: 120 }, (_, i) => ({ name: i === 7 ? "nginx.service" : `svc-${i}.service`, load: "loaded", state: "active", detail: "running", description: i === 7 ? "<script>x</script>" : "d" }));

describe("host operations", () => {
  test("macOS rows have no actions; Linux rows are paged, searched and changed only after a preview", async () => {
    const preview = { instance: WEB, platform: "linux", request: { section: "host-services", action: "restart", target: "nginx.service", value: "" }, command: "systemctl restart -- 'nginx.service'", binding: "bind-1", notice: "restarts <b>nginx</b>" };
    const page = await open(env.browser, env.base, {
      answers: {
        ReadHostPanel: [{ result: panel("host-services", services.slice(0, 3)) }, { result: panel("host-services", services) }],
        PreviewHostAction: { result: preview },
        ApplyHostAction: { result: hostResult("restarted") },
      },
    });
    await unlock(page);
    await openDevice(page);
    await page.click('[data-nav="hostops"]');
    await page.waitForSelector("table.host-panel");
    // The web device reported macOS.
    assert.deepEqual(await argsOf(page, "ReadHostPanel"), [[WEB, "darwin", "host-services"]]);
    assert.equal(await page.$$eval("table.host-panel tbody button", (b) => b.length), 0);
    await page.selectOption('select[name="host-platform"]', "linux");
    await page.waitForSelector(".page:text-is('Page 1 of 3 · 120 rows')");
    assert.equal(await page.$$eval("table.host-panel tbody tr", (r) => r.length), 50);
    assert.equal(await page.$("table.host-panel script"), null);
    await screenshot(page, "hostops");
    await page.fill('input[name="host-search"]', "NGINX");
    await page.press('input[name="host-search"]', "Enter");
    await page.waitForSelector(".page:text-is('Page 1 of 1 · 1 rows')");
    await page.click('tr[data-row="nginx.service"] >> button:text-is("Restart")');
    assert.equal(await page.isDisabled('[data-action="apply"]'), true);
    await page.click('[data-action="review"]');
    await page.waitForSelector(".action-command");
    assert.equal(await page.textContent(".action-command"), "systemctl restart -- 'nginx.service'");
    assert.equal(await page.textContent(".action-notice"), "restarts <b>nginx</b>");
    await page.click('[data-action="apply"]');
    await waitCalls(page, "ReadHostPanel", 3);
    assert.deepEqual(await argsOf(page, "PreviewHostAction"), [[WEB, "linux", preview.request]]);
    assert.deepEqual(await argsOf(page, "ApplyHostAction"), [[preview]]);
    await page.click('button:text-is("Analyze with AI")');
    await page.waitForSelector('main[data-view="ai"]');
    assert.match(await page.inputValue('textarea[name="prompt"]'), /host-services/);
    await done(page);
  });

  test("firewall and container actions carry their value; a changed value needs a fresh review", async () => {
    const preview = (request) => ({ instance: DB, platform: "linux", request, command: "cmd", binding: "b", notice: "" });
    const page = await open(env.browser, env.base, {
      answers: {
        GetDeviceMetrics: "pending",
        ReadHostPanel: [
          { result: panel("host-services", []) },
          { result: { ...panel("host-firewall", [{ name: "UFW", address: "", action: "", source: "", state: "active" }], ["name", "address", "action", "source", "state"]), backend: "ufw" } },
          { result: { ...panel("host-docker", [{ name: "web", image: "nginx", state: "running", status: "Up", ports: "", id: "abc" }], ["name", "image", "state", "status", "ports", "id"]), backend: "docker" } },
        ],
        PreviewHostAction: [
          { result: preview({ section: "host-firewall", action: "allow-tcp", target: "ufw", value: "8443" }) },
          { result: preview({ section: "host-docker", action: "restart-policy", target: "web", value: "always" }) },
        ],
      },
    });
    await unlock(page);
    await openDevice(page, DB);
    await page.click('[data-nav="hostops"]');
    await page.click('[data-section="host-firewall"]');
    await page.click('button:text-is("Allow TCP port")');
    await page.fill('input[name="action-value"]', "8443");
    await page.click('[data-action="review"]');
    await page.waitForSelector('[data-action="apply"]:not([disabled])');
    await page.fill('input[name="action-value"]', "8444");
    assert.equal(await page.isDisabled('[data-action="apply"]'), true);
    await page.click('dialog.host-action >> button:text-is("Cancel")');
    await page.click('[data-section="host-docker"]');
    await page.click('tr[data-row="web"] >> button:text-is("Restart policy")');
    await page.selectOption('select[name="action-value"]', "always");
    await page.click('[data-action="review"]');
    await page.waitForSelector('[data-action="apply"]:not([disabled])');
    assert.deepEqual(await argsOf(page, "PreviewHostAction"), [
      [DB, "linux", { section: "host-firewall", action: "allow-tcp", target: "ufw", value: "8443" }],
      [DB, "linux", { section: "host-docker", action: "restart-policy", target: "web", value: "always" }],
    ]);
    await done(page);
  });

  test("a device without metrics whose file root is a drive starts on Windows", async () => {
    const page = await open(env.browser, env.base, { answers: { ReadHostPanel: { result: panel("host-services", []) }, GetDeviceMetrics: "pending" } });
    await page.evaluate((db) => {
      const d = window.__bridge.answers.GetDashboard.result;
      window.__bridge.answers.GetDashboard = {
        result: { ...d, cached_metrics: [], devices: d.devices.map((x) => (x.instance === db ? { ...x, file_roots: ["C:\\data"] } : x)) },
      };
    }, DB);
    await unlock(page);
    await openDevice(page, DB);
    await page.click('[data-nav="hostops"]');
    await waitCalls(page, "ReadHostPanel", 1);
    assert.deepEqual(await argsOf(page, "ReadHostPanel"), [[DB, "windows", "host-services"]]);
    await done(page);
  });
});

const ACCOUNT = { endpoint: "https://ops.example.test", username: "owner", user_id: "u1", channel_id: "c1", signed_in: true, channels: [{ id: "c1", name: "<b>main</b>", relay_url: "wss://relay.test/ws", enabled: true }] };

describe("settings", () => {
  test("account: self-hosted sign-in, the error's meaning, registration page, sign-out", async () => {
    const page = await open(env.browser, env.base, {
      answers: {
        LoginOpsAccount: [{ error: "account-http-401: bad credentials" }, { result: ACCOUNT }],
        LogoutOpsAccount: { result: null },
      },
    });
    await unlock(page);
    await page.click('[data-nav="settings"]');
    await page.selectOption('select[name="service-mode"]', "self");
    await page.fill('input[name="service-address"]', "https://ops.example.test/");
    await page.fill('input[name="account-user"]', "owner");
    await page.fill('input[name="account-password"]', "secret");
    await page.click('[data-action="login"]');
    await noticeShown(page, "用户名或密码错误，或登录已过期。 account-http-401: bad credentials");
    assert.equal(await page.inputValue('input[name="account-password"]'), "");
    await page.fill('input[name="account-password"]', "secret");
    await page.click('[data-action="login"]');
    await page.waitForSelector(".account-state:has-text('已登录')");
    assert.equal(await page.$(".account-state b"), null);
    assert.deepEqual(await argsOf(page, "LoginOpsAccount"), [["https://ops.example.test", "owner", "secret"], ["https://ops.example.test", "owner", "secret"]]);
    await page.click('[data-action="register"]');
    assert.deepEqual(await page.evaluate(() => window.__bridge.opened), ["https://ops.example.test/register/"]);
    await page.click('[data-action="logout"]');
    await noticeShown(page, "Signed out. Local identities and pairings are preserved.");
    await done(page);
  });

  test("account errors read by their code", async () => {
    const cases = [
      ["account-http-401: bad credentials", "用户名或密码错误，或登录已过期。"],
      ["login: account-http-429: slow down", "尝试次数过多，请稍后再试。"],
      ["xaccount-http-401: not a code", "操作未完成。"],
      ["dial tcp 127.0.0.1:443: connection refused", "操作未完成。"],
    ];
    const page = await open(env.browser, env.base, { answers: { LoginOpsAccount: cases.map(([e]) => ({ error: e })) } });
    await unlock(page);
    await page.click('[data-nav="settings"]');
    for (const [error, meaning] of cases) {
      await page.fill('input[name="account-user"]', "owner");
      await page.fill('input[name="account-password"]', "pw");
      await page.click('[data-action="login"]');
      await noticeShown(page, `${meaning} ${error}`);
    }
    await done(page);
  });

  test("connection preferences and device defaults are saved on a fresh copy of the configuration", async () => {
    const page = await open(env.browser, env.base);
    await unlock(page);
    await page.click('[data-nav="settings"]');
    await page.selectOption('select[name="relay-interface"]', "eth0");
    await page.selectOption(`select[name="device-transport"][data-instance="${DB}"]`, "relay-only");
    await page.check(`input[name="port-prediction"][data-instance="${DB}"]`);
    await page.click('[data-save="preferences"]');
    await waitCalls(page, "SaveConfig", 1);
    const [prefs] = (await argsOf(page, "SaveConfig"))[0];
    assert.equal(prefs.relay_interface, "eth0");
    assert.deepEqual(prefs.connections.map((c) => [c.instance, c.transport_mode, c.p2p_port_prediction]), [[WEB, "", false], [DB, "relay-only", true]]);
    assert.equal(await page.isDisabled('input[name="network-layer"]'), true);
    await page.check('input[name="owner-default"]');
    await page.uncheck('input[name="tunnel-default"]');
    await page.click('[data-save="defaults"]');
    await waitCalls(page, "SaveConfig", 2);
    assert.deepEqual((await argsOf(page, "SaveConfig"))[1][0].capabilities, { owner_default: true, vibecoding_owner: true, tunnel_disabled: true });
    await page.click('button:text-is("Owner access on for all devices")');
    await waitCalls(page, "SaveConfig", 3);
    assert.deepEqual((await argsOf(page, "SaveConfig"))[2][0].connections.map((c) => c.owner_enabled), [true, true]);
    await done(page);
  });

  test("AI authorization: pending operations, revoke, the create dialog copies its instructions; the device bar copies a device list", async () => {
    const grant = { id: "g-1", name: "<i>ci</i>", devices: [{ subject: "agent-web", instance: WEB, name: "web", binding: "b" }], permission: "read", created_at: "2026-01-10T10:00:00Z", status: "active" };
    const approval = { id: "ap-1", grant_id: "g-1", grant_name: "ci", instance: WEB, device_name: "web", operation: "exec", argv: ["rm", "-rf", "<b>/tmp/x</b>"], timeout_seconds: 30, digest: "d", expires_at: "2026-01-10T12:05:00Z", status: "pending" };
    const page = await open(env.browser, env.base, {
      answers: {
        GetExternalAIAuthorizations: { result: { settings: { enabled: true, default_hours: 3 }, grants: [grant], approvals: [approval] } },
        DecideExternalAIOperation: { result: null },
        RevokeExternalAIAuthorization: { result: null },
        SaveExternalAISettings: { result: null },
        CreateExternalAIAuthorization: { result: { grant, code: "c", instructions: "use quarrix on web only" } },
      },
    });
    await unlock(page);
    await keepClipboard(page);
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('tr[data-approval="ap-1"]');
    assert.equal(await page.textContent('tr[data-approval="ap-1"] code'), "rm -rf <b>/tmp/x</b>");
    await page.click('tr[data-approval="ap-1"] >> button:text-is("Confirm once")');
    await page.click('tr[data-grant="g-1"] >> button:text-is("Revoke")');
    await waitCalls(page, "RevokeExternalAIAuthorization", 1);
    assert.deepEqual(await argsOf(page, "DecideExternalAIOperation"), [["ap-1", true]]);
    assert.deepEqual(await argsOf(page, "RevokeExternalAIAuthorization"), [["g-1"]]);
    await page.check('input[name="ai-auth-enabled"]');
    await page.selectOption('select[name="ai-auth-hours"]', "5");
    await page.click('[data-save="ai-auth"]');
    await waitCalls(page, "SaveExternalAISettings", 1);
    assert.deepEqual(await argsOf(page, "SaveExternalAISettings"), [[{ enabled: true, default_hours: 5 }]]);
    await page.click('button:text-is("New authorization")');
    await page.fill('input[name="grant-name"]', "ci");
    await page.check(`input[name="grant-device"][value="${WEB}"]`);
    await page.selectOption('select[name="grant-validity"]', "0");
    await page.click('[data-action="create-grant"]');
    await page.waitForFunction(() => window.__copied.length === 1);
    assert.deepEqual(await argsOf(page, "CreateExternalAIAuthorization"), [[[WEB], "read", 0, "ci"]]);
    assert.deepEqual(await page.evaluate(() => window.__copied), ["use quarrix on web only"]);
    // With authorization off, the device bar copies the Chinese instruction text.
    await page.click('button:text-is("Managed devices")');
    await openDevice(page);
    await page.click('.context >> button:text-is("Copy AI instructions")');
    await page.waitForFunction(() => window.__copied.length === 2);
    const text = await page.evaluate(() => window.__copied[1]);
    assert.match(text, /- <img src=x onerror=alert\(1\)>web（agent-web\/aaaa1111）/);
    await done(page);
  });

  test("the authorizations poll holds while the create dialog is open", async () => {
    const page = await open(env.browser, env.base, { clock: true, answers: { GetExternalAIAuthorizations: { result: { settings: { enabled: false, default_hours: 1 }, grants: null, approvals: null } } } });
    await unlock(page);
    await page.click('[data-nav="settings"]');
    await page.clock.runFor(3000);
    await waitCalls(page, "GetExternalAIAuthorizations", 1);
    await page.click('button:text-is("New authorization")');
    const held = await count(page, "GetExternalAIAuthorizations");
    await page.clock.runFor(30_000);
    assert.equal(await count(page, "GetExternalAIAuthorizations"), held);
    await page.click('dialog.create-grant >> button:text-is("Cancel")');
    await page.clock.runFor(3000);
    await waitCalls(page, "GetExternalAIAuthorizations", held + 1);
    await done(page);
  });

  test("model providers: an endpoint change marks the key field; delete key and remove provider ask first", async () => {
    const providers = {
      default: { mode: "local", endpoint: "http://127.0.0.1:11434", model: "m0", has_api_key: false },
      providers: [{ id: "p1", name: "<i>lab</i>", mode: "private", endpoint: "http://10.0.0.2:8080", model: "m", has_api_key: true }],
      selections: {},
    };
    const page = await open(env.browser, env.base, {
      answers: {
        GetAIProviders: { result: providers },
        SaveAIProvider: { error: "AI endpoint changed: the stored key stays with the old endpoint" },
        DeleteAIProviderKey: { result: null },
        DeleteAIProvider: { result: null },
        SaveAISettingsWithKey: { result: null },
        TestAIProviderProfile: { result: { connected: true, model_responded: false, tools: false, code: "model-timeout" } },
      },
    });
    const dialogs = [];
    page.on("dialog", (d) => void (dialogs.push(d.message()), d.accept()));
    await unlock(page);
    await page.click('[data-nav="settings"]');
    await page.selectOption('select[name="provider"]', "p1");
    await page.fill('input[name="provider-endpoint"]', "http://10.0.0.3:8080");
    await page.click('[data-save="provider"]');
    await noticeShown(page, "The saved key belongs to the old endpoint: enter the API key again for the new endpoint.");
    assert.ok(await page.$('input[name="provider-key"].needs-key'));
    assert.deepEqual(await argsOf(page, "SaveAIProvider"), [[{ id: "p1", name: "<i>lab</i>", mode: "private", endpoint: "http://10.0.0.3:8080", model: "m", cloud_data_consent: false, private_http_consent: false }, ""]]);
    await page.click('section.providers >> button:text-is("Test")');
    await page.waitForSelector(".probe code");
    assert.deepEqual(await argsOf(page, "TestAIProviderProfile"), [["p1"]]);
    await page.click('button:text-is("Delete key")');
    await waitCalls(page, "DeleteAIProviderKey", 1);
    await page.selectOption('select[name="provider"]', "p1");
    await page.click('button:text-is("Remove provider")');
    await waitCalls(page, "DeleteAIProvider", 1);
    assert.deepEqual(dialogs, ["Delete the AI provider key from the local Key Store?", "Remove this provider? Devices using it will return to default settings."]);
    await page.fill('input[name="provider-key"]', "sk-1");
    await page.click('[data-save="provider"]');
    await waitCalls(page, "SaveAISettingsWithKey", 1);
    assert.deepEqual(await argsOf(page, "SaveAISettingsWithKey"), [[{ mode: "local", endpoint: "http://127.0.0.1:11434", model: "m0", cloud_data_consent: false, private_http_consent: false }, "sk-1"]]);
    await done(page);
  });

  test("updates: one action at a time, the state read after it, release notes; the support summary as text", async () => {
    const update = { current: "1.4.0", version: "1.5.0", state: "available", done: 0, total: 0, notes_url: "https://notes.test/1.5", rollback_available: false };
    const page = await open(env.browser, env.base, {
      answers: {
        GetDesktopUpdate: { result: update },
        CheckDesktopUpdate: "pending",
        GetOpsSupportSummary: { result: { schema: "s", time: "t", version: "1.4.0", service_mode: "hosted", account_state: "<b>x</b>", paired_devices: 3 } },
      },
    });
    await unlock(page);
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[data-update="check"]:not([disabled])');
    await page.click('[data-update="check"]');
    await page.waitForFunction(() => window.__bridge.pending.length === 1);
    assert.equal(await page.isDisabled('[data-update="check"]'), true);
    const reads = await count(page, "GetDesktopUpdate");
    await page.evaluate(() => window.__bridge.pending.shift().resolve(null));
    await waitCalls(page, "GetDesktopUpdate", reads + 1);
    assert.equal(await count(page, "CheckDesktopUpdate"), 1);
    await page.click('[data-update="notes"]');
    assert.deepEqual(await page.evaluate(() => window.__bridge.opened), ["https://notes.test/1.5"]);
    await page.click('[data-action="support"]');
    await page.waitForSelector(".support-summary:has-text('paired_devices')");
    assert.match(await page.textContent(".support-summary"), /"account_state": "<b>x<\/b>"/);
    assert.equal(await page.$(".support-summary b"), null);
    await done(page);
  });

  test("install is offered once the download is ready, and not before", async () => {
    const view = (state) => ({ result: { current: "1.4.0", version: "1.5.0", state, done: 0, total: 0, rollback_available: false } });
    const page = await open(env.browser, env.base, { clock: true, answers: { GetDesktopUpdate: [view("available"), view("ready")], CancelDesktopUpdate: { result: null } } });
    await unlock(page);
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[data-update="download"]:not([disabled])');
    assert.equal(await page.isDisabled('[data-update="install"]'), true);
    await page.click('[data-update="cancel"]');
    await page.waitForSelector('[data-update="install"]:not([disabled])');
    await done(page);
  });
});

describe("refusals of these views before any call", () => {
  const many = Array.from({ length: 21 }, (_, i) => ({
    subject: `agent-${i}`, instance: `agent-${i}/x`, status: "paired", profile: "quarrix-v1", pairing_id: `p${i}`, diagnostic: true, shell: true,
    file_roots: null, exact_tcp_targets: null, privileged_actions: null, updated_at: "2026-01-09T10:00:00Z", online: true, verified: true,
  }));
  const table = [
    {
      text: "最多选择 20 台设备。",
      dashboard: { devices: many },
      act: async (page) => {
        await page.click('[data-nav="fleet"]');
        for (let i = 0; i < 21; i++) await page.click(`input[name="fleet-device"][value="agent-${i}/x"]`);
        assert.equal(await page.isChecked('input[name="fleet-device"][value="agent-20/x"]'), false);
        await page.click('[data-action="prepare"]');
      },
      call: "PrepareFleetReview",
    },
    {
      text: "请输入任务说明。",
      act: async (page) => {
        await page.click('[data-nav="fleet"]');
        await page.check(`input[name="fleet-device"][value="${WEB}"]`);
        await page.click('[data-action="prepare"]');
      },
      call: "PrepareFleetReview",
    },
    {
      text: "Tick the review box before running the command.",
      act: async (page) => {
        await page.click('[data-nav="batch"]');
        await page.check(`input[name="batch-target"][value="${WEB}"]`);
        await page.fill('textarea[name="batch-command"]', "reboot");
        await page.click('[data-action="run"]');
      },
      call: "RunHostCommand",
    },
    {
      text: "Thresholds must be whole percentages from 50 to 99.",
      act: async (page) => {
        await page.click('[data-nav="checks"]');
        await page.click('button:text-is("New check")');
        await page.fill('input[name="check-name"]', "cpu");
        await page.fill('input[name="check-cpu"]', "49");
        await page.click('dialog.check-editor >> button:text-is("Save")');
      },
      call: "SaveCheckPolicy",
    },
    ...[
      ["short password", "备份密码须为 12 到 1024 个字符。", "elevenchars", "elevenchars"],
      ["mismatch", "两次输入的密码不一致。", "twelve chars!", "twelve chars?"],
    ].map(([, text, a, b]) => ({
      text,
      act: async (page) => {
        await page.click('[data-nav="inventory"]');
        await page.fill('input[name="backup-password"]', a);
        await page.fill('input[name="backup-password-again"]', b);
        await page.click('[data-action="create-backup"]');
      },
      call: "ExportControllerBackup",
    })),
    {
      text: "Use 3 to 64 letters, digits, dots, underscores or hyphens, starting with a letter or digit.",
      act: async (page) => {
        await page.click('[data-nav="add-device"]');
        await page.fill('input[name="install-name"]', "-box");
        await page.click('[data-action="prepare-install"]');
      },
      call: "CreateInstallationInvitationForPlatform",
    },
    ...["QUARRIX_PAIRING_FINGERPRINT=" + "a".repeat(63), "b".repeat(65), "g".repeat(64), "FINGERPRINT=" + "a".repeat(64)].map((line) => ({
      text: "Paste the QUARRIX_PAIRING_FINGERPRINT line from the device, or its complete 64-character fingerprint.",
      label: line.slice(0, 20),
      answers: { CreateInstallationInvitationForPlatform: { result: INVITATION(NOW_MS / 1000 + 600) } },
      act: async (page) => {
        await page.click('[data-nav="add-device"]');
        await page.fill('input[name="install-name"]', "box-1");
        await page.click('[data-action="prepare-install"]');
        await page.fill('input[name="fingerprint"]', line);
        await page.click('[data-action="confirm-install"]');
      },
      call: "ApproveInstallation",
    })),
    ...["0", "8761", "1.5"].map((hours) => ({
      text: "Custom hours must be a whole number from 1 to 8,760.",
      label: hours,
      act: async (page) => {
        await page.click('[data-nav="settings"]');
        await page.click('button:text-is("New authorization")');
        await page.fill('input[name="grant-name"]', "ci");
        await page.check(`input[name="grant-device"][value="${WEB}"]`);
        await page.selectOption('select[name="grant-validity"]', "custom");
        await page.fill('input[name="grant-hours"]', hours);
        await page.click('[data-action="create-grant"]');
      },
      call: "CreateExternalAIAuthorization",
    })),
    ...["http://ops.example.test", "https://user:pw@ops.example.test", "https://ops.example.test/?a=1", "https://ops.example.test/#x", "not a url"].map((address) => ({
      text: "自托管服务地址须为 HTTPS 网址，且不含用户名、密码、查询或片段。",
      label: address,
      act: async (page) => {
        await page.click('[data-nav="settings"]');
        await page.selectOption('select[name="service-mode"]', "self");
        await page.fill('input[name="service-address"]', address);
        await page.click('[data-action="login"]');
      },
      call: "LoginOpsAccount",
    })),
  ];
  for (const c of table) {
    test(`${c.text}${c.label ? ` (${c.label})` : ""}`, async () => {
      const page = await open(env.browser, env.base, { answers: c.answers ?? {} });
      if (c.dashboard) {
        await page.evaluate((extra) => {
          const d = window.__bridge.answers.GetDashboard.result;
          window.__bridge.answers.GetDashboard = { result: { ...d, ...extra } };
        }, c.dashboard);
      }
      await unlock(page);
      await c.act(page);
      await noticeShown(page, c.text);
      assert.ok(!(await names(page)).includes(c.call), `${c.call} was called`);
      await done(page);
    });
  }
});

const GiB = 2 ** 30;
const TiB = 2 ** 40;
// A host record as a collector reports it: 4 disks (one of them without a
// size), 128 addresses, no disk total, a failed public-address observation
// and no CPU usage sample.
const HOST = {
  hostname: "web-01", os_name: "Ubuntu 24.04 LTS", kernel: "6.8.0-31-generic", architecture: "x86_64", timezone: "Asia/Shanghai", uptime_seconds: 90061, cpu_model: "AMD EPYC 7B13",
  addresses: Array.from({ length: 128 }, (_, i) => ({ interface: `eth${i % 4}`, address: `10.0.${Math.floor(i / 4)}.${(i % 4) + 1}`, scope: i === 0 ? "public" : "private" })),
  disks: [
    { device: "/dev/nvme0n1p1", mount: "/", total_bytes: 1.5 * GiB, used_bytes: 1023 },
    { device: "/dev/nvme0n1p2", mount: "/boot", total_bytes: 1024, used_bytes: 0 },
    { device: "tmpfs", mount: "/run", total_bytes: 0, used_bytes: 0 },
    { device: "/dev/mapper/vg0-a-rather-long-logical-volume-name-for-the-data-disk", mount: "/srv/data", total_bytes: 4 * TiB, used_bytes: 3 * TiB },
  ],
  public_ip: "203.0.113.7", public_ip_source: "host-interface", public_ip_error: "Observer did not return a public IP",
  instance: WEB, platform: "linux", cpu_cores: 8, cpu_load_1m: 0.456, cpu_usage_unavailable: true,
  memory_total_bytes: 16 * GiB, memory_used_bytes: 12.25 * GiB, checked_at: "2026-01-10T11:59:30Z",
};
const nano = (iso) => Date.parse(iso) * 1e6;
const LONG_NAME = `${"quarterly-infrastructure-capacity-report-".repeat(3)}final.pdf`;
const LISTING = {
  session_id: "s", request_id: "r",
  entries: [
    { name: "report.txt", kind: "file", size: 1023, mode: 420, modified_unix_nano: nano("2026-01-09T08:30:00Z") },
    { name: "one.bin", kind: "file", size: 1024, mode: 420, modified_unix_nano: nano("2026-01-09T08:30:00Z") },
    { name: "disk.img", kind: "file", size: 1.5 * GiB, mode: 420, modified_unix_nano: nano("2026-01-09T08:30:00Z") },
    { name: "empty", kind: "file", size: 0, mode: 420, modified_unix_nano: 0 },
    { name: LONG_NAME, kind: "file", size: 5, mode: 420, modified_unix_nano: nano("2026-01-09T08:30:00Z") },
    { name: "sub", kind: "dir", size: 0, mode: 493, modified_unix_nano: nano("2026-01-09T08:30:00Z") },
  ],
};
const SAVED_FLEET = { version: 1, updated_at: "2026-01-10T09:00:00Z", review: { id: "fr-1", mode: "review", state: "cancelled", expires_at: "", instruction: "", sections: [], devices: [] } };

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const titles = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.getAttribute("title")));

// What each language shows for the same records.
const LANGUAGES = [
  {
    name: "English", locale: "en-US", timezoneId: "UTC",
    facts: { uptime: "1 day 1 hour 1 minute", cpu: "AMD EPYC 7B13 · 8 cores", load: "0.46", "cpu-usage": "—", memory: "12.3 GiB of 16.0 GiB (77%)", disk: "—", "public-ip": "203.0.113.7 · host-interface" },
    problems: ["CPU usage could not be measured."],
    collected: "Collected Jan 10, 2026, 11:59 AM",
    disks: ["1023 B of 1.5 GiB (0%)", "0 B of 1.0 KiB (0%)", "—", "3.0 TiB of 4.0 TiB (75%)"],
    diskHeads: ["Mount point", "Device", "Use"], addressHeads: ["Interface", "Address", "Scope"],
    exact: "13,153,337,344 bytes",
    traffic: "Sent 1023 B · received 1.5 GiB", trafficTitles: ["1,023 bytes", "1,610,612,736 bytes"],
    tunnelHeads: ["Local address", "Target", "Time left", ""],
    fileHeads: ["Name", "Size", "Modified", ""], modified: "Jan 9, 2026, 8:30 AM",
    transfer: "↑ 1.0 MiB of 4.0 MiB",
    installation: "Jan 10, 2026, 12:00 PM", fleetUpdated: "Jan 10, 2026, 9:00 AM",
  },
  {
    name: "Chinese", locale: "zh-CN", timezoneId: "Asia/Shanghai",
    facts: { uptime: "1天1小时1分钟", cpu: "AMD EPYC 7B13 · 8 核", load: "0.46", "cpu-usage": "—", memory: "12.3 GiB / 16.0 GiB（77%）", disk: "—", "public-ip": "203.0.113.7 · host-interface" },
    problems: ["无法测量 CPU 使用率。"],
    collected: "采集于 2026年1月10日 19:59",
    disks: ["1023 B / 1.5 GiB（0%）", "0 B / 1.0 KiB（0%）", "—", "3.0 TiB / 4.0 TiB（75%）"],
    diskHeads: ["挂载点", "设备", "占用"], addressHeads: ["接口", "地址", "范围"],
    exact: "13,153,337,344 字节",
    traffic: "发送 1023 B · 接收 1.5 GiB", trafficTitles: ["1,023 字节", "1,610,612,736 字节"],
    tunnelHeads: ["本地地址", "目标", "剩余时间", ""],
    fileHeads: ["名称", "大小", "修改时间", ""], modified: "2026年1月9日 16:30",
    transfer: "↑ 1.0 MiB / 4.0 MiB",
    installation: "2026年1月10日 20:00", fleetUpdated: "2026年1月10日 17:00",
  },
];

describe("views read at a glance", () => {
  for (const L of LANGUAGES) {
    test(`${L.name}: host summary, traffic, tunnels counting down, files and saved items`, async () => {
      const page = await open(env.browser, env.base, {
        clock: true, locale: L.locale, timezoneId: L.timezoneId,
        answers: {
          GetDeviceMetrics: { result: HOST },
          GetDeviceTraffic: { result: { ...fixture.answers.GetDeviceTraffic.result, sent_bytes: 1023, received_bytes: 1.5 * GiB } },
          ListRemoteDirectoryForDevice: { result: LISTING },
          ListSavedInstallations: { result: [{ id: "inst-1", subject: "agent-new", platform: "linux-amd64", expires_at: NOW_MS / 1000, state: "pending" }] },
          ListSavedFleetTasks: { result: [SAVED_FLEET] },
        },
      });
      await unlock(page);
      await openDevice(page);

      // The overview's health and traffic lines.
      await page.waitForSelector("section.traffic .size");
      await page.waitForSelector("section.health .usage");
      assert.equal(await page.textContent("section.traffic p"), L.traffic);
      assert.deepEqual(await titles(page, "section.traffic .size"), L.trafficTitles);
      assert.equal(await page.textContent("section.health p"), L.collected);
      await screenshot(page, `glance-${L.locale}-overview`);

      // Host details: problems first, facts, bars, addresses, the record behind a disclosure.
      await page.click('[data-nav="host"]');
      await page.waitForSelector(".host-summary");
      assert.deepEqual(await texts(page, ".host-summary ul.problems li"), L.problems);
      assert.equal(await page.textContent(".host-summary .collected"), L.collected);
      for (const [key, want] of Object.entries(L.facts)) assert.equal(await page.textContent(`dd[data-fact="${key}"]`), want, key);
      assert.equal(await page.textContent('dd[data-fact="hostname"]'), "web-01");
      // The address came from an interface: the failed observation is a note on it, not a problem.
      assert.equal(await page.getAttribute('dd[data-fact="public-ip"] span', "title"), HOST.public_ip_error);
      assert.deepEqual(await titles(page, 'dd[data-fact="memory"] .size'), [L.exact, L.exact.replace("13,153,337,344", "17,179,869,184")]);
      assert.deepEqual(await page.$$eval('dd[data-fact="memory"] meter', (m) => m.map((x) => [x.value, x.max])), [[12.25 * GiB, 16 * GiB]]);
      assert.deepEqual(await texts(page, "table.disks thead th"), L.diskHeads);
      assert.deepEqual(await texts(page, "table.disks tbody td:nth-child(3)"), L.disks);
      assert.deepEqual(await texts(page, "table.addresses thead th"), L.addressHeads);
      assert.equal(await page.$$eval("table.addresses tbody tr", (r) => r.length), 128);
      assert.deepEqual(await texts(page, "table.addresses tbody tr:first-child td"), ["eth0", "10.0.0.1", "public"]);
      assert.equal(await page.isVisible("pre.metrics"), false);
      await screenshot(page, `glance-${L.locale}-host`);
      await page.click("details.record summary");
      assert.deepEqual(JSON.parse(await page.textContent("pre.metrics")), HOST);

      // Tunnels: headed, counting down from the chosen minutes; one opened elsewhere has no known end.
      await page.click('[data-nav="tunnel"]');
      await page.waitForSelector("main[data-view=tunnel] p.empty");
      await page.fill('input[name="target"]', "127.0.0.1:5432");
      await page.fill('input[name="minutes"]', "2");
      await page.click('.tunnel-form button[type="submit"]');
      await page.waitForSelector('tr[data-id="tun-1"]');
      await emit(page, "tunnel:opened", { mode: "agent", id: "tun-2", instance: WEB, listen: "127.0.0.1:40002", target: "127.0.0.1:5432" });
      await page.waitForSelector('tr[data-id="tun-2"]');
      assert.deepEqual(await texts(page, "table.tunnels thead th"), L.tunnelHeads);
      assert.deepEqual((await texts(page, 'tr[data-id="tun-1"] td')).slice(0, 3), ["127.0.0.1:40001", "127.0.0.1:5432", "2:00"]);
      assert.equal(await page.textContent('tr[data-id="tun-2"] td:nth-child(3)'), "—");
      await page.clock.runFor(61_000);
      await page.waitForFunction(() => document.querySelector('tr[data-id="tun-1"] .time-left')?.textContent === "0:59");
      await screenshot(page, `glance-${L.locale}-tunnel`);

      // Files: name, size with its exact count, modified time; the transfer as a row.
      await page.click('[data-nav="files"]');
      await page.waitForSelector('tr[data-name="report.txt"]');
      assert.deepEqual(await texts(page, "table.remote-list thead th"), L.fileHeads);
      const row = (name) => texts(page, `tr[data-name="${name}"] td:not(.actions)`);
      assert.deepEqual(await row("report.txt"), ["report.txt", "1023 B", L.modified]);
      assert.deepEqual(await row("one.bin"), ["one.bin", "1.0 KiB", L.modified]);
      assert.deepEqual(await row("disk.img"), ["disk.img", "1.5 GiB", L.modified]);
      assert.deepEqual(await row("empty"), ["empty", "0 B", "—"]);
      assert.deepEqual(await row("sub"), ["sub/", "", L.modified]);
      assert.equal(await page.getAttribute('tr[data-name="disk.img"] .size', "title"), L.trafficTitles[1]);
      // The long name is cut on screen and whole in its title.
      const cut = await page.$eval(`tr[data-name="${LONG_NAME}"] .clip`, (e) => [e.title, e.scrollWidth > e.clientWidth]);
      assert.deepEqual(cut, [LONG_NAME, true]);
      assert.equal(await page.isVisible(".transfer-empty"), true);
      assert.equal(await page.isVisible("table.transfers"), false);
      await emit(page, "transfer:progress", { kind: "upload", done: 1048576, total: 4194304 });
      assert.equal(await page.textContent(".transfer-label"), L.transfer);
      assert.equal(await page.textContent(".transfer-share"), "25%");
      assert.equal(await page.isVisible("table.transfers"), true);
      await screenshot(page, `glance-${L.locale}-files`);

      // Saved items (a list written in Chinese only) with their times.
      await page.click('[data-nav="tasks"]');
      await page.waitForSelector('tr[data-installation="inst-1"]');
      await page.waitForSelector('tr[data-fleet-task="fr-1"]');
      assert.deepEqual(await texts(page, "table.saved thead th"), ["设备", "平台", "状态", "过期时间", ""]);
      assert.deepEqual((await texts(page, 'tr[data-installation="inst-1"] td')).slice(0, 4), ["agent-new", "linux-amd64", "pending", L.installation]);
      assert.deepEqual((await texts(page, 'tr[data-fleet-task="fr-1"] td')).slice(0, 4), ["—", "只读巡检", L.fleetUpdated, "0 台"]);
      await screenshot(page, `glance-${L.locale}-tasks`);
      await done(page);
    });
  }

  test("missing values, failed collections and empty lists", async () => {
    const failed = { instance: WEB, addresses: null, disks: null, error: "host metrics connection failed: relay closed\nhost metrics are unavailable", checked_at: "2026-01-10T12:00:00Z" };
    const bare = { instance: WEB, addresses: [], disks: [], public_ip_error: "Relay HTTPS address observation unavailable" };
    const page = await open(env.browser, env.base, {
      answers: {
        GetDeviceMetrics: [{ result: failed }, { result: bare }],
        ListRemoteDirectoryForDevice: { result: { session_id: "s", request_id: "r", entries: null } },
        ListSavedInstallations: { result: [] },
        ListSavedFleetTasks: { result: null },
        GetRemoteDesktopSessions: { result: [] },
      },
    });
    await unlock(page);
    await openDevice(page);
    // A failed collection reads as its error on the overview and as problems, one per line, first in host details.
    await page.waitForSelector("section.health p.failure");
    assert.equal(await page.$("section.health .usage"), null);
    await page.click('[data-nav="host"]');
    assert.deepEqual(await texts(page, "ul.problems li"), ["host metrics connection failed: relay closed", "host metrics are unavailable"]);
    await screenshot(page, "glance-host-failed");
    await page.click('button:text-is("Refresh host health")');
    await page.waitForFunction(() => document.querySelector(".host-summary ul.problems li")?.textContent === "Relay HTTPS address observation unavailable");
    assert.equal(await page.$$eval("ul.problems li", (l) => l.length), 1);
    assert.equal(await page.textContent(".host-summary .collected"), "Collected");
    const facts = await page.$$eval(".host-summary dd", (d) => d.map((x) => x.textContent));
    assert.deepEqual([...new Set(facts)], ["—"]);
    assert.deepEqual(await texts(page, ".host-summary p.empty"), ["No disks reported.", "No addresses reported."]);
    await page.click('[data-nav="tunnel"]');
    assert.equal(await page.textContent("main[data-view=tunnel] p.empty"), "No active tunnels.");
    await page.click('[data-nav="files"]');
    await page.waitForSelector("table.remote-list tr.empty");
    assert.equal(await page.textContent("table.remote-list tr.empty"), "This folder is empty.");
    await page.click('[data-nav="desktop"]');
    await page.waitForSelector("table.desktop-sessions tr.empty");
    await page.click('[data-nav="tasks"]');
    await page.waitForSelector("table.saved-fleet tr.empty");
    assert.deepEqual(await texts(page, "main[data-view=tasks] .empty"), ["Nothing is running.", "没有已保存的安装。", "没有已保存的全局任务。"]);
    await done(page);
  });
});

// Time budgets hold on a quiet machine: the figures are always printed and
// asserted where asked (QUARRIX_TIMING_BUDGETS=1), so load elsewhere on the
// machine cannot fail the suite by chance.
const timed = process.env.QUARRIX_TIMING_BUDGETS === "1";

describe("budgets", () => {
  test("first contentful paint of the unlock screen within 300 ms (best of three loads)", async () => {
    const paints = [];
    for (let i = 0; i < 3; i++) {
      const page = await open(env.browser, env.base, { clock: "real" });
      await page.waitForSelector("#unlock");
      paints.push(
        await page.evaluate(async () => {
          for (let n = 0; n < 100; n++) {
            const e = performance.getEntriesByName("first-contentful-paint")[0];
            if (e) return e.startTime;
            await new Promise((r) => requestAnimationFrame(r));
          }
          return Infinity;
        }),
      );
      await done(page);
    }
    const best = Math.min(...paints);
    console.log(`unlock screen first contentful paint: ${paints.map((p) => p.toFixed(0)).join(", ")} ms`);
    if (timed) assert.ok(best <= 300, `${best} ms`);
    else assert.ok(Number.isFinite(best), "no first contentful paint");
  });

  test("the dashboard with 64 devices renders within 50 ms (best of five renders, layout included)", async () => {
    const fleet = Array.from({ length: 64 }, (_, i) => ({
      subject: `agent-${i}`, instance: `agent-${i}/${String(i).padStart(8, "0")}`, status: "paired", profile: "quarrix-v1", pairing_id: `p${i}`, diagnostic: true, shell: true,
      file_roots: ["/srv"], exact_tcp_targets: null, privileged_actions: null, updated_at: "2026-01-09T10:00:00Z", online: i % 3 !== 0, verified: i % 5 !== 0,
      ...(i % 7 === 0 ? { last_error: "identity proof mismatch" } : {}),
    }));
    const page = await open(env.browser, env.base, { clock: "real" });
    await page.evaluate((devices) => {
      const d = window.__bridge.answers.GetDashboard.result;
      window.__bridge.answers.GetDashboard = { result: { ...d, devices, configured_instances: devices.map((x) => x.instance) } };
    }, fleet);
    await unlock(page);
    await page.waitForFunction(() => document.querySelectorAll("article.device").length === 64);
    const times = await page.evaluate(() => {
      const sort = document.querySelector('select[name="sort"]');
      const out = [];
      for (let i = 0; i < 5; i++) {
        const s = document.querySelector('select[name="sort"]') ?? sort;
        s.value = i % 2 ? "name" : "frequent";
        const t0 = performance.now();
        s.dispatchEvent(new Event("change"));
        void document.body.offsetHeight;
        out.push(performance.now() - t0);
      }
      return out;
    });
    const best = Math.min(...times);
    console.log(`dashboard with 64 devices: ${times.map((x) => x.toFixed(1)).join(", ")} ms`);
    if (timed) assert.ok(best <= 50, `${best} ms`);
    assert.equal(await page.textContent(".count"), "Showing 64 of 64");
    await done(page);
  });
});
