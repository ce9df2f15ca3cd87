"""Checks of the orchestration script's pure helpers.

Run: python3 -m unittest scripts_test (from this folder), or through ctest.
"""
import ast
import hashlib
import importlib.util
import json
import os
import stat
import subprocess
import tempfile
import threading
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")


def load(name):
    spec = importlib.util.spec_from_file_location(name.replace(".py", "") + "_under_test",
                                                  os.path.join(SCRIPTS, name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


linux = load("linux.py")
Failure = linux.Failure


class Syntax(unittest.TestCase):
    def test_python_files_parse_as_python_3_6(self):
        for name in ("linux.py", "macos.py"):
            with open(os.path.join(SCRIPTS, name), encoding="utf-8") as f:
                ast.parse(f.read(), name, feature_version=(3, 6))

    def test_newer_syntax_is_refused(self):
        # The check itself must catch what 3.6 cannot run.
        with self.assertRaises(SyntaxError):
            ast.parse("if (x := 1):\n    pass\n", feature_version=(3, 6))


UNIT = """[Unit]
Description=agent

[Service]
{start}
Restart=on-failure
"""


class AgentUnit(unittest.TestCase):
    def test_rewrite_cases(self):
        base = "ExecStart=/usr/local/bin/quarrix-agent serve --config /etc/quarrix-agent/c"
        both = " --owner-account root --owner-runner-socket /run/quarrix/owner.sock"
        cases = [
            ("options appended", base, base + both),
            ("already present, unchanged", base + both, base + both),
            ("one present, the other appended", base + " --owner-account root",
             base + both),
            ("equals form kept", base + " --owner-account=root", base +
             " --owner-account=root --owner-runner-socket /run/quarrix/owner.sock"),
        ]
        for what, start, want in cases:
            with self.subTest(what):
                got = linux.rewrite_agent_unit(UNIT.format(start=start))
                self.assertEqual(got, UNIT.format(start=want))

    def test_refused_units(self):
        base = "ExecStart=/usr/local/bin/quarrix-agent serve --x"
        cases = [
            ("two start lines", base + "\nExecStart=/usr/local/bin/quarrix-agent serve --y"),
            ("no start line", "ExecStartPre=/bin/true"),
            ("ends in a backslash", base + " \\"),
            ("another program", "ExecStart=/usr/bin/env quarrix-agent serve --x"),
            ("another owner account", base + " --owner-account admin"),
            ("owner account twice", base + " --owner-account root --owner-account root"),
            ("another socket", base + " --owner-runner-socket /tmp/owner.sock"),
            ("option without value", base + " --owner-account"),
        ]
        for what, start in cases:
            with self.subTest(what):
                with self.assertRaises(Failure):
                    linux.rewrite_agent_unit(UNIT.format(start=start))


def good_invite(**changes):
    invite = {
        "schema": linux.LINUX_SCHEMA, "platform": "linux", "goarch": "amd64", "p2p_stun": [],
        "id": "0123456789abcdef0123456789abcdef",
        "url": "https://relay.example/enroll/0123456789abcdef0123456789abcdef",
        "expires_at": 2000, "token": "t" * 43, "subject": "web-01",
        "admin_sha256": "a" * 64, "relay_url": "wss://relay.example/v1/connect",
        "route": "r" * 24, "ssh_public_key": "", "release_key_sha256": "b" * 64,
        "sequence": 61, "package_sha256": "c" * 64,
    }
    invite.update(changes)
    return invite


class Invitation(unittest.TestCase):
    def test_good_invitation_passes(self):
        linux.check_invite(good_invite(), linux.LINUX_SCHEMA, 1999)
        linux.check_invite(good_invite(ssh_public_key="ssh-ed25519 AAAAC3Nz owner@mac"),
                           linux.LINUX_SCHEMA, 1999)

    def test_refusals(self):
        cases = [
            ("expired now", {}, 2000),
            ("macOS schema", {"schema": linux.MACOS_SCHEMA}, 0),
            ("upper-case id", {"id": "0123456789ABCDEF0123456789ABCDEF"}, 0),
            ("short id", {"id": "0123456789abcdef0123456789abcde"}, 0),
            ("URL of another id", {"url": "https://relay.example/enroll/" + "f" * 32}, 0),
            ("plain http", {"url": "http://relay.example/enroll/" + "0123456789abcdef" * 2}, 0),
            ("user in URL", {"url": "https://u@relay.example/" + "0123456789abcdef" * 2}, 0),
            ("query", {"url": "https://relay.example/x?" + "0123456789abcdef" * 2}, 0),
            ("two-letter subject", {"subject": "ab"}, 0),
            ("sequence as text", {"sequence": "61"}, 0),
            ("expiry as bool", {"expires_at": True}, 0),
            ("short digest", {"package_sha256": "c" * 63}, 0),
            ("empty token", {"token": ""}, 0),
            ("token with a line break", {"token": "t" * 43 + "\r\nX-Other: 1"}, 0),
            ("route with a line break", {"route": "r" * 24 + "\nLD_PRELOAD=/tmp/x"}, 0),
            ("relay URL with a line break", {"relay_url": "wss://relay.example/\nA=b"}, 0),
            ("relay URL over https", {"relay_url": "https://relay.example/v1/connect"}, 0),
            ("two SSH keys", {"ssh_public_key": "ssh-ed25519 AAAA a\nssh-ed25519 BBBB b"}, 0),
            ("SSH key of another type", {"ssh_public_key": "ssh-rsa AAAA a"}, 0),
        ]
        for what, changes, now in cases:
            with self.subTest(what):
                with self.assertRaises(Failure):
                    linux.check_invite(good_invite(**changes), linux.LINUX_SCHEMA, now)


class FakeClock:
    def __init__(self, now=1000.0):
        self.now = now
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


def scripted(clock, answers, calls):
    """A send that plays answers in turn; each takes one second."""
    def send(name, body, timeout):
        calls.append((name, body, timeout))
        clock.now += 1
        answer = answers[min(len(calls), len(answers)) - 1]
        return answer
    return send


class Mailbox(unittest.TestCase):
    def box(self, answers, expires_at=10 ** 9, clock=None):
        clock = clock or FakeClock()
        calls = []
        box = linux.Mailbox("https://relay.example/enroll/" + "0" * 32, "tok", expires_at,
                            clock=clock.time, sleep=clock.sleep,
                            send=scripted(clock, answers, calls))
        return box, clock, calls

    def test_retry_table(self):
        # (answers, waiting, succeeds, attempts)
        ok = (200, b"body")
        cases = [
            ("gateway burst", [(502, b""), (503, b""), (504, b""), ok], False, True, 4),
            ("connection errors", [(None, b""), (None, b""), ok], False, True, 3),
            ("404 while waiting", [(404, b""), (404, b""), ok], True, True, 3),
            ("404 when not waiting", [(404, b""), ok], False, False, 1),
            ("403 is final", [(403, b""), ok], True, False, 1),
            ("redirect is final", [(302, b""), ok], True, False, 1),
            ("500 is final", [(500, b""), ok], False, False, 1),
        ]
        for what, answers, waiting, succeeds, attempts in cases:
            with self.subTest(what):
                box, clock, calls = self.box(answers)
                if succeeds:
                    self.assertEqual(box.get("x", waiting=waiting), b"body")
                else:
                    with self.assertRaises(Failure):
                        box.get("x", waiting=waiting)
                self.assertEqual(len(calls), attempts)
                self.assertTrue(all(s == 2 for s in clock.sleeps))

    def test_deadlines(self):
        # Waiting ends 600 s after the start, a plain call 60 s after, and
        # both no later than the invitation's expiry.
        cases = [
            ("waiting", True, 10 ** 9, 600),
            ("not waiting", False, 10 ** 9, 60),
            ("expiry first", True, 1000 + 30, 30),
        ]
        for what, waiting, expires_at, limit in cases:
            with self.subTest(what):
                box, clock, calls = self.box([(503, b"")], expires_at=expires_at)
                with self.assertRaises(Failure):
                    box.get("x", waiting=waiting)
                self.assertLessEqual(clock.now, 1000 + limit)
                self.assertGreater(clock.now, 1000 + limit - 4)
                self.assertTrue(all(t <= 20 for _, _, t in calls))
                self.assertLessEqual(calls[-1][2], 1000 + limit - (clock.now - 1))

    def test_expired_invitation_sends_nothing(self):
        box, clock, calls = self.box([(200, b"x")], expires_at=999)
        with self.assertRaises(Failure):
            box.get("x", waiting=True)
        self.assertEqual(calls, [])

    def test_answer_size_limit(self):
        for size, ok in ((131072, True), (131073, False)):
            with self.subTest(size):
                box, _, _ = self.box([(200, b"z" * size)])
                if ok:
                    self.assertEqual(len(box.get("x")), size)
                else:
                    with self.assertRaises(Failure):
                        box.get("x")

    def test_trickling_answer_ends_at_the_request_time_out(self):
        # Each read comes within the socket's time-out, but the body as a
        # whole must not outlast the request's 20 seconds.
        clock = FakeClock()

        class Trickle:
            reads = 0

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return False

            def getcode(self):
                return 200

            def read1(self, n):
                Trickle.reads += 1
                clock.now += 5
                return b"z"

        class Opener:
            def open(self, req, timeout):
                return Trickle()

        box = linux.Mailbox("https://relay.example/enroll/" + "0" * 32, "tok", 10 ** 9,
                            clock=clock.time, sleep=clock.sleep)
        box.opener = Opener()
        self.assertEqual(box._send("x", None, 20), (None, b""))
        self.assertLessEqual(Trickle.reads, 5)

    def test_put_sends_body(self):
        box, _, calls = self.box([(201, b"")])
        box.put("request.cbor", b"\x01\x02")
        self.assertEqual(calls[0][:2], ("request.cbor", b"\x01\x02"))

    def test_fetch_saves_once_and_refuses_a_change(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "response.cbor")
            box, _, _ = self.box([(200, b"one")])
            box.fetch("response.cbor", path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            box, _, _ = self.box([(200, b"one")])
            box.fetch("response.cbor", path)
            box, _, _ = self.box([(200, b"two")])
            with self.assertRaises(Failure):
                box.fetch("response.cbor", path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"one")

    def test_url_checks(self):
        for url in ("http://h/x", "https://u:p@h/x", "https://h/x?q", "https://h/x#f", "https:///x"):
            with self.subTest(url):
                with self.assertRaises(Failure):
                    linux.Mailbox(url, "t", 10)


class WorkingFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.state = os.path.join(self.tmp.name, "state")
        os.mkdir(self.state, 0o700)
        self.id = "0123456789abcdef0123456789abcdef"

    def tearDown(self):
        self.tmp.cleanup()

    def prepare(self, state=None):
        return linux.prepare_workdir(state or self.state, self.id, os.getuid(), os.getgid())

    def test_creates_private_folders(self):
        work = self.prepare()
        self.assertEqual(work, os.path.join(self.state, "enrollment", self.id))
        for path in (os.path.dirname(work), work):
            st = os.lstat(path)
            self.assertTrue(stat.S_ISDIR(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        self.assertEqual(self.prepare(), work)  # a rerun keeps it

    def test_links_are_refused(self):
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        os.mkdir(elsewhere, 0o700)
        link = os.path.join(self.tmp.name, "link")
        os.symlink(self.state, link)
        with self.subTest("state folder is a link"), self.assertRaises(Failure):
            self.prepare(link)
        os.symlink(elsewhere, os.path.join(self.state, "enrollment"))
        with self.subTest("enrollment is a link"), self.assertRaises(Failure):
            self.prepare()
        self.assertEqual(os.listdir(elsewhere), [])
        os.unlink(os.path.join(self.state, "enrollment"))
        os.mkdir(os.path.join(self.state, "enrollment"), 0o700)
        os.symlink(elsewhere, os.path.join(self.state, "enrollment", self.id))
        with self.subTest("invitation folder is a link"), self.assertRaises(Failure):
            self.prepare()
        self.assertEqual(stat.S_IMODE(os.stat(elsewhere).st_mode), 0o700)

    def test_unsafe_state_folder(self):
        os.chmod(self.state, 0o755)
        with self.assertRaises(Failure):
            self.prepare()
        os.chmod(self.state, 0o700)
        with self.assertRaises(Failure):
            linux.prepare_workdir(self.state, "0123456789ABCDEF0123456789ABCDEF", os.getuid(),
                                  os.getgid())


class PackageCache(unittest.TestCase):
    def test_key_vector(self):
        # Fixed value: SHA-256 over each sorted name, a NUL and the file's raw digest.
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "quarrix-agent"), "wb") as f:
                f.write(b"agent")
            with open(os.path.join(d, "release-public.pem"), "wb") as f:
                f.write(b"pem\n")
            self.assertEqual(
                linux.package_key(d, ["release-public.pem", "quarrix-agent"]),
                "bd3a6a4cf07558db1797b95e2ea9b194d815213c5228c7d705dba8a80c047109")

    def test_archive_is_reproducible(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "a"), "wb") as f:
                f.write(b"x" * 1000)
            one, two = os.path.join(d, "one.tar.gz"), os.path.join(d, "two.tar.gz")
            linux.write_tar_gz(one, [("package/a", os.path.join(d, "a"))])
            linux.write_tar_gz(two, [("package/a", os.path.join(d, "a"))])
            self.assertEqual(linux.sha256_file(one), linux.sha256_file(two))
            self.assertEqual(stat.S_IMODE(os.stat(one).st_mode), 0o600)


class Quoting(unittest.TestCase):
    def test_install_command_survives_the_shell(self):
        # The bootstrap here prints its arguments; every value arrives intact.
        printer = 'printf "%s\\n" "$0" "$@"'
        hostile = ["https://h/e/$(touch pwned)", "to'ken", "`id`", "a b\nc", "wss://r/wss://x"]
        command = linux.install_command(printer, *hostile)
        with tempfile.TemporaryDirectory() as d:
            out = subprocess.run(["sh", "-c", command], cwd=d, stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
            self.assertEqual(os.listdir(d), [])
        self.assertEqual(out.split("\n")[:-1], ["quarrix-install"] + hostile[:3] +
                         ["a b", "c", "https://r/wss://x"])
        self.assertTrue(command.startswith("sh -c '"))

    def test_remote_commands_quote_paths(self):
        cmd = linux.sha256_check_command("ab" * 32, "/tmp/x'; rm -rf /")
        self.assertIn("'/tmp/x'\"'\"'; rm -rf /'", cmd)
        self.assertEqual(linux.ssh_argv("relay", "true")[-3:], ["--", "relay", "true"])
        self.assertIn("StrictHostKeyChecking=yes", linux.ssh_argv("relay", "true"))


class CoreCalls(unittest.TestCase):
    """The routing of the command-line program's calls to the installer core."""

    def serve(self, answers):
        req_r, req_w = os.pipe()
        ans_r, ans_w = os.pipe()
        seen = []

        def core():
            with os.fdopen(req_r, "rb") as requests, os.fdopen(ans_w, "wb") as out:
                for answer in answers:
                    line = requests.readline()
                    if not line:
                        return
                    seen.append(json.loads(line))
                    out.write(answer)
                    out.flush()

        t = threading.Thread(target=core)
        t.start()
        runner = linux.Runner({"SORVENET_INSTALL_CORE_WRITE_FD": str(req_w),
                               "SORVENET_INSTALL_CORE_READ_FD": str(ans_r),
                               "SORVENET_INSTALL_CORE_CLI": "/opt/q/quarrix"})
        return runner, seen, t, (req_w, ans_r)

    def finish(self, t, fds):
        for fd in fds:
            os.close(fd)
        t.join(10)

    def test_answers(self):
        runner, seen, t, fds = self.serve([
            b'{"stdout":"paired admin instance=' + b"1" * 32 + b' profile=p\\n"}\n',
            b'{"stdout":"","error":"installation fingerprint differs"}\n',
            b'{"stdout":""}\n',
        ])
        try:
            code, out = runner.run(["/opt/q/quarrix", "pairing", "complete"], capture=True)
            self.assertEqual((code, out), (0, "paired admin instance=" + "1" * 32 + " profile=p\n"))
            with self.assertRaisesRegex(Failure, "installation fingerprint differs"):
                runner.run(["/opt/q/quarrix", "pairing", "request"])
            self.assertEqual(runner.run(["/opt/q/quarrix", "inspect", 7], check=False,
                                        capture=True), (0, ""))
        finally:
            self.finish(t, fds)
        self.assertEqual(seen, [["pairing", "complete"], ["pairing", "request"], ["inspect", "7"]])

    def test_broken_answers(self):
        cases = [
            ("not JSON", b"nope\n"),
            ("no stdout", b'{"error":""}\n'),
            ("array", b'["stdout"]\n'),
            ("too long", b'{"stdout":"' + b"x" * 70000 + b'"}\n'),
            ("end of stream", b""),
        ]
        for what, answer in cases:
            with self.subTest(what):
                runner, _, t, fds = self.serve([answer])
                try:
                    with self.assertRaises(Failure):
                        runner.run(["/opt/q/quarrix", "inspect", "x"], capture=True)
                finally:
                    self.finish(t, fds)

    def test_oversized_request_is_not_sent(self):
        runner, seen, t, fds = self.serve([b'{"stdout":""}\n'])
        try:
            with self.assertRaises(Failure):
                runner.run(["/opt/q/quarrix", "x" * 65536], capture=True)
        finally:
            self.finish(t, fds)
        self.assertEqual(seen, [])

    def test_other_programs_run_as_processes(self):
        runner = linux.Runner({"SORVENET_INSTALL_CORE_WRITE_FD": "99",
                               "SORVENET_INSTALL_CORE_CLI": "/opt/q/quarrix"})
        self.assertEqual(runner.run(["sh", "-c", "echo hi"], capture=True), (0, "hi\n"))
        with self.assertRaisesRegex(Failure, "local or remote command failed with exit 3"):
            runner.run(["sh", "-c", "exit 3"], capture=True)

    def test_only_identity_and_pairing_calls_select_the_identity(self):
        cfg = {"state_path": "/s", "key_dir": "/k", "key_store": "file"}
        self.assertEqual(linux.identity_flags(cfg),
                         ["--state", "/s", "--key-dir", "/k", "--key-store", "file"])


class Configuration(unittest.TestCase):
    def test_connection_replaced_for_the_same_instance(self):
        raw = json.dumps({"state_path": "/s", "connections": [
            {"instance": "a" * 32, "route": "old"}, {"instance": "b" * 32}]}).encode()
        new = {"instance": "a" * 32, "route": "new"}
        got = json.loads(linux.replace_connection(raw, new).decode())
        self.assertEqual(list(got), ["state_path", "connections"])
        self.assertEqual(got["connections"], [{"instance": "b" * 32}, new])

    def test_changed_file_is_not_overwritten(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "config.json")
            with open(path, "w") as f:
                f.write('{"connections": []}')

            def console_writes_meanwhile(raw):
                with open(path, "w") as f:
                    f.write('{"connections": [], "language": "en"}')
                return b"ours"

            with self.assertRaises(Failure):
                linux.update_config(path, console_writes_meanwhile)
            with open(path) as f:
                self.assertIn("language", f.read())
            linux.update_config(path, lambda raw: raw + b" ")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_owner_account_of_the_paired_record(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "state.json")
            inst = "c" * 32
            with open(path, "w") as f:
                json.dump({"pairings": {
                    "1": {"peer": {"device_instance_id": inst}, "status": "revoked",
                          "permissions": {"owner_account": "old"}},
                    "2": {"peer": {"device_instance_id": inst}, "status": "paired",
                          "permissions": {"owner_account": "root"}},
                    "3": {"peer": {"device_instance_id": "d" * 32}, "status": "paired",
                          "permissions": {"owner_account": "other"}}}}, f)
            self.assertEqual(linux.paired_owner_account(path, inst), "root")
            self.assertEqual(linux.paired_owner_account(path, "e" * 32), "")
        self.assertEqual(linux.owner_probe("NT AUTHORITY\\SYSTEM"), ["whoami"])
        self.assertEqual(linux.owner_probe("root"), ["/usr/bin/id", "-un"])
        envelope = json.dumps({"ok": True, "result": {"exit_code": 0, "stdout": "ROOT\n"}})
        self.assertTrue(linux.probe_answer_ok(envelope, "root"))
        self.assertFalse(linux.probe_answer_ok(envelope.replace("ROOT", "admin"), "root"))
        self.assertFalse(linux.probe_answer_ok("{}", "root"))


if __name__ == "__main__":
    unittest.main()


class Activation(unittest.TestCase):
    """The activation transaction with systemctl answered here and the
    device's paths in a test folder."""

    class Systemctl:
        def __init__(self, agent_becomes_active, was_active=True):
            self.calls = []
            self.active = agent_becomes_active
            self.was_active = was_active

        def run(self, argv, capture=False, check=True, stdin=None):
            self.calls.append(argv[1:])
            code = 0
            if argv[1:3] == ["is-active", "--quiet"]:
                started = any(c[:2] == ["enable", "--now"] for c in self.calls)
                code = 0 if (self.active if started else self.was_active) else 3
            return code, ""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.saved = {k: getattr(linux, k) for k in (
            "AGENT_BIN", "SESSIOND_BIN", "AGENT_ENV", "UNIT_DIR", "AGENT_UNIT", "RELEASE_DIR")}
        linux.AGENT_BIN = os.path.join(root, "bin/quarrix-agent")
        linux.SESSIOND_BIN = os.path.join(root, "libexec/quarrix-sessiond")
        linux.AGENT_ENV = os.path.join(root, "etc/agent.env")
        linux.UNIT_DIR = os.path.join(root, "units")
        linux.AGENT_UNIT = os.path.join(linux.UNIT_DIR, "quarrix-agent.service")
        linux.RELEASE_DIR = os.path.join(root, "release")
        self.package = os.path.join(root, "kit/package")
        for path, text in ((linux.AGENT_BIN, "old agent"), (linux.SESSIOND_BIN, "old sessiond"),
                           (linux.AGENT_UNIT, UNIT.format(
                               start="ExecStart=/usr/local/bin/quarrix-agent serve --x")),
                           (os.path.join(self.package, "quarrix-agent"), "new agent"),
                           (os.path.join(self.package, "quarrix-sessiond"), "new sessiond"),
                           (os.path.join(self.package, "quarrix-ownerd.service"), "svc"),
                           (os.path.join(self.package, "quarrix-ownerd.socket"), "sock")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.invite = good_invite()

    def tearDown(self):
        for k, v in self.saved.items():
            setattr(linux, k, v)
        self.tmp.cleanup()

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_success_switches_programs_unit_and_environment(self):
        systemctl = self.Systemctl(agent_becomes_active=True)
        linux.activate_linux(systemctl, os.path.dirname(self.package), self.package,
                             self.invite, 77, settle=0)
        self.assertEqual(self.read(linux.AGENT_BIN), "new agent")
        self.assertIn("--owner-account root", self.read(linux.AGENT_UNIT))
        self.assertEqual(self.read(linux.AGENT_ENV),
                         "QUARRIX_RELAY_URL=wss://relay.example/v1/connect\n"
                         "QUARRIX_ROUTE_ID=" + "r" * 24 + "\n")
        self.assertEqual(self.read(os.path.join(linux.RELEASE_DIR, "linux-minimum-sequence")),
                         "77\n")
        self.assertEqual(self.read(os.path.join(os.path.dirname(self.package), "rollback",
                                                "quarrix-agent")), "old agent")
        self.assertIn(["enable", "--now", "quarrix-ownerd.socket", "quarrix-sessiond.socket",
                       "quarrix-agent.service"], systemctl.calls)

    def test_agent_never_active_restores_everything(self):
        unit_before = self.read(linux.AGENT_UNIT)
        systemctl = self.Systemctl(agent_becomes_active=False)
        with self.assertRaisesRegex(Failure, "rolled back"):
            linux.activate_linux(systemctl, os.path.dirname(self.package), self.package,
                                 self.invite, 77, settle=0)
        self.assertEqual(self.read(linux.AGENT_BIN), "old agent")
        self.assertEqual(self.read(linux.SESSIOND_BIN), "old sessiond")
        self.assertEqual(self.read(linux.AGENT_UNIT), unit_before)
        self.assertFalse(os.path.exists(linux.AGENT_ENV))  # it did not exist before
        self.assertFalse(os.path.exists(os.path.join(linux.RELEASE_DIR,
                                                     "linux-minimum-sequence")))
        # Stopped, reloaded and started again, as it ran before.
        self.assertEqual(systemctl.calls[-3:], [["stop", "quarrix-agent.service"],
                                                ["daemon-reload"],
                                                ["start", "quarrix-agent.service"]])

    def test_unit_refused_before_anything_changes(self):
        with open(linux.AGENT_UNIT, "a") as f:
            f.write("ExecStart=/usr/local/bin/quarrix-agent serve --second\n")
        systemctl = self.Systemctl(agent_becomes_active=True)
        with self.assertRaises(Failure):
            linux.activate_linux(systemctl, os.path.dirname(self.package), self.package,
                                 self.invite, 77, settle=0)
        self.assertEqual(self.read(linux.AGENT_BIN), "old agent")
        self.assertFalse(os.path.exists(linux.AGENT_ENV))
        self.assertNotIn(["stop", "quarrix-agent.service", "quarrix-sessiond.service"],
                         systemctl.calls)


class Bootstrap(unittest.TestCase):
    def test_wrong_argument_count_is_status_2(self):
        for name in ("bootstrap-linux.sh", "bootstrap-macos.sh"):
            with open(os.path.join(SCRIPTS, name)) as f:
                text = f.read()
            with self.subTest(name):
                proc = subprocess.run(["sh", "-c", text, "quarrix-install", "a", "b"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(len(proc.stderr.splitlines()), 1)

    def test_malformed_digest_stops_before_anything_else(self):
        good = "ab" * 32
        cases = [
            ("empty kit digest", "", good),
            ("short package digest", good, good[:-1]),
            ("upper case", good.upper(), good),
            ("a second line", good, good + "\n" + good + "  /etc/passwd"),
        ]
        for name in ("bootstrap-linux.sh", "bootstrap-macos.sh"):
            with open(os.path.join(SCRIPTS, name)) as f:
                text = f.read()
            for what, kit, package in cases:
                with self.subTest(name=name, case=what):
                    proc = subprocess.run(
                        ["sh", "-c", text, "quarrix-install", "https://relay.example/e/" + "0" * 32,
                         "token", kit, package, "https://relay.example/v1"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(proc.returncode, 1)
                    self.assertEqual(proc.stdout, b"")
                    self.assertEqual(proc.stderr, b"Quarrix install failed: the digests must be "
                                                  b"SHA-256 in lowercase hexadecimal\n")
