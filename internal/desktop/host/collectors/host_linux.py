import json
import os
import platform
import shutil
import socket
import struct
import subprocess
import sys
import time


def run(args, timeout=3):
    # A missing program, a failure or a time-out all read as no output.
    name = args[0]
    if shutil.which(name) is None:
        for folder in ("/usr/sbin/", "/sbin/"):
            if os.path.isfile(folder + name):
                name = folder + name
                break
    env = dict(os.environ)
    env["LC_ALL"] = "C"
    try:
        done = subprocess.run([name] + args[1:], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                              env=env, timeout=timeout)
    except (OSError, subprocess.SubprocessError):
        return ""
    if done.returncode != 0:
        return ""
    return done.stdout.decode("utf-8", "replace")


def read(path):
    with open(path, "r") as f:
        return f.read()


def os_name():
    try:
        for line in read("/etc/os-release").splitlines():
            if line.startswith("PRETTY_NAME="):
                return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return "Linux"


def cpu_model():
    try:
        for line in read("/proc/cpuinfo").splitlines():
            if line.startswith("model name") or line.startswith("Hardware"):
                return line.split(":", 1)[1].strip() if ":" in line else ""
    except OSError:
        pass
    return ""


def meminfo():
    values = {}
    for line in read("/proc/meminfo").splitlines():
        words = line.split()
        if len(words) >= 2:
            try:
                values[words[0].rstrip(":")] = int(words[1])
            except ValueError:
                pass
    return values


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


def ip_addresses():
    rows = []
    for line in run(["ip", "-o", "address", "show"]).splitlines():
        words = line.split()
        if len(words) > 3 and words[2] in ("inet", "inet6"):
            rows.append({"interface": words[1], "address": words[3].split("/")[0]})
            if len(rows) >= 128:
                break
    return rows


def fallback_addresses():
    rows = []
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    except OSError:
        sock = None
    if sock is not None:
        import fcntl
        for _, name in socket.if_nameindex()[:128]:
            try:
                packed = struct.pack("256s", name.encode()[:15])
                answer = fcntl.ioctl(sock.fileno(), 0x8915, packed)
                rows.append({"interface": name,
                             "address": socket.inet_ntoa(answer[20:24])})
            except OSError:
                continue
        sock.close()
    try:
        lines = read("/proc/net/if_inet6").splitlines()
    except OSError:
        lines = []
    for line in lines:
        words = line.split()
        if len(words) != 6 or len(words[0]) != 32:
            continue
        try:
            raw = bytes.fromhex(words[0])
        except ValueError:
            continue
        rows.append({"interface": words[5],
                     "address": socket.inet_ntop(socket.AF_INET6, raw)})
    return rows[:128]


def observe(url, record):
    import ipaddress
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


def cpu_sample():
    def counters():
        fields = read("/proc/stat").splitlines()[0].split()[1:9]
        values = [int(x) for x in fields] + [0] * (8 - len(fields))
        return sum(values), values[3] + values[4]
    total0, idle0 = counters()
    time.sleep(0.25)
    total1, idle1 = counters()
    busy = 100.0 * (1 - (idle1 - idle0) / max(total1 - total0, 1))
    # The kernel's iowait counter may step back; keep the share in range.
    return round(min(max(busy, 0.0), 100.0), 1)


def main():
    uname = platform.uname()
    mem = meminfo()
    total = mem.get("MemTotal", 0) * 1024
    if "MemAvailable" in mem:
        available = mem["MemAvailable"] * 1024
    else:
        available = (mem.get("MemFree", 0) + mem.get("Buffers", 0) + mem.get("Cached", 0)) * 1024
    record = {
        "hostname": socket.gethostname(),
        "os_name": os_name(),
        "kernel": uname.release,
        "architecture": uname.machine,
        "timezone": time.tzname[0],
        "uptime_seconds": int(float(read("/proc/uptime").split()[0])),
        "cpu_model": cpu_model(),
        "cpu_cores": os.cpu_count() or 1,
        "cpu_load_1m": float(read("/proc/loadavg").split()[0]),
        "memory_total_bytes": total,
        "memory_used_bytes": max(total - available, 0),
    }
    disks = disks_of(run(["df", "-Pk", "-x", "tmpfs", "-x", "devtmpfs", "-x", "overlay",
                          "-x", "squashfs"]))
    root = [d for d in disks if d["mount"] == "/"]
    if not root:
        extra = disks_of(run(["df", "-Pk", "/"]))[-1:]
        disks = extra + disks
        root = extra
    if root:
        record["disk_total_bytes"] = root[0]["total_bytes"]
        record["disk_used_bytes"] = root[0]["used_bytes"]
    record["disks"] = disks[:256]
    record["addresses"] = ip_addresses() or fallback_addresses()
    if len(sys.argv) > 1 and sys.argv[1]:
        observe(sys.argv[1], record)
    record["cpu_usage_percent"] = cpu_sample()
    sys.stdout.buffer.write(json.dumps(record, ensure_ascii=True).encode("ascii") + b"\n")


if __name__ == "__main__":
    try:
        main()
    except Exception as failure:
        sys.stderr.write("host inventory failed: %s\n" % failure)
        sys.exit(1)
