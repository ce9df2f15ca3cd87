import ipaddress
import json
import os
import platform
import re
import socket
import subprocess
import sys
import time


def run(args):
    # A missing program, a failure or a time-out all read as no output.
    env = dict(os.environ)
    env["LC_ALL"] = "C"
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, env=env, timeout=4)
    except (OSError, subprocess.SubprocessError):
        return ""
    if done.returncode != 0:
        return ""
    return done.stdout.decode("utf-8", "replace")


def sysctl(key):
    return run(["/usr/sbin/sysctl", "-n", key]).strip()


def number(text, default=0):
    try:
        return int(text)
    except ValueError:
        return default


def disks_of(text):
    rows = []
    for line in text.splitlines()[1:]:
        fields = line.split(None, 5)
        if len(fields) != 6:
            continue
        try:
            total, used = int(fields[1]) * 1024, int(fields[2]) * 1024
        except ValueError:
            continue
        rows.append({"device": fields[0], "mount": fields[5],
                     "total_bytes": total, "used_bytes": used})
        if len(rows) >= 256:
            break
    return rows


def addresses_of(text):
    rows = []
    name = ""
    for line in text.splitlines():
        if line and not line[0].isspace():
            name = line.split(":", 1)[0]
            continue
        words = line.split()
        if len(words) < 2 or words[0] not in ("inet", "inet6"):
            continue
        try:
            address = str(ipaddress.ip_address(words[1].split("%")[0]))
        except ValueError:
            continue
        rows.append({"interface": name, "address": address})
        if len(rows) >= 128:
            break
    return rows


def memory_used(total):
    pages = {}
    size = 4096
    text = run(["/usr/bin/vm_stat"])
    found = re.search(r"page size of (\d+)", text)
    if found:
        size = int(found.group(1))
    for line in text.splitlines():
        match = re.match(r"^(.+):\s+(\d+)\.$", line)
        if match:
            pages[match.group(1)] = int(match.group(2))
    available = (pages.get("Pages free", 0) + pages.get("Pages inactive", 0) +
                 pages.get("Pages speculative", 0)) * size
    return min(max(total - available, 0), total)


def cpu_usage():
    last = None
    for line in run(["/usr/bin/top", "-l", "2", "-s", "1", "-n", "0"]).splitlines():
        match = re.search(r"CPU usage:.*?([\d.]+)% idle", line)
        if match:
            last = float(match.group(1))
    return None if last is None else round(100.0 - last, 1)


def observe(url, record):
    import urllib.request

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect)
    try:
        with opener.open(url, timeout=3) as answer:
            if answer.geturl() != url or answer.status // 100 != 2:
                raise ValueError("unexpected answer")
            text = answer.read(128).decode("utf-8").strip()
        record["public_ip"] = str(ipaddress.ip_address(text))
        record["public_ip_source"] = "relay-egress-observation"
    except Exception:
        record["public_ip_error"] = "Relay HTTPS address observation unavailable"


def main():
    if platform.system() != "Darwin":
        sys.stderr.write("macOS inventory requires Darwin\n")
        return 1
    uname = platform.uname()
    boot = re.search(r"sec\s*=\s*(\d+)", sysctl("kern.boottime"))
    total = number(sysctl("hw.memsize"))
    record = {
        "hostname": socket.gethostname(),
        "os_name": "macOS " + platform.mac_ver()[0],
        "kernel": uname.release,
        "architecture": uname.machine,
        "timezone": time.tzname[0],
        "uptime_seconds": max(int(time.time()) - int(boot.group(1)), 0) if boot else 0,
        "cpu_model": sysctl("machdep.cpu.brand_string") or sysctl("hw.model"),
        "cpu_cores": os.cpu_count() or 1,
        "cpu_load_1m": os.getloadavg()[0],
        "memory_total_bytes": total,
        "memory_used_bytes": memory_used(total),
    }
    disks = disks_of(run(["/bin/df", "-Pk"]))
    for mount in ("/System/Volumes/Data", "/"):
        chosen = [d for d in disks if d["mount"] == mount]
        if chosen:
            record["disk_total_bytes"] = chosen[0]["total_bytes"]
            record["disk_used_bytes"] = chosen[0]["used_bytes"]
            break
    record["disks"] = disks
    record["addresses"] = addresses_of(run(["/sbin/ifconfig"]))
    usage = cpu_usage()
    if usage is not None:
        record["cpu_usage_percent"] = usage
    if len(sys.argv) > 1 and sys.argv[1]:
        observe(sys.argv[1], record)
    sys.stdout.buffer.write(json.dumps(record, ensure_ascii=True).encode("ascii") + b"\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as failure:
        sys.stderr.write("host inventory failed: %s\n" % failure)
        sys.exit(1)
