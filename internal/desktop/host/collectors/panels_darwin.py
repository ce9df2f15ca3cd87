import json
import os
import subprocess
import sys
import time

SCHEMA = "quarrix.host-panel/v1"
MAX_ROWS = 512
# Each native command gets at most 20 s, and all of them together 12 s, so
# the collector ends inside the console's attempt with its own message.
COMMAND_LIMIT = 20.0
BUDGET = 12.0
STARTED = time.monotonic()


class Failure(Exception):
    pass


def native(args):
    left = min(COMMAND_LIMIT, BUDGET - (time.monotonic() - STARTED))
    if left <= 0:
        raise Failure("collector time budget exhausted before " + args[0])
    env = dict(os.environ)
    env["LC_ALL"] = "C"
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=env, timeout=left)
    except (OSError, subprocess.SubprocessError):
        raise Failure("Native command unavailable")
    if done.returncode != 0:
        raise Failure(done.stderr.decode("utf-8", "replace").strip() or
                      "Native command unavailable")
    return done.stdout.decode("utf-8", "replace")


# The one runner of native commands; tests replace it.
run = native


def raw(*commands):
    rows = []
    for args in commands:
        rows.extend({"detail": line} for line in run(args).splitlines()[:MAX_ROWS])
    return rows


def services():
    rows = []
    for line in run(["launchctl", "list"]).splitlines()[1:]:
        words = line.split("\t")
        if len(words) == 3:
            rows.append({"name": words[2], "detail": "PID " + words[0],
                         "status": "last exit " + words[1]})
    return "launchd", ["name", "detail", "status"], rows


def startup():
    rows = []
    for folder in ("/Library/LaunchDaemons", "/Library/LaunchAgents",
                   "/System/Library/LaunchDaemons"):
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".plist") and os.path.isfile(path) and not os.path.islink(path):
                rows.append({"name": name, "detail": path, "state": "plist present"})
    return "launchd", ["name", "detail", "state"], rows


def docker():
    rows = []
    for line in run(["docker", "ps", "-a", "--no-trunc", "--format", "{{json .}}"]).splitlines():
        if line.strip():
            item = json.loads(line)
            rows.append({"name": str(item.get("Names", "")), "image": str(item.get("Image", "")),
                         "state": str(item.get("State", "")), "ports": str(item.get("Ports", "")),
                         "id": str(item.get("ID", ""))})
    return "docker", ["name", "image", "state", "ports", "id"], rows


SECTIONS = {
    "host-services": services,
    "host-startup": startup,
    "host-docker": docker,
    "host-network": lambda: ("ifconfig / netstat", ["detail"],
                             raw(["/sbin/ifconfig"], ["/usr/sbin/netstat", "-rn"],
                                 ["/usr/sbin/netstat", "-anp", "tcp"])),
    "host-firewall": lambda: ("macOS Application Firewall", ["detail"],
                              raw(["/usr/libexec/ApplicationFirewall/socketfilterfw",
                                   "--getglobalstate"],
                                  ["/usr/libexec/ApplicationFirewall/socketfilterfw",
                                   "--getstealthmode"])),
    "host-logs": lambda: ("unified log", ["detail"],
                          raw(["/usr/bin/log", "show", "--last", "1m", "--predicate",
                               "messageType == error", "--style", "compact"])),
    "host-settings": lambda: ("macOS", ["detail"],
                              raw(["/usr/bin/sw_vers"], ["/usr/bin/id"],
                                  ["/bin/date", "-u", "+%Y-%m-%dT%H:%M:%SZ"])),
}


def main(argv):
    section = argv[1] if len(argv) > 1 else ""
    record = {"schema": SCHEMA, "section": section, "backend": "macOS",
              "columns": ["detail"], "rows": []}
    try:
        if section not in SECTIONS:
            raise Failure("Unknown section")
        record["backend"], record["columns"], rows = SECTIONS[section]()
        record["rows"] = rows[:MAX_ROWS]
    except Exception as failure:
        record["rows"] = []
        record["error"] = str(failure)
    sys.stdout.buffer.write(json.dumps(record, ensure_ascii=False).encode("utf-8") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
