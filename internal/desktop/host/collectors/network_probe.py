import ipaddress
import json
import subprocess
import sys
import time


def scope(ip):
    return "private" if ip.is_private else "public"


def run(args):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, timeout=2)
    return done.stdout.decode("utf-8", "replace")


def interface_addresses(record):
    # A failure keeps what was added before it.
    try:
        for link in json.loads(run(["ip", "-j", "address", "show"])):
            for entry in link.get("addr_info") or []:
                ip = ipaddress.ip_address(entry["local"])
                if ip.is_loopback:
                    continue
                record["addresses"].append({"interface": link.get("ifname", ""),
                                            "address": str(ip), "scope": scope(ip)})
    except Exception:
        pass


def host_addresses(record):
    try:
        for word in run(["hostname", "-I"]).split():
            try:
                ip = ipaddress.ip_address(word)
            except ValueError:
                continue
            if not ip.is_loopback:
                record["addresses"].append({"interface": "host-address",
                                            "address": str(ip), "scope": scope(ip)})
    except Exception:
        pass


def observe(url, record):
    import urllib.request

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect)
    started = time.monotonic()
    try:
        with opener.open(url, timeout=4) as answer:
            if answer.getcode() != 200:
                raise ValueError("status")
            body = answer.read(257)
        if len(body) > 256:
            raise ValueError("size")
        ip = ipaddress.ip_address(body.decode("utf-8").strip())
        record["public_ip"] = str(ip)
        record["duration_ms"] = (time.monotonic() - started) * 1000.0
        record["state"] = "connected"
    except Exception:
        record["state"] = "unreachable"
        record["error"] = "https-probe-failed"


def main(argv):
    record = {"addresses": [], "state": "unknown"}
    interface_addresses(record)
    if not record["addresses"]:
        host_addresses(record)
    observe(argv[1], record)
    sys.stdout.write(json.dumps(record, separators=(",", ":")) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
