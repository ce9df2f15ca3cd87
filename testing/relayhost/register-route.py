"""Registers a device's relay route on the test relay host.

Run on the relay host as the orchestration script does it, with
`ssh RELAY python3 -c "$(cat register-route.py)"`, and the JSON object
{"route_id", "admin_token_sha256", "agent_token_sha256"} on standard input.
The relay learns digests only: it writes ROUTES/<route_id>.json, which the
test relay (its routes_dir) reads. ROUTES is the enrollment root's _routes
folder, or QUARRIX_RELAY_ROUTES when set. A route already registered with
other digests is refused; the same registration again succeeds.
"""
import json
import os
import re
import sys
import tempfile

ROUTE = re.compile(r"[A-Za-z0-9_-]{16,128}")
DIGEST = re.compile(r"[0-9a-f]{64}")


def main():
    routes = os.environ.get("QUARRIX_RELAY_ROUTES") or "/var/lib/quarrix-enrollment/_routes"
    try:
        request = json.loads(sys.stdin.read(4097)[:4096])
    except ValueError:
        request = None
    if not isinstance(request, dict) or set(request) != {
            "route_id", "admin_token_sha256", "agent_token_sha256"}:
        sys.stderr.write("register-route: expected route_id and two token digests\n")
        return 1
    route = request["route_id"]
    if not isinstance(route, str) or ROUTE.fullmatch(route) is None or not all(
            isinstance(request[k], str) and DIGEST.fullmatch(request[k])
            for k in ("admin_token_sha256", "agent_token_sha256")):
        sys.stderr.write("register-route: invalid route or digest\n")
        return 1
    os.makedirs(routes, 0o750, exist_ok=True)
    record = json.dumps({"route_id": route,
                         "admin_token_sha256": request["admin_token_sha256"],
                         "agent_token_sha256": request["agent_token_sha256"]},
                        sort_keys=True).encode()
    path = os.path.join(routes, route + ".json")
    if os.path.lexists(path):
        with open(path, "rb") as f:
            if f.read() == record:
                print("route {} already registered".format(route))
                return 0
        sys.stderr.write("register-route: route {} belongs to other tokens\n".format(route))
        return 1
    fd, tmp = tempfile.mkstemp(dir=routes, prefix=".route-")
    with os.fdopen(fd, "wb") as f:
        f.write(record)
    os.chmod(tmp, 0o640)
    try:
        os.link(tmp, path)  # never replaces a route registered meanwhile
    except FileExistsError:
        sys.stderr.write("register-route: route {} was registered meanwhile\n".format(route))
        return 1
    finally:
        os.unlink(tmp)
    print("route {} registered".format(route))
    return 0


sys.exit(main())
