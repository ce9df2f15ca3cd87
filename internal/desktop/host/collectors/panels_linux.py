import datetime
import json
import os
import pwd
import socket
import subprocess
import sys
import time

SCHEMA = "quarrix.host-panel/v1"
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
    except subprocess.TimeoutExpired:
        raise Failure("command timed out: " + args[0])
    except OSError:
        raise Failure("command failed: " + args[0])
    if done.returncode != 0:
        text = done.stderr.decode("utf-8", "replace").strip()
        raise Failure(text or "command failed: " + args[0])
    return done.stdout.decode("utf-8", "replace")


# The one runner of native commands; tests replace it.
run = native


def have(name):
    for folder in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/sbin"]:
        path = os.path.join(folder, name)
        if folder and os.path.isfile(path) and os.access(path, os.X_OK):
            return True
    return False


def panel(section, backend, columns, rows):
    return {"schema": SCHEMA, "section": section, "backend": backend,
            "columns": columns, "rows": rows}


def services(section):
    rows = []
    for line in run(["systemctl", "list-units", "--type=service", "--all", "--no-legend",
                     "--plain", "--no-pager"]).splitlines():
        words = line.split(None, 4)
        if len(words) < 4:
            continue
        rows.append({"name": words[0], "load": words[1], "state": words[2],
                     "detail": words[3], "description": words[4] if len(words) > 4 else ""})
    return panel(section, "systemd", ["name", "load", "state", "detail", "description"], rows)


def startup(section):
    rows = []
    for line in run(["systemctl", "list-unit-files", "--type=service", "--no-legend",
                     "--no-pager"]).splitlines():
        words = line.split()
        if len(words) < 2:
            continue
        rows.append({"name": words[0], "state": words[1],
                     "preset": words[2] if len(words) > 2 else ""})
    return panel(section, "systemd", ["name", "state", "preset"], rows)


def docker(section):
    rows = []
    for line in run(["docker", "ps", "-a", "--no-trunc", "--format", "{{json .}}"]).splitlines():
        if not line.strip():
            continue
        item = json.loads(line)
        rows.append({"name": str(item.get("Names", "")), "image": str(item.get("Image", "")),
                     "state": str(item.get("State", "")), "status": str(item.get("Status", "")),
                     "ports": str(item.get("Ports", "")), "id": str(item.get("ID", ""))})
    return panel(section, "docker", ["name", "image", "state", "status", "ports", "id"], rows)


def network(section):
    rows = []
    for link in json.loads(run(["ip", "-j", "address", "show"]) or "[]"):
        for info in link.get("addr_info", []):
            rows.append({"kind": "interface", "name": str(link.get("ifname", "")),
                         "address": "%s/%s" % (info.get("local", ""), info.get("prefixlen", "")),
                         "state": str(link.get("operstate", "")),
                         "detail": str(info.get("scope", ""))})
    for route in json.loads(run(["ip", "-j", "route", "show"]) or "[]"):
        rows.append({"kind": "route", "name": str(route.get("dev", "")),
                     "address": str(route.get("dst", "default")),
                     "state": "", "detail": str(route.get("gateway", ""))})
    for line in run(["ss", "-H", "-l", "-t", "-u", "-n", "-p"]).splitlines():
        words = line.split()
        if len(words) < 5:
            continue
        rows.append({"kind": "listener", "name": words[0], "address": words[4],
                     "state": words[1], "detail": " ".join(words[6:])})
    return panel(section, "iproute2", ["kind", "name", "address", "state", "detail"], rows)


def firewall(section):
    if have("firewall-cmd"):
        rows = []
        zone = None
        for line in run(["firewall-cmd", "--list-all-zones"]).splitlines():
            if line and not line[0].isspace():
                words = line.split()
                zone = {"name": words[0], "state": "active" if "(active)" in line else "",
                        "ports": "", "source": "", "detail": ""}
                rows.append(zone)
            elif zone is not None and ":" in line:
                key, _, value = line.strip().partition(":")
                if key == "ports":
                    zone["ports"] = value.strip()
                elif key == "sources":
                    zone["source"] = value.strip()
                else:
                    zone["detail"] = (zone["detail"] + "\n" + line.strip()).strip("\n")
        return panel(section, "firewall-cmd", ["name", "state", "ports", "source", "detail"], rows)
    if have("ufw"):
        text = run(["ufw", "status", "numbered"])
        rows = []
        for line in text.splitlines():
            if line.startswith("Status:"):
                rows.insert(0, {"name": "UFW", "address": "", "action": "", "source": "",
                                "state": line.split(":", 1)[1].strip()})
            elif line.startswith("["):
                number, _, rest = line[1:].partition("]")
                for verb in ("ALLOW", "DENY", "REJECT", "LIMIT"):
                    if " %s " % verb in " %s " % rest:
                        target, _, source = rest.partition(verb)
                        rows.append({"name": number.strip(), "address": target.strip(),
                                     "action": verb, "source": source.strip(),
                                     "state": "active"})
                        break
        return panel(section, "ufw", ["name", "address", "action", "source", "state"], rows)
    for tool, args in (("nft", ["nft", "list", "ruleset"]), ("iptables-save", ["iptables-save"])):
        if have(tool):
            lines = [l for l in run(args).splitlines() if l.strip()]
            rows = [{"name": str(i + 1), "detail": l} for i, l in enumerate(lines)]
            return panel(section, tool, ["name", "detail"], rows)
    raise Failure("No supported firewall tool found")


def logs(section):
    rows = []
    for line in run(["journalctl", "-n", "100", "--no-pager", "-o", "json"]).splitlines():
        if not line.strip():
            continue
        entry = json.loads(line)
        stamp = int(entry.get("__REALTIME_TIMESTAMP", "0")) / 1e6
        when = datetime.datetime.utcfromtimestamp(stamp).strftime("%Y-%m-%dT%H:%M:%SZ")
        message = entry.get("MESSAGE", "")
        if isinstance(message, list):
            message = bytes(message).decode("utf-8", "replace")
        source = entry.get("_SYSTEMD_UNIT") or entry.get("SYSLOG_IDENTIFIER") or ""
        rows.append({"time": when, "level": str(entry.get("PRIORITY", "")),
                     "source": str(source), "message": str(message)})
    return panel(section, "journald", ["time", "level", "source", "message"], rows)


def settings(section):
    zone = run(["timedatectl", "show", "-p", "Timezone", "--value"]).strip()
    now = datetime.datetime.now(datetime.timezone.utc).astimezone()
    rows = [{"name": "hostname", "value": socket.gethostname()},
            {"name": "user", "value": pwd.getpwuid(os.getuid()).pw_name},
            {"name": "time", "value": now.isoformat()},
            {"name": "timezone", "value": zone}]
    return panel(section, "systemd", ["name", "value"], rows)


SECTIONS = {"host-services": services, "host-startup": startup, "host-docker": docker,
            "host-network": network, "host-firewall": firewall, "host-logs": logs,
            "host-settings": settings}


def main(argv):
    section = argv[1] if len(argv) > 1 else ""
    try:
        if section not in SECTIONS:
            raise Failure("Unknown section")
        record = SECTIONS[section](section)
    except Exception as failure:
        sys.stderr.write("%s\n" % failure)
        return 1
    sys.stdout.buffer.write(json.dumps(record, ensure_ascii=False).encode("utf-8") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
