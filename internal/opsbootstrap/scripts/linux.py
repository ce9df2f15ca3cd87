#!/usr/bin/env python3
"""Quarrix onboarding.

On the console's Mac: "prepare" builds and pins an installation kit, places
it on the relay host and writes the invitation; "approve" moves the pairing
through the enrollment mailbox, registers the device's relay route, adds the
device to the desktop configuration and waits for it. On a new device, as
root: "install" checks the kit, pairs the endpoint and switches it to its
relay route. Python 3.6 or newer, standard library only.
"""
import argparse
import base64
import collections
import gzip
import hashlib
import http.client
import io
import json
import os
import platform
import pwd
import re
import secrets
import shlex
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

LINUX_SCHEMA = "quarrix.linux-invitation/v1"
MACOS_SCHEMA = "quarrix.macos-invitation/v1"
ENROLLMENT_ROOT = "/var/lib/quarrix-enrollment"
ENROLLMENT_ACCOUNT = "quarrix-enrollment"
SSH_OPTIONS = [
    "-o", "StrictHostKeyChecking=yes",
    "-o", "BatchMode=yes",
    "-o", "ConnectTimeout=10",
    "-o", "ServerAliveInterval=15",
    "-o", "ServerAliveCountMax=2",
]
MAILBOX_MAX = 131072
MAILBOX_TIMEOUT = 20
MAILBOX_RETRY = 2
WAIT_SECONDS = 600
CALL_SECONDS = 60
CORE_LINE_MAX = 65536
MIN_VERSION = (0, 12, 0)
INSPECTIONS = 12
FINGERPRINT_PREFIX = "QUARRIX_PAIRING_FINGERPRINT="

SUBJECT = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{2,63}")
RELAY_SSH = re.compile(r"[A-Za-z0-9_.@-]+")
HEX32 = re.compile(r"[0-9a-f]{32}")
HEX64 = re.compile(r"[0-9a-f]{64}")
SSH_KEY = re.compile(r"ssh-ed25519 [A-Za-z0-9+/]+={0,2}( [^\x00-\x1f\x7f]*)?")
MAILBOX_TOKEN = re.compile(r"[A-Za-z0-9_-]{32,128}")
ROUTE = re.compile(r"[A-Za-z0-9_-]{16,128}")
URL_TEXT = re.compile(r"[\x21-\x7e]+")
VERSION = re.compile(r"([0-9]+)\.([0-9]+)\.([0-9]+)([-+].*)?")
INSTANCE_LINE = re.compile(r"instance=([0-9a-f]{32})(?![0-9a-f])")
PLATFORMS = {("linux", "amd64"), ("darwin", "arm64"), ("darwin", "amd64")}

# The endpoint package, as the cache archive holds it.
PACKAGE_COMMON = [
    "quarrix-agent", "quarrix-sessiond", "quarrix-release", "release-public.pem",
    "quarrix-agent.manifest.json", "quarrix-agent.manifest.sig",
    "quarrix-sessiond.manifest.json", "quarrix-sessiond.manifest.sig",
]
PACKAGE_LINUX = [
    "install-linux-foundation.sh", "quarrix-agent-portable.service", "quarrix-sessiond.service",
    "quarrix-sessiond.socket", "quarrix-ownerd.service", "quarrix-ownerd.socket",
]
PACKAGE_MACOS = ["install-foundation.py"]
PROGRAMS = ("quarrix-agent", "quarrix-sessiond")

# The device's paths.
AGENT_ACCOUNT = "quarrix-agent"
AGENT_STATE = "/var/lib/quarrix-agent"
RELEASE_DIR = "/etc/quarrix-release"
CANDIDATE_ROOT = "/usr/local/lib/quarrix-onboarding"
AGENT_ENV = "/etc/quarrix-agent/agent.env"
AGENT_BIN = "/usr/local/bin/quarrix-agent"
SESSIOND_BIN = "/usr/local/libexec/quarrix-sessiond"
UNIT_DIR = "/etc/systemd/system"
AGENT_UNIT = UNIT_DIR + "/quarrix-agent.service"
ROOT_KEYS = "/root/.ssh/authorized_keys"
UNIT_START = "ExecStart=/usr/local/bin/quarrix-agent serve "
UNIT_OPTIONS = (("--owner-account", "root"), ("--owner-runner-socket", "/run/quarrix/owner.sock"))


class Failure(Exception):
    """Ends the script: one line on standard error, exit status 1."""


def fail(detail):
    raise Failure(detail)


def full(pattern, text):
    return isinstance(text, str) and pattern.fullmatch(text) is not None


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(65536), b""):
            h.update(block)
    return h.hexdigest()


def token():
    """32 random bytes, URL-safe Base64 without padding."""
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")


def route_id():
    return base64.urlsafe_b64encode(secrets.token_bytes(18)).decode()


def read_json(path, limit=1048576):
    data = read_regular(path, limit)
    try:
        return json.loads(data.decode("utf-8"), object_pairs_hook=collections.OrderedDict)
    except (UnicodeDecodeError, ValueError):
        fail("invalid JSON in " + path)


def read_regular(path, limit):
    """A regular file's bytes, never through a link and never over limit."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        fail("cannot read {}: {}".format(path, e.strerror))
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            fail(path + " is not a regular file")
        data = f.read(limit + 1)
    if len(data) > limit:
        fail(path + " is too large")
    return data


def write_atomic(path, data, mode=0o600):
    """Replaces path by a complete file of the given mode, or leaves it."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_new(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def json_text(obj):
    return json.dumps(obj, indent=2, ensure_ascii=False) + "\n"


def parse_version(text):
    m = VERSION.fullmatch(text) if isinstance(text, str) else None
    if m is None:
        return None
    return tuple(int(m.group(i)) for i in (1, 2, 3))


# ---------------------------------------------------------------------------
# Commands: the local command-line program's calls go to the installer core
# when the console runs this script; everything else runs as a process.

class Runner:
    def __init__(self, env=None):
        env = os.environ if env is None else env
        self.cli = env.get("SORVENET_INSTALL_CORE_CLI", "")
        self.write_fd = env.get("SORVENET_INSTALL_CORE_WRITE_FD")
        self.read_fd = env.get("SORVENET_INSTALL_CORE_READ_FD")

    def routed(self, program):
        return self.write_fd is not None and self.cli != "" and program == self.cli

    def run(self, argv, capture=False, check=True, stdin=None):
        """Returns (exit status, standard output text)."""
        argv = [str(a) for a in argv]
        if self.routed(argv[0]):
            code, out, error = self.core(argv[1:])
            if code != 0 and check:
                fail(error)
        else:
            try:
                proc = subprocess.run(
                    argv, input=stdin,
                    stdin=None if stdin is not None else subprocess.DEVNULL,
                    stdout=subprocess.PIPE if capture else None)
            except OSError as e:
                fail("cannot run {}: {}".format(argv[0], e.strerror))
            code = proc.returncode
            out = proc.stdout.decode("utf-8", "replace") if capture else ""
            if code != 0 and check:
                fail("local or remote command failed with exit {}".format(code))
        if not capture and out:
            sys.stdout.write(out)
            sys.stdout.flush()
        return code, out

    def core(self, args):
        try:
            write_fd, read_fd = int(self.write_fd), int(self.read_fd or "")
        except ValueError:
            fail("installation core descriptors are invalid")
        line = (json.dumps(args) + "\n").encode("utf-8")
        if len(line) > CORE_LINE_MAX:
            fail("installation core request is too long")
        view = memoryview(line)
        while view:
            view = view[os.write(write_fd, view):]
        answer = bytearray()
        while True:
            b = os.read(read_fd, 1)
            if not b:
                fail("installation core ended its answers")
            if b == b"\n":
                break
            answer += b
            if len(answer) >= CORE_LINE_MAX:
                fail("installation core answer is too long")
        try:
            record = json.loads(answer.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            fail("installation core answer is invalid")
        if not isinstance(record, dict) or not isinstance(record.get("stdout"), str) \
                or not isinstance(record.get("error", ""), str):
            fail("installation core answer is invalid")
        error = record.get("error", "")
        return (1 if error else 0), record["stdout"], error


def identity_flags(cfg):
    # Only identity and pairing calls select the console's identity; the
    # verification calls take the configuration file instead.
    return ["--state", cfg.get("state_path", ""), "--key-dir", cfg.get("key_dir", ""),
            "--key-store", cfg.get("key_store", "")]


def ssh_argv(destination, command):
    return ["ssh"] + SSH_OPTIONS + ["--", destination, command]


def scp_argv(sources, target, recursive=False):
    return ["scp"] + (["-r"] if recursive else []) + SSH_OPTIONS + ["--"] + sources + [target]


def sha256_check_command(digest, path):
    return "printf '%s  %s\\n' {} {} | sha256sum -c - >/dev/null".format(
        shlex.quote(digest), shlex.quote(path))


# ---------------------------------------------------------------------------
# The enrollment mailbox.

class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def mailbox_opener():
    # Proxies come from the standard variables only, never from the system.
    proxies = {k: v for k, v in urllib.request.getproxies_environment().items() if k != "no"}
    return urllib.request.build_opener(
        urllib.request.ProxyHandler(proxies),
        urllib.request.HTTPSHandler(context=ssl.create_default_context()),
        _NoRedirect())


def check_mailbox_url(url):
    parts = urllib.parse.urlsplit(url) if full(URL_TEXT, url) else None
    if parts is None or parts.scheme != "https" or not parts.hostname or "@" in parts.netloc \
            or "?" in url or "#" in url:
        fail("mailbox URL must be https without user name, query or fragment")


def mailbox_deadline(expires_at, waiting, now):
    return min(expires_at, now + (WAIT_SECONDS if waiting else CALL_SECONDS))


def mailbox_retryable(status, waiting):
    """status None stands for a connection error or a time-out."""
    return status is None or status in (502, 503, 504) or (waiting and status == 404)


def _certificate_error(reason):
    if isinstance(reason, ssl.CertificateError):
        return True
    return isinstance(reason, ssl.SSLError) and \
        getattr(reason, "reason", "") == "CERTIFICATE_VERIFY_FAILED"


class Mailbox:
    def __init__(self, url, bearer, expires_at, clock=time.time, sleep=time.sleep, send=None):
        check_mailbox_url(url)
        self.url = url.rstrip("/")
        self.bearer = bearer
        self.expires_at = int(expires_at)
        self.clock = clock
        self.sleep = sleep
        self.send = send or self._send
        self.opener = None

    def _send(self, name, body, timeout):
        """One request: (status, body) with status None for a connection error."""
        if self.opener is None:
            self.opener = mailbox_opener()
        req = urllib.request.Request(self.url + "/" + name, data=body,
                                     method="GET" if body is None else "PUT")
        req.add_header("Authorization", "Bearer " + self.bearer)
        if body is not None:
            req.add_header("Content-Type", "application/octet-stream")
        try:
            with self.opener.open(req, timeout=timeout) as resp:
                # The socket's time-out bounds each read, not the whole
                # body: a trickling answer must not outlive the request.
                stop = self.clock() + timeout
                read = resp.read1 if hasattr(resp, "read1") else resp.read
                data = b""
                while len(data) <= MAILBOX_MAX:
                    if self.clock() > stop:
                        return None, b""
                    chunk = read(MAILBOX_MAX + 1 - len(data))
                    if not chunk:
                        break
                    data += chunk
                return resp.getcode(), data
        except urllib.error.HTTPError as e:
            e.close()
            return e.code, b""
        except urllib.error.URLError as e:
            if _certificate_error(e.reason):
                fail("mailbox certificate is not trusted")
            return None, b""
        except ssl.CertificateError:
            fail("mailbox certificate is not trusted")
        except (OSError, http.client.HTTPException):
            return None, b""

    def request(self, name, body=None, waiting=False):
        what = ("GET " if body is None else "PUT ") + name
        deadline = mailbox_deadline(self.expires_at, waiting, self.clock())
        while True:
            remaining = deadline - self.clock()
            if remaining <= 0:
                fail("mailbox {}: deadline passed".format(what))
            status, data = self.send(name, body, min(MAILBOX_TIMEOUT, max(1, remaining)))
            if status is not None and 200 <= status < 300:
                if len(data) > MAILBOX_MAX:
                    fail("mailbox {}: answer over {} bytes".format(what, MAILBOX_MAX))
                return data
            if not mailbox_retryable(status, waiting):
                fail("mailbox {}: HTTP {}".format(what, status))
            if self.clock() + MAILBOX_RETRY >= deadline:
                fail("mailbox {}: {} before the deadline".format(
                    what, "not available" if status == 404 else "no answer"))
            self.sleep(MAILBOX_RETRY)

    def get(self, name, waiting=False):
        return self.request(name, None, waiting)

    def put(self, name, data):
        self.request(name, bytes(data), False)

    def fetch(self, name, path, waiting=True):
        """Fetches name into path; a copy saved earlier must hold the same bytes."""
        data = self.get(name, waiting)
        if os.path.lexists(path):
            if read_regular(path, MAILBOX_MAX) != data:
                fail(name + " changed in the mailbox")
            return data
        write_atomic(path, data, 0o600)
        return data


# ---------------------------------------------------------------------------
# Install command.

def install_command(bootstrap, url, agent_token, kit_sha256, package_sha256, relay_url):
    relay_https = relay_url.replace("wss://", "https://", 1)
    args = [url, agent_token, kit_sha256, package_sha256, relay_https]
    return "sh -c " + shlex.quote(bootstrap) + " quarrix-install " + \
        " ".join(shlex.quote(a) for a in args)


# ---------------------------------------------------------------------------
# The package and its cache.

def package_files(package):
    names = list(PACKAGE_COMMON)
    if os.path.isfile(os.path.join(package, "install-foundation.py")):
        names += PACKAGE_MACOS
    else:
        names += PACKAGE_LINUX
    for name in names:
        path = os.path.join(package, name)
        if not os.path.isfile(path) or os.path.islink(path):
            fail("package file missing: " + name)
    return sorted(names)


def package_key(package, names):
    h = hashlib.sha256()
    for name in sorted(names):
        h.update(name.encode("utf-8") + b"\0")
        h.update(bytes.fromhex(sha256_file(os.path.join(package, name))))
    return h.hexdigest()


def write_tar_gz(path, entries):
    """entries: (name in archive, source path or bytes) in archive order.
    Fixed times and owners, so the same files give the same archive."""
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".",
                               dir=os.path.dirname(os.path.abspath(path)))
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9,
                               mtime=0) as gz:
                with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
                    for name, source in entries:
                        if isinstance(source, bytes):
                            data = source
                            mode = 0o600
                        else:
                            with open(source, "rb") as f:
                                data = f.read()
                            mode = 0o755 if os.stat(source).st_mode & 0o111 else 0o644
                        info = tarfile.TarInfo(name)
                        info.size = len(data)
                        info.mode = mode
                        info.mtime = 0
                        tar.addfile(info, io.BytesIO(data))
            raw.flush()
            os.fsync(raw.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def cached_package(package, output):
    names = package_files(package)
    key = package_key(package, names)
    cache = os.path.join(output, "_package-cache")
    os.makedirs(cache, 0o700, exist_ok=True)
    archive = os.path.join(cache, key + ".tar.gz")
    if not os.path.isfile(archive):
        write_tar_gz(archive, [("package/" + n, os.path.join(package, n)) for n in names])
    return archive


def ensure_remote_package(runner, relay_ssh, archive, digest):
    remote = "{}/_package-cache/{}.tar.gz".format(ENROLLMENT_ROOT, digest)
    marker = archive + ".remote-" + sha256_bytes(relay_ssh.encode("utf-8"))[:16]
    if os.path.isfile(marker):
        with open(marker, encoding="utf-8") as f:
            named = f.read().strip()
        if named == remote and runner.run(
                ssh_argv(relay_ssh, sha256_check_command(digest, remote)), check=False)[0] == 0:
            return remote
    if runner.run(ssh_argv(relay_ssh, sha256_check_command(digest, remote)), check=False)[0] != 0:
        tmp = "/tmp/quarrix-package-{}.tar.gz".format(secrets.token_hex(16))
        try:
            runner.run(scp_argv([archive], relay_ssh + ":" + tmp))
            runner.run(ssh_argv(relay_ssh, " && ".join([
                "install -d -m 0750 -o {0} {1}".format(
                    ENROLLMENT_ACCOUNT, shlex.quote(ENROLLMENT_ROOT + "/_package-cache")),
                sha256_check_command(digest, tmp),
                "install -m 0640 -o {0} {1} {2}".format(
                    ENROLLMENT_ACCOUNT, shlex.quote(tmp), shlex.quote(remote)),
                "rm -f {}".format(shlex.quote(tmp)),
            ])))
        except Failure:
            runner.run(ssh_argv(relay_ssh, "rm -f " + shlex.quote(tmp)), check=False)
            raise
    write_atomic(marker, (remote + "\n").encode("utf-8"))
    return remote


def verify_programs(runner, verifier, package, goos, goarch, minimum):
    """Verifies both programs; returns the highest manifest sequence."""
    accepted = 0
    for name in PROGRAMS:
        manifest = os.path.join(package, name + ".manifest.json")
        runner.run([verifier, "verify", "--artifact", os.path.join(package, name),
                    "--component", name, "--goos", goos, "--goarch", goarch,
                    "--min-sequence", str(minimum),
                    "--public", os.path.join(package, "release-public.pem"),
                    "--manifest", manifest,
                    "--signature", os.path.join(package, name + ".manifest.sig")],
                   capture=True)
        record = read_json(manifest, 16384)
        if not isinstance(record, dict):
            fail(name + " manifest is not an object")
        version = parse_version(record.get("version"))
        if version is None or version < MIN_VERSION:
            fail("{} release {} is older than 0.12.0".format(name, record.get("version")))
        if isinstance(record.get("sequence"), int):
            accepted = max(accepted, record["sequence"])
    return accepted


# ---------------------------------------------------------------------------
# prepare

def check_url(url, scheme, what):
    parts = urllib.parse.urlsplit(url) if full(URL_TEXT, url) else None
    if parts is None or parts.scheme != scheme or not parts.hostname or "@" in parts.netloc \
            or "?" in url or "#" in url:
        fail("{} must be a {} URL with a host and without user name, query or fragment".format(
            what, scheme))


def read_ssh_public_key(path):
    text = read_regular(path, 16384).decode("utf-8", "replace").strip()
    if not full(SSH_KEY, text):
        fail("SSH public key must be one ssh-ed25519 line")
    return text


def load_companion(name):
    """A companion module beside this script, which the console does not carry."""
    path = os.path.join(HERE, name + ".py")
    if not os.path.isfile(path):
        fail("this step needs {}.py beside the script".format(name))
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    return __import__(name)


def prepare(args, runner):
    if args.platform == "windows" and args.goarch == "amd64":
        load_companion("windows").prepare(args, sys.modules[__name__])
        return
    if (args.platform, args.goarch) not in PLATFORMS:
        fail("unsupported platform {}/{}".format(args.platform, args.goarch))
    if not full(SUBJECT, args.subject):
        fail("device name must be 3-64 letters, digits, dot, underscore or hyphen")
    if not full(RELAY_SSH, args.relay_ssh) or args.relay_ssh.startswith("-"):
        fail("relay SSH destination is invalid")
    check_url(args.base_url, "https", "base URL")
    check_url(args.relay_url, "wss", "relay URL")
    if args.validity_hours not in (1, 4, 8, 24):
        fail("validity must be 1, 4, 8 or 24 hours")

    config_path = os.path.abspath(args.config)
    cfg = read_json(config_path)
    if not isinstance(cfg, dict):
        fail("desktop configuration is not an object")
    output = os.path.abspath(args.output)
    package = os.path.abspath(args.package)
    invitation_id = secrets.token_hex(16)
    os.makedirs(output, 0o700, exist_ok=True)
    folder = os.path.join(output, invitation_id)
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        fail("invitation folder already exists")
    agent_token, console_token, admission_token = token(), token(), token()
    ssh_key = read_ssh_public_key(args.ssh_public_key) if args.ssh_public_key else ""

    admin_bundle = os.path.join(folder, "admin-bundle.cbor")
    runner.run([args.cli, "identity", "export"] + identity_flags(cfg) + ["--out", admin_bundle])

    stun = cfg.get("p2p_stun") or []
    invite = collections.OrderedDict([
        ("schema", MACOS_SCHEMA if args.platform == "darwin" else LINUX_SCHEMA),
        ("platform", args.platform),
        ("goarch", args.goarch),
        ("p2p_stun", list(stun)),
        ("id", invitation_id),
        ("url", args.base_url.rstrip("/") + "/" + invitation_id),
        ("expires_at", int(time.time()) + args.validity_hours * 3600),
        ("token", agent_token),
        ("subject", args.subject),
        ("admin_sha256", sha256_file(admin_bundle)),
        ("relay_url", args.relay_url),
        ("route", route_id()),
        ("ssh_public_key", ssh_key),
        ("release_key_sha256", sha256_file(os.path.join(package, "release-public.pem"))),
        ("sequence", args.sequence),
    ])
    verify_programs(runner, args.verifier, package, args.platform, args.goarch, args.sequence)

    archive = cached_package(package, output)
    package_sha256 = sha256_file(archive)
    remote_package = ensure_remote_package(runner, args.relay_ssh, archive, package_sha256)
    invite["package_sha256"] = package_sha256

    stage = os.path.join(folder, "stage")
    os.mkdir(stage, 0o700)
    for source, name in ((os.path.abspath(__file__), "linux.py"),
                         (os.path.join(HERE, "prepare-linux.sh"), "prepare-linux.sh"),
                         (os.path.join(HERE, "macos.py"), "macos.py")):
        shutil.copyfile(source, os.path.join(stage, name))
    write_new(os.path.join(stage, "invite.json"), json_text(invite).encode("utf-8"))
    box = os.path.join(folder, invitation_id)
    os.mkdir(box, 0o700)
    kit = os.path.join(box, "kit.tar.gz")
    # invite.json holds the device's mailbox token: private in the archive too.
    write_tar_gz(kit, [(n, read_regular(os.path.join(stage, n), 1 << 20) if n == "invite.json"
                        else os.path.join(stage, n)) for n in sorted(os.listdir(stage))])
    mailbox = collections.OrderedDict([
        ("expires_at", invite["expires_at"]),
        ("agent_sha256", sha256_bytes(agent_token.encode("utf-8"))),
        ("admin_sha256", sha256_bytes(console_token.encode("utf-8"))),
    ])
    write_new(os.path.join(box, "mailbox.json"), json_text(mailbox).encode("utf-8"))
    local = collections.OrderedDict(invite)
    local["token"] = console_token
    local["relay_ssh"] = args.relay_ssh
    local["admission_token"] = admission_token
    local["config"] = config_path
    local["cli"] = args.cli
    write_new(os.path.join(folder, "local.json"), json_text(local).encode("utf-8"))

    remote_box = ENROLLMENT_ROOT + "/" + invitation_id
    runner.run(scp_argv([box], args.relay_ssh + ":" + ENROLLMENT_ROOT + "/", recursive=True))
    runner.run(ssh_argv(args.relay_ssh, " && ".join([
        "cp --reflink=auto {} {}".format(shlex.quote(remote_package),
                                         shlex.quote(remote_box + "/package.tar.gz")),
        "chown -R {} {}".format(ENROLLMENT_ACCOUNT, shlex.quote(remote_box)),
    ])))

    bootstrap_name = "bootstrap-macos.sh" if args.platform == "darwin" else "bootstrap-linux.sh"
    bootstrap = read_regular(os.path.join(HERE, bootstrap_name), 65536).decode("utf-8")
    command = install_command(bootstrap, invite["url"], agent_token, sha256_file(kit),
                              package_sha256, args.relay_url)
    write_new(os.path.join(folder, "install-command.txt"), command.encode("utf-8"))
    print("Invitation: " + folder)
    print("Run as root on {}/{}:".format(args.platform, args.goarch))
    print(command)


# ---------------------------------------------------------------------------
# approve

def replace_connection(raw, connection):
    """The configuration text with connection in place of any for its instance."""
    try:
        cfg = json.loads(raw.decode("utf-8"), object_pairs_hook=collections.OrderedDict)
    except (UnicodeDecodeError, ValueError):
        fail("desktop configuration is not valid JSON")
    if not isinstance(cfg, dict):
        fail("desktop configuration is not an object")
    kept = [c for c in (cfg.get("connections") or [])
            if not (isinstance(c, dict) and c.get("instance") == connection["instance"])]
    cfg["connections"] = kept + [connection]
    return json.dumps(cfg, indent=2, ensure_ascii=False).encode("utf-8")


def update_config(path, change, before=None):
    """Rewrites the configuration unless someone else wrote it since before
    (its bytes as read earlier; now when not given)."""
    if before is None:
        before = read_regular(path, 16 << 20)
    after = change(before)
    if read_regular(path, 16 << 20) != before:
        fail("desktop configuration changed during installation; nothing written")
    write_atomic(path, after, 0o600)


def set_owner_enabled(raw, instance):
    cfg = json.loads(raw.decode("utf-8"), object_pairs_hook=collections.OrderedDict)
    for c in cfg.get("connections") or []:
        if isinstance(c, dict) and c.get("instance") == instance:
            c["owner_enabled"] = True
    return json.dumps(cfg, indent=2, ensure_ascii=False).encode("utf-8")


def paired_owner_account(state_path, instance):
    """The owner account granted by the paired record of instance, if any."""
    try:
        state = read_json(state_path, 16 << 20)
    except Failure:
        return ""
    account = ""
    pairings = state.get("pairings") if isinstance(state, dict) else None
    for record in (pairings or {}).values():
        if not isinstance(record, dict) or record.get("status") != "paired":
            continue
        peer = record.get("peer") or {}
        if isinstance(peer, dict) and peer.get("device_instance_id") == instance:
            account = (record.get("permissions") or {}).get("owner_account", "") or ""
    return account


def owner_probe(account):
    return ["whoami"] if account == "NT AUTHORITY\\SYSTEM" else ["/usr/bin/id", "-un"]


def probe_answer_ok(out, account):
    try:
        envelope = json.loads(out)
        result = envelope["result"]
        return envelope.get("ok") is True and result.get("exit_code") == 0 and \
            result.get("stdout", "").strip().lower() == account.lower()
    except (ValueError, KeyError, TypeError, AttributeError):
        return False


def pin_host_key(runner, cli, config_path, instance):
    if not os.access(cli, os.X_OK):
        fail("host key pinning needs the command-line program's tunnel command: " + cli)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    tunnel = subprocess.Popen([cli, "tunnel", instance, "--config", config_path,
                               "--listen", "127.0.0.1:{}".format(port),
                               "--target", "127.0.0.1:22"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        deadline = time.time() + 15
        while True:
            if tunnel.poll() is not None:
                fail("the command-line program's tunnel command is unavailable")
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                if time.time() > deadline:
                    fail("the device's SSH tunnel did not open")
                time.sleep(0.2)
        _, out = runner.run(["ssh-keyscan", "-T", "10", "-t", "ed25519", "-p", str(port),
                             "127.0.0.1"], capture=True)
    finally:
        tunnel.terminate()
        try:
            tunnel.wait(5)
        except subprocess.TimeoutExpired:
            tunnel.kill()
            tunnel.wait()
    keys = [line.split()[1:3] for line in out.splitlines()
            if len(line.split()) >= 3 and line.split()[1] == "ssh-ed25519"]
    if len(keys) != 1:
        fail("the device did not offer one Ed25519 host key")
    known = os.path.expanduser("~/.ssh/known_hosts")
    os.makedirs(os.path.dirname(known), 0o700, exist_ok=True)
    existing = ""
    if os.path.exists(known):
        existing = read_regular(known, 16 << 20).decode("utf-8", "replace")
    for line in existing.splitlines():
        words = line.split()
        if len(words) >= 3 and words[0] == instance:
            if words[1:3] != keys[0]:
                fail("a different host key is already pinned for " + instance)
            return
    with open(known, "a", encoding="utf-8") as f:
        if existing and not existing.endswith("\n"):
            f.write("\n")
        f.write(" ".join([instance] + keys[0]) + "\n")


def progress(text):
    print("Quarrix onboarding: " + text)
    sys.stdout.flush()


def approve(args, runner):
    folder = os.path.normpath(os.path.abspath(args.invitation))
    local = read_json(os.path.join(folder, "local.json"), 16384)
    if not isinstance(local, dict) or not full(HEX32, local.get("id")) or \
            os.path.basename(folder) != local.get("id") or \
            not isinstance(local.get("expires_at"), int):
        fail("invalid invitation record")
    if local.get("action") in ("macos-owner", "native-owner"):
        fail("owner-setup invitations are approved by the owner-setup tools, not this script")
    config_path = local.get("config", "")
    cli = local.get("cli", "")
    cfg = read_json(config_path)
    if not isinstance(cfg, dict):
        fail("desktop configuration is not an object")
    fingerprint = args.fingerprint
    if not full(HEX64, fingerprint):
        fail("fingerprint must be 64 lowercase hexadecimal digits")
    mailbox = Mailbox(local.get("url"), local.get("token", ""), local["expires_at"])
    path = lambda name: os.path.join(folder, name)  # noqa: E731

    progress("waiting for the device's public identity")
    bundle = mailbox.fetch("agent-bundle.cbor", path("agent-bundle.cbor"))
    if sha256_bytes(bundle) != fingerprint:
        fail("the device's public identity does not match the fingerprint")

    if not os.path.exists(path("request.cbor")):
        runner.run([cli, "pairing", "request"] + identity_flags(cfg) +
                   ["--agent-bundle", path("agent-bundle.cbor"), "--out", path("request.cbor")])
    mailbox.put("request.cbor", read_regular(path("request.cbor"), MAILBOX_MAX))
    progress("pairing request sent; waiting for the device's answer")
    mailbox.fetch("response.cbor", path("response.cbor"))

    if not os.path.exists(path("confirmation.cbor")):
        runner.run([cli, "pairing", "confirm"] + identity_flags(cfg) +
                   ["--request", path("request.cbor"), "--response", path("response.cbor"),
                    "--out", path("confirmation.cbor")])
    mailbox.put("confirmation.cbor", read_regular(path("confirmation.cbor"), MAILBOX_MAX))
    mailbox.fetch("receipt.cbor", path("receipt.cbor"))

    _, out = runner.run([cli, "pairing", "complete"] + identity_flags(cfg) +
                        ["--request", path("request.cbor"), "--response", path("response.cbor"),
                         "--confirmation", path("confirmation.cbor"),
                         "--receipt", path("receipt.cbor")], capture=True)
    m = INSTANCE_LINE.search(out)
    if m is None:
        fail("pairing did not name the device instance")
    instance = m.group(1)
    progress("paired with instance " + instance)

    agent_digest = mailbox.get("agent-token.sha256", waiting=True).decode("ascii", "replace")
    agent_digest = agent_digest.strip().lower()
    if not full(HEX64, agent_digest):
        fail("the device's relay token digest is invalid")
    register = os.path.join(HERE, "register-route.py")
    if not os.path.isfile(register):
        fail("route registration needs register-route.py beside the script")
    with open(register, encoding="utf-8") as f:
        register_text = f.read()
    admission = local.get("admission_token", "")
    # A console write while the route is registered must not be lost.
    config_before = read_regular(config_path, 16 << 20)
    request = json.dumps(collections.OrderedDict([
        ("route_id", local.get("route", "")),
        ("admin_token_sha256", sha256_bytes(admission.encode("utf-8"))),
        ("agent_token_sha256", agent_digest),
    ])).encode("utf-8")
    runner.run(ssh_argv(local.get("relay_ssh", ""), "python3 -c " + shlex.quote(register_text)),
               stdin=request)
    token_file = path("admin-admission.token")
    write_atomic(token_file, (admission + "\n").encode("utf-8"), 0o600)
    connection = collections.OrderedDict([
        ("subject", local.get("subject", "")),
        ("instance", instance),
        ("relay_url", local.get("relay_url", "")),
        ("route", local.get("route", "")),
        ("token_file", token_file),
        ("p2p_port_prediction", True),
    ])
    if local.get("platform") == "darwin":
        connection["owner_enabled"] = False
    update_config(config_path, lambda raw: replace_connection(raw, connection), config_before)
    mailbox.put("activate.json", json.dumps({"activate": True}).encode("utf-8"))
    progress("route registered and connection saved; waiting for the device to come online")

    for attempt in range(INSPECTIONS):
        if attempt:
            time.sleep(2)
        code, out = runner.run([cli, "inspect", instance, "--config", config_path, "--json",
                                "--timeout", "10s"], capture=True, check=False)
        if code != 0:
            continue
        sys.stdout.write(out)
        finish_owner_setup(runner, cli, cfg, config_path, local, instance)
        print("Device {} is paired: instance {}".format(local.get("subject", ""), instance))
        return
    fail("the pairing and profile are saved; the device has not become reachable")


def finish_owner_setup(runner, cli, cfg, config_path, local, instance):
    account = paired_owner_account(cfg.get("state_path", ""), instance)
    if account:
        _, out = runner.run([cli, "exec", instance, "--owner", "--config", config_path, "--json",
                             "--timeout", "30s", "--"] + owner_probe(account), capture=True)
        if not probe_answer_ok(out, account):
            fail("the device's owner account did not answer as " + account)
        update_config(config_path, lambda raw: set_owner_enabled(raw, instance))
        return
    if local.get("platform") == "windows":
        fail("a Windows device needs an owner account; SSH is not used for Windows")
    if local.get("platform") == "darwin":
        _, out = runner.run([cli, "exec", instance, "--config", config_path, "--json",
                             "--timeout", "30s", "--", "/usr/bin/stat", "-f", "%Su",
                             "/dev/console"], capture=True)
        helper = os.path.join(HERE, "bootstrap-macos-owner.sh")
        if not os.path.isfile(helper):
            fail("macOS SSH owner setup needs bootstrap-macos-owner.sh beside the script")
        runner.run(["sh", helper, instance, out.strip()])
        return
    pin_host_key(runner, cli, config_path, instance)


# ---------------------------------------------------------------------------
# install (device side)

def check_invite(invite, schema, now):
    """The checks every device-side install makes before touching anything."""
    if not isinstance(invite, dict):
        fail("invalid invitation")
    if invite.get("schema") != schema:
        fail("invitation is not for this platform")
    if not full(HEX32, invite.get("id")):
        fail("invalid invitation id")
    if not full(SUBJECT, invite.get("subject")):
        fail("invalid device name")
    expires_at = invite.get("expires_at")
    if not isinstance(expires_at, int) or isinstance(expires_at, bool) or expires_at <= now:
        fail("invitation expired")
    sequence = invite.get("sequence")
    if not isinstance(sequence, int) or isinstance(sequence, bool) or sequence < 1:
        fail("invalid invitation sequence")
    for key in ("admin_sha256", "release_key_sha256", "package_sha256"):
        if not full(HEX64, invite.get(key)):
            fail("invalid invitation " + key)
    check_mailbox_url(invite.get("url"))
    if not invite["url"].endswith("/" + invite["id"]):
        fail("invitation URL does not name the invitation")
    # These end up in a header, the agent's environment file and root's
    # authorized keys: one well-formed line each.
    if not full(MAILBOX_TOKEN, invite.get("token")):
        fail("invalid invitation token")
    if not full(ROUTE, invite.get("route")):
        fail("invalid invitation route")
    check_url(invite.get("relay_url"), "wss", "relay URL")
    key = invite.get("ssh_public_key", "")
    if key != "" and not full(SSH_KEY, key):
        fail("invalid invitation SSH public key")


def check_package(kit, invite):
    """The package archive and release key named by the invitation."""
    if sha256_file(os.path.join(kit, "package.tar.gz")) != invite["package_sha256"]:
        fail("package archive differs from the invitation")
    package = os.path.join(kit, "package")
    key = os.path.join(package, "release-public.pem")
    if sha256_file(key) != invite["release_key_sha256"]:
        fail("package release key differs from the invitation")
    return package


def stored_minimum(path):
    try:
        text = read_regular(path, 64).decode("ascii").strip()
    except Failure:
        if os.path.lexists(path):
            raise
        return 0
    if not text.isdigit():
        fail("stored minimum release sequence is invalid")
    return int(text)


def rewrite_agent_unit(text):
    """The agent unit with the owner-runner options on its start line."""
    lines = text.split("\n")
    starts = [i for i, line in enumerate(lines) if line.startswith("ExecStart=")]
    if len(starts) != 1:
        fail("agent unit must have exactly one ExecStart line")
    line = lines[starts[0]]
    if not line.startswith(UNIT_START) or line.rstrip().endswith("\\"):
        fail("agent unit start line is not the agent's serve command")
    words = line[len("ExecStart="):].split()
    for option, value in UNIT_OPTIONS:
        found = [i for i, w in enumerate(words) if w == option or w.startswith(option + "=")]
        if not found:
            line = line.rstrip() + " " + option + " " + value
            words += [option, value]
            continue
        i = found[0]
        given = words[i][len(option) + 1:] if words[i] != option else \
            (words[i + 1] if i + 1 < len(words) else None)
        if len(found) != 1 or given != value:
            fail("agent unit already sets {} differently".format(option))
    lines[starts[0]] = line
    return "\n".join(lines)


def prepare_workdir(state_dir, invitation_id, uid, gid):
    """The invitation's working folder under the agent state, never through a link."""
    if not full(HEX32, invitation_id):
        fail("invalid invitation id")
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(state_dir, flags)
    except OSError:
        fail("agent state folder is missing or a link")
    try:
        st = os.fstat(fd)
        if st.st_uid != uid or stat.S_IMODE(st.st_mode) != 0o700:
            fail("agent state folder must be owned by the agent with mode 0700")
        for name in ("enrollment", invitation_id):
            try:
                os.mkdir(name, 0o700, dir_fd=fd)
            except FileExistsError:
                pass
            try:
                child = os.open(name, flags, dir_fd=fd)
            except OSError:
                fail("working folder {} is not a real directory".format(name))
            os.close(fd)
            fd = child
            os.fchown(fd, uid, gid)
            os.fchmod(fd, 0o700)
    finally:
        os.close(fd)
    return os.path.join(state_dir, "enrollment", invitation_id)


def print_banner(fingerprint, out=None):
    lines = [
        "",
        "=" * 68,
        "请回到控制台的“添加设备”，进入“确认设备”步骤。",
        "只把下一行复制到控制台的指纹输入框中。",
        "",
        FINGERPRINT_PREFIX + fingerprint,
        "",
        "控制台确认期间请保持此窗口打开，最多 10 分钟。",
        "Go back to the console: Add device, Confirm device.",
        "Copy only the QUARRIX_PAIRING_FINGERPRINT line into its fingerprint field.",
        "=" * 68,
        "",
    ]
    text = "\n".join(lines) + "\n"
    out = sys.stdout if out is None else out
    out.flush()
    stream = getattr(out, "buffer", None)
    if stream is not None:
        stream.write(text.encode("utf-8"))
        stream.flush()
    else:
        out.write(text.encode("ascii", "replace").decode("ascii"))
        out.flush()


def agent_call(runner, program, words, capture=False, as_agent=None, state=AGENT_STATE):
    """One call of the agent program as the agent account."""
    wrapper = as_agent or ["runuser", "-u", AGENT_ACCOUNT, "--"]
    return runner.run(wrapper + [program] + words + [
        "--state", state + "/state.json", "--key-dir", state + "/keys",
        "--key-store", "file"], capture=capture)


def give_to_agent(path, uid, gid):
    # The folder belongs to the agent account: a link put in place of the
    # file must not hand root's chown or chmod to its target.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        fail("cannot open {}: {}".format(path, e.strerror))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            fail(path + " is not a regular file")
        os.fchown(fd, uid, gid)
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)


def mailbox_pairing(runner, mailbox, work, program, invite, grants, uid, gid, as_agent=None,
                    state=AGENT_STATE):
    """The device's half of the mailbox exchange, up to the activation."""
    path = lambda name: os.path.join(work, name)  # noqa: E731
    mailbox.put("agent-bundle.cbor", read_regular(path("agent-bundle.cbor"), MAILBOX_MAX))
    mailbox.put("agent-token.sha256", read_regular(path("agent-token.sha256"), MAILBOX_MAX))
    mailbox.fetch("request.cbor", path("request.cbor"))
    give_to_agent(path("request.cbor"), uid, gid)
    if not os.path.exists(path("response.cbor")):
        agent_call(runner, program, [
            "pairing", "accept", "--expected-admin-sha256", invite["admin_sha256"],
            "--request", path("request.cbor"), "--out", path("response.cbor")] + grants,
            capture=True, as_agent=as_agent, state=state)
    mailbox.put("response.cbor", read_regular(path("response.cbor"), MAILBOX_MAX))
    mailbox.fetch("confirmation.cbor", path("confirmation.cbor"))
    give_to_agent(path("confirmation.cbor"), uid, gid)
    if not os.path.exists(path("receipt.cbor")):
        agent_call(runner, program, [
            "pairing", "finalize", "--request", path("request.cbor"),
            "--response", path("response.cbor"), "--confirmation", path("confirmation.cbor"),
            "--out", path("receipt.cbor")], capture=True, as_agent=as_agent, state=state)
    mailbox.put("receipt.cbor", read_regular(path("receipt.cbor"), MAILBOX_MAX))
    try:
        activate = json.loads(mailbox.get("activate.json", waiting=True).decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        activate = None
    if activate != {"activate": True} or activate["activate"] is not True:
        fail("activation record is invalid")


def export_identity(runner, program, work, subject, as_agent=None, state=AGENT_STATE):
    """Checks the identity's subject and exports bundle and relay token digest."""
    _, out = agent_call(runner, program, ["identity", "show"], capture=True, as_agent=as_agent,
                        state=state)
    if not out.startswith("subject=" + subject + " "):
        fail("the device already has an identity for another name")
    agent_call(runner, program, ["identity", "export", "--out",
                                 os.path.join(work, "agent-bundle.cbor"), "--quiet"],
               capture=True, as_agent=as_agent, state=state)
    agent_call(runner, program, ["relay-credential", "ensure", "--ref", "relay-token-v1",
                                 "--hash-out", os.path.join(work, "agent-token.sha256"),
                                 "--quiet"], capture=True, as_agent=as_agent, state=state)
    print_banner(sha256_bytes(read_regular(os.path.join(work, "agent-bundle.cbor"), MAILBOX_MAX)))


def add_root_key(key, path=ROOT_KEYS):
    folder = os.path.dirname(path)
    os.makedirs(folder, 0o700, exist_ok=True)
    if os.path.islink(path):
        fail("root's authorized keys file is a link")
    existing = ""
    if os.path.exists(path):
        existing = read_regular(path, 1 << 20).decode("utf-8", "replace")
    if key in (line.strip() for line in existing.splitlines()):
        return
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "a", encoding="utf-8") as f:
        if existing and not existing.endswith("\n"):
            f.write("\n")
        f.write(key + "\n")


def install_file(source, target, mode):
    folder = os.path.dirname(target)
    os.makedirs(folder, 0o755, exist_ok=True)
    with open(source, "rb") as f:
        data = f.read()
    write_atomic(target, data, mode)


def systemctl(runner, *words, check=True):
    return runner.run(["systemctl"] + list(words), capture=True, check=check)[0]


def read_optional(path):
    return read_regular(path, 1 << 30) if os.path.lexists(path) else None


def restore(path, data, mode):
    if data is None:
        if os.path.lexists(path):
            os.unlink(path)
    else:
        write_atomic(path, data, mode)


def activate_linux(runner, kit, package, invite, accepted, settle=2.0):
    """Switches the endpoint to the relay route, or puts everything back."""
    rollback = os.path.join(kit, "rollback")
    os.makedirs(rollback, 0o700, exist_ok=True)
    saved_programs = {}
    for target in (AGENT_BIN, SESSIOND_BIN):
        data = read_optional(target)
        saved_programs[target] = data
        if data is not None:
            write_atomic(os.path.join(rollback, os.path.basename(target)), data, 0o755)
    saved_env = read_optional(AGENT_ENV)
    saved_unit = read_optional(AGENT_UNIT)
    if saved_unit is None:
        fail("agent unit is missing")
    was_active = systemctl(runner, "is-active", "--quiet", "quarrix-agent.service",
                           check=False) == 0
    unit = rewrite_agent_unit(saved_unit.decode("utf-8"))
    try:
        os.makedirs(os.path.dirname(AGENT_ENV), 0o755, exist_ok=True)
        write_atomic(AGENT_ENV, "QUARRIX_RELAY_URL={}\nQUARRIX_ROUTE_ID={}\n".format(
            invite["relay_url"], invite["route"]).encode("utf-8"), 0o600)
        systemctl(runner, "stop", "quarrix-agent.service", "quarrix-sessiond.service")
        install_file(os.path.join(package, "quarrix-agent"), AGENT_BIN, 0o755)
        install_file(os.path.join(package, "quarrix-sessiond"), SESSIOND_BIN, 0o755)
        for name in ("quarrix-ownerd.service", "quarrix-ownerd.socket"):
            install_file(os.path.join(package, name), os.path.join(UNIT_DIR, name), 0o644)
        write_atomic(AGENT_UNIT, unit.encode("utf-8"), 0o644)
        systemctl(runner, "daemon-reload")
        systemctl(runner, "enable", "--now", "quarrix-ownerd.socket", "quarrix-sessiond.socket",
                  "quarrix-agent.service")
        time.sleep(settle)
        if systemctl(runner, "is-active", "--quiet", "quarrix-agent.service", check=False) != 0:
            fail("the agent did not become active")
        os.makedirs(RELEASE_DIR, 0o755, exist_ok=True)
        write_atomic(os.path.join(RELEASE_DIR, "linux-minimum-sequence"),
                     "{}\n".format(accepted).encode("ascii"), 0o644)
    except (Failure, OSError) as e:
        systemctl(runner, "stop", "quarrix-agent.service", check=False)
        for target, data in saved_programs.items():
            restore(target, data, 0o755)
        restore(AGENT_UNIT, saved_unit, 0o644)
        restore(AGENT_ENV, saved_env, 0o600)
        systemctl(runner, "daemon-reload", check=False)
        if was_active:
            systemctl(runner, "start", "quarrix-agent.service", check=False)
        fail("activation failed and was rolled back: {}".format(
            e if isinstance(e, Failure) else e.strerror or e))


def install(args, runner):
    if os.geteuid() != 0:
        fail("install must run as root")
    kit = os.path.realpath(args.kit)
    invite = read_json(os.path.join(kit, "invite.json"), 65536)
    if not isinstance(invite, dict):
        fail("invalid invitation")
    if invite.get("platform") == "darwin":
        macos = load_companion("macos")
        if invite.get("action") == "macos-owner":
            macos.repair(kit, invite, runner, sys.modules[__name__])
        else:
            macos.install(kit, invite, runner, sys.modules[__name__])
        return
    if invite.get("action") == "native-owner":
        load_companion("native_linux").install(kit, invite, runner, sys.modules[__name__])
        return
    check_invite(invite, LINUX_SCHEMA, int(time.time()))
    package = check_package(kit, invite)
    if platform.machine() != "x86_64":
        fail("this package is for x86_64 machines")
    trust_root = os.path.join(RELEASE_DIR, "release-public.pem")
    if os.path.lexists(trust_root) and read_regular(trust_root, 8192) != read_regular(
            os.path.join(package, "release-public.pem"), 8192):
        fail("the installed release trust root differs from the package's")
    minimum = max(invite["sequence"],
                  stored_minimum(os.path.join(RELEASE_DIR, "linux-minimum-sequence")))
    accepted = verify_programs(runner, os.path.join(package, "quarrix-release"), package,
                               "linux", "amd64", minimum)

    if not os.path.exists(os.path.join(AGENT_STATE, "state.json")):
        runner.run(["bash", os.path.join(package, "install-linux-foundation.sh"),
                    "--package", package, "--subject", invite["subject"]])
    try:
        agent = pwd.getpwnam(AGENT_ACCOUNT)
    except KeyError:
        fail("agent account is missing")
    candidate_dir = os.path.join(CANDIDATE_ROOT, invite["id"])
    os.makedirs(candidate_dir, 0o755, exist_ok=True)
    os.chmod(CANDIDATE_ROOT, 0o755)
    os.chmod(candidate_dir, 0o755)
    program = os.path.join(candidate_dir, "quarrix-agent")
    install_file(os.path.join(package, "quarrix-agent"), program, 0o755)
    work = prepare_workdir(AGENT_STATE, invite["id"], agent.pw_uid, agent.pw_gid)
    export_identity(runner, program, work, invite["subject"])

    mailbox = Mailbox(invite["url"], invite["token"], invite["expires_at"])
    grants = ["--allow-owner-account", "root", "--allow-shell",
              "--allow-file-root", AGENT_STATE + "/files", "--allow-tcp-target", "127.0.0.1:22"]
    mailbox_pairing(runner, mailbox, work, program, invite, grants, agent.pw_uid, agent.pw_gid)
    if invite.get("ssh_public_key"):
        add_root_key(invite["ssh_public_key"])
    activate_linux(runner, kit, package, invite, accepted)
    print("Quarrix endpoint {} is installed and paired.".format(invite["subject"]))


# ---------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        fail(message)


def parse_args(argv):
    parser = _Parser(prog="linux.py")
    actions = parser.add_subparsers(dest="action", parser_class=_Parser)
    p = actions.add_parser("prepare")
    p.add_argument("--platform", choices=("linux", "darwin", "windows"), default="linux")
    p.add_argument("--goarch", choices=("amd64", "arm64"), default="amd64")
    p.add_argument("--package", required=True)
    p.add_argument("--verifier", default="quarrix-release")
    p.add_argument("--cli", default="quarrix")
    p.add_argument("--config", default=os.path.expanduser(
        "~/Library/Application Support/quarrix/desktop/config.json"))
    p.add_argument("--output", default="var/onboarding")
    for name in ("--relay-ssh", "--base-url", "--relay-url", "--subject"):
        p.add_argument(name, required=True)
    p.add_argument("--sequence", type=int, required=True)
    p.add_argument("--ssh-public-key", default="")
    p.add_argument("--validity-hours", type=int, choices=(1, 4, 8, 24), default=1)
    a = actions.add_parser("approve")
    a.add_argument("--invitation", required=True)
    a.add_argument("--fingerprint", required=True)
    i = actions.add_parser("install")
    i.add_argument("--kit", required=True)
    actions.add_parser("prepare-macos-owner", add_help=False)
    return parser.parse_known_args(argv)


def main(argv=None):
    try:
        argv = sys.argv[1:] if argv is None else argv
        args, rest = parse_args(argv)
        if rest and args.action != "prepare-macos-owner":
            fail("unexpected arguments: " + " ".join(rest))
        runner = Runner()
        if args.action == "prepare":
            prepare(args, runner)
        elif args.action == "approve":
            approve(args, runner)
        elif args.action == "install":
            install(args, runner)
        elif args.action == "prepare-macos-owner":
            # Run by hand for devices already paired; its tools live beside the script.
            load_companion("native_linux").prepare_owner(argv[1:], sys.modules[__name__])
        else:
            fail("usage: linux.py prepare|approve|install ...")
    except Failure as e:
        sys.stderr.write("Quarrix onboarding failed: {}\n".format(e))
        return 1
    except OSError as e:
        sys.stderr.write("Quarrix onboarding failed: {}\n".format(e.strerror or e))
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("Quarrix onboarding failed: interrupted\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
