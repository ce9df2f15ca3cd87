"""The device's half of the enrollment exchange, as "linux.py install" runs
it, without root: the endpoint's command line is called directly instead of
through runuser, and its state is a test folder.

  python3 device_exchange.py LINUX_PY ENDPOINT_CLI STATE_DIR INVITE_JSON

The invitation file holds invite.json's keys plus "namespace" for the new
identity. Prints the pairing banner, then "activated" once activate.json
arrived; failures as linux.py reports them.
"""
import importlib.util
import json
import os
import sys

spec = importlib.util.spec_from_file_location("linux_under_test", sys.argv[1])
linux = importlib.util.module_from_spec(spec)
spec.loader.exec_module(linux)
cli, state = sys.argv[2], sys.argv[3]
with open(sys.argv[4], encoding="utf-8") as f:
    invite = json.load(f)

try:
    runner = linux.Runner({})
    os.makedirs(state, 0o700, exist_ok=True)
    if not os.path.exists(os.path.join(state, "state.json")):
        runner.run([cli, "init", "--subject", invite["subject"], "--namespace",
                    invite["namespace"], "--state", state + "/state.json",
                    "--key-dir", state + "/keys", "--key-store", "file"])
    uid, gid = os.getuid(), os.getgid()
    work = linux.prepare_workdir(state, invite["id"], uid, gid)
    direct = ["env"]
    linux.export_identity(runner, cli, work, invite["subject"], as_agent=direct, state=state)
    mailbox = linux.Mailbox(invite["url"], invite["token"], invite["expires_at"])
    grants = ["--allow-owner-account", "root", "--allow-shell",
              "--allow-file-root", state + "/files", "--allow-tcp-target", "127.0.0.1:22"]
    linux.mailbox_pairing(runner, mailbox, work, cli, invite, grants, uid, gid,
                          as_agent=direct, state=state)
except linux.Failure as e:
    sys.stderr.write("Quarrix onboarding failed: {}\n".format(e))
    sys.exit(1)
print("activated")
