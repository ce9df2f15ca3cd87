import datetime
import glob
import json
import os
import platform
import re
import shutil
import subprocess
import sys

QUERY = re.compile(r"^[a-zA-Z0-9][a-zA-Z0-9_.+-]{0,47}$")
LAYERS = ("packages", "processes", "containers", "paths")
LIMIT = 48
OUTPUT_LIMIT = 262144


class Probe(object):
    def __init__(self, query, layer):
        self.query = query
        self.needle = query.lower()
        self.layer = layer
        self.coverage = []
        self.rows = []
        self.gaps = []

    def gap(self, name):
        if name not in self.gaps:
            self.gaps.append(name)

    def add(self, row):
        if len(self.rows) < LIMIT:
            self.rows.append(row)
        else:
            self.gap("result-limit")

    def matches(self, text):
        return self.needle in text.lower()


def native(args, accept=(0,)):
    # No input, 5 s, error output dropped: it may hold site data.
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=5)
    text = done.stdout.decode("utf-8", "replace")
    if done.returncode not in accept:
        raise RuntimeError("exit status")
    return text


# The one runner of native commands; tests replace it.
run = native


def packages(p):
    if shutil.which("dpkg-query"):
        text = run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${db:Status-Status}\n",
                    "*" + p.query + "*"], accept=(0, 1))
        if len(text) > OUTPUT_LIMIT:
            p.gap("package-output-limit")
            text = text[:OUTPUT_LIMIT]
        p.coverage.append("dpkg-installed-metadata")
        for line in text.splitlines():
            fields = line.split("\t")
            if len(fields) == 3 and fields[2] == "installed":
                p.add({"source": "dpkg", "name": fields[0], "version": fields[1],
                       "state": "installed"})
    elif shutil.which("rpm"):
        text = checked(run(["rpm", "-qa", "--qf", "%{NAME}\t%{EPOCH}:%{VERSION}-%{RELEASE}\n"]))
        p.coverage.append("rpm-installed-metadata")
        for line in text.splitlines():
            fields = line.split("\t")
            if len(fields) == 2 and p.matches(fields[0]):
                p.add({"source": "rpm", "name": fields[0], "version": fields[1],
                       "state": "installed"})
    elif shutil.which("apk"):
        text = checked(run(["apk", "info", "-v"]))
        p.coverage.append("apk-installed-metadata")
        for line in text.splitlines():
            if p.matches(line):
                p.add({"source": "apk", "name": line, "state": "installed"})
    elif platform.system() == "Darwin" and shutil.which("brew"):
        text = checked(run(["brew", "list", "--versions"]))
        p.coverage.append("brew-installed-metadata")
        for line in text.splitlines():
            if p.matches(line):
                p.add({"source": "brew", "name": line, "state": "installed"})
    else:
        p.gap("package-manager-unavailable")
    p.gap("package-metadata-does-not-cover-custom-or-container-runtimes")


def checked(text):
    if len(text) > OUTPUT_LIMIT:
        raise RuntimeError("output limit")
    return text


def processes(p):
    if os.path.isdir("/proc"):
        p.coverage.append("proc-executable-metadata")
        pids = sorted(int(n) for n in os.listdir("/proc") if n.isdigit())
        if len(pids) > 4096:
            p.gap("process-scan-limit")
            pids = pids[:4096]
        for pid in pids:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    name = f.read(256).strip()
                path = os.readlink("/proc/%d/exe" % pid)
            except PermissionError:
                p.gap("some-processes-not-readable")
                continue
            except OSError:
                continue
            if p.matches(name) or p.matches(os.path.basename(path)):
                p.add({"source": "proc", "pid": pid, "name": name, "path": path,
                       "state": "running", "version": "unknown"})
    elif shutil.which("ps"):
        p.coverage.append("ps-executable-name")
        for line in checked(run(["ps", "-axo", "pid=,comm="])).splitlines():
            fields = line.strip().split(None, 1)
            if len(fields) == 2 and p.matches(os.path.basename(fields[1])):
                p.add({"source": "ps", "pid": int(fields[0]), "path": fields[1],
                       "state": "running", "version": "unknown"})
    else:
        p.gap("process-probe-unavailable")
        return
    p.gap("running-process-name-does-not-prove-runtime-version")


def containers(p):
    tool = "docker" if shutil.which("docker") else "podman" if shutil.which("podman") else ""
    if not tool:
        p.gap("docker-and-podman-unavailable;other-container-runtimes-not-inspected")
        return
    text = checked(run([tool, "ps", "-a", "--no-trunc", "--format",
                        "{{.Names}}\t{{.Image}}\t{{.State}}"]))
    p.coverage.append(tool + "-container-metadata")
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) != 3:
            continue
        p.add({"source": tool, "name": fields[0], "image": fields[1], "state": fields[2],
               "matches_name": p.matches(fields[0]) or p.matches(fields[1]),
               "runtime_version": "unknown"})
    p.gap("container-image-label-is-not-verified-runtime-version;"
          "container-filesystems-not-inspected")


def paths(p):
    folders = ["/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/opt/bin"]
    folders += sorted(glob.glob("/opt/*/bin"))[:32] + sorted(glob.glob("/www/server/*/bin"))[:32]
    p.coverage.append("bounded-standard-bin-directories")
    for folder in folders:
        if not os.path.isdir(folder):
            continue
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            p.gap("directory-not-readable")
            continue
        if len(names) > 8192:
            p.gap("directory-entry-limit")
            names = names[:8192]
        for name in names:
            if p.matches(name):
                p.add({"source": "standard-bin", "path": os.path.join(folder, name),
                       "version": "unknown", "state": "path-present"})
    p.gap("bounded-paths-only;arbitrary-directories-not-searched;discovered-executables-not-run")


def main(argv):
    query = argv[1] if len(argv) > 1 else ""
    layer = argv[2] if len(argv) > 2 else ""
    if not QUERY.match(query) or layer not in LAYERS:
        sys.stderr.write("invalid software probe\n")
        return 1
    p = Probe(query, layer)
    try:
        {"packages": packages, "processes": processes, "containers": containers,
         "paths": paths}[layer](p)
    except Exception as failure:
        # Only the class name: a message could carry site data.
        p.gap("probe-unavailable:" + type(failure).__name__)
    record = {"schema": "quarrix.software-probe/v1", "query": query, "layer": layer,
              "checked_at": datetime.datetime.now(datetime.timezone.utc).isoformat(),
              "coverage": p.coverage, "rows": p.rows, "gaps": p.gaps,
              "absence_proven": False}
    sys.stdout.buffer.write(json.dumps(record, ensure_ascii=False).encode("utf-8") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
