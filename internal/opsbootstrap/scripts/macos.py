"""Quarrix onboarding on macOS: the device-side install, imported by linux.py.

The package's foundation module (install-foundation.py) knows where the
endpoint lives on a Mac; this module checks the kit, pairs the endpoint
through the enrollment mailbox and has the foundation module activate it.
"""
import importlib.util
import os
import platform
import pwd
import time

MACOS_MINIMUM_SEQUENCE = 32
MACHINES = {"arm64": "arm64", "x86_64": "amd64"}


def machine_goarch():
    return MACHINES.get(platform.machine(), "")


def load_foundation(core, package):
    path = os.path.join(package, "install-foundation.py")
    if not os.path.isfile(path) or os.path.islink(path):
        core.fail("package has no foundation module")
    spec = importlib.util.spec_from_file_location("quarrix_install_foundation", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for name in ("INSTALL_ROOT", "AGENT_ACCOUNT", "AGENT_PROGRAM", "AGENT_STATE",
                 "install", "prepare_owner", "activate"):
        if not hasattr(module, name):
            core.fail("foundation module lacks " + name)
    return module


def stored_minimum(core, path):
    if not os.path.lexists(path):
        return 0
    text = core.read_regular(path, 64).decode("ascii", "replace").strip()
    if not text.isdigit():
        core.fail("stored minimum release sequence is invalid")
    return int(text)


def install(kit, invite, runner, core):
    if platform.system() != "Darwin":
        core.fail("this kit is for macOS")
    if os.geteuid() != 0:
        core.fail("install must run as root")
    core.check_invite(invite, core.MACOS_SCHEMA, int(time.time()))
    goarch = machine_goarch()
    if invite.get("goarch") != goarch:
        core.fail("this kit is for {} Macs".format(invite.get("goarch")))
    package = core.check_package(kit, invite)
    foundation = load_foundation(core, package)

    release_dir = os.path.join(foundation.INSTALL_ROOT, "release")
    trust_root = os.path.join(release_dir, "release-public.pem")
    package_key = core.read_regular(os.path.join(package, "release-public.pem"), 8192)
    if os.path.lexists(trust_root) and core.read_regular(trust_root, 8192) != package_key:
        core.fail("the installed release trust root differs from the package's")
    minimum_file = os.path.join(release_dir, "darwin-minimum-sequence")
    minimum = max(MACOS_MINIMUM_SEQUENCE, invite["sequence"], stored_minimum(core, minimum_file))
    accepted = core.verify_programs(runner, os.path.join(package, "quarrix-release"), package,
                                    "darwin", goarch, minimum)

    foundation.install(package, invite["subject"])
    owner = foundation.prepare_owner(invite.get("owner_user", ""))
    if not isinstance(owner, str) or not owner:
        core.fail("the foundation module did not name the Mac's owner login")
    try:
        agent = pwd.getpwnam(foundation.AGENT_ACCOUNT)
    except KeyError:
        core.fail("agent account is missing")
    work = core.prepare_workdir(foundation.AGENT_STATE, invite["id"], agent.pw_uid, agent.pw_gid)
    as_agent = ["sudo", "-n", "-u", foundation.AGENT_ACCOUNT, "--"]
    program = foundation.AGENT_PROGRAM
    state = foundation.AGENT_STATE

    core.export_identity(runner, program, work, invite["subject"], as_agent=as_agent,
                         state=state)

    mailbox = core.Mailbox(invite["url"], invite["token"], invite["expires_at"])
    grants = ["--allow-owner-account", owner, "--allow-shell",
              "--allow-file-root", state + "/files", "--allow-tcp-target", "127.0.0.1:22"]
    core.mailbox_pairing(runner, mailbox, work, program, invite, grants, agent.pw_uid,
                         agent.pw_gid, as_agent=as_agent, state=state)

    foundation.activate(invite["relay_url"], invite["route"], list(invite.get("p2p_stun") or []))
    os.makedirs(release_dir, 0o755, exist_ok=True)
    core.write_atomic(trust_root, package_key, 0o644)
    core.write_atomic(minimum_file, "{}\n".format(accepted).encode("ascii"), 0o644)
    print("Quarrix endpoint {} is installed and paired.".format(invite["subject"]))


def repair(kit, invite, runner, core):
    # Owner repair of an already paired Mac comes with its own owner-setup
    # tools; this kit does not carry them.
    core.fail("macOS owner repair needs the owner-setup tools beside the kit")
