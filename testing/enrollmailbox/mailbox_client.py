"""Runs steps of the orchestration script's mailbox client against a mailbox,
for the mailbox stand-in's tests.

  python3 mailbox_client.py LINUX_PY STEPS_FILE

The file holds a JSON list of steps; each is {"op": "get"|"put"|"fetch", "url", "token", "expires_at",
"name", "waiting", "hex", "path"}; one line is printed per step: "ok" (with
the body in hexadecimal for a get) or "fail " and the script's message,
then the seconds the step took.
"""
import importlib.util
import json
import sys
import time

spec = importlib.util.spec_from_file_location("linux_under_test", sys.argv[1])
linux = importlib.util.module_from_spec(spec)
spec.loader.exec_module(linux)

with open(sys.argv[2], encoding="utf-8") as f:
    steps = json.load(f)
for step in steps:
    started = time.monotonic()
    try:
        box = linux.Mailbox(step["url"], step["token"], step["expires_at"])
        if step["op"] == "put":
            box.put(step["name"], bytes.fromhex(step.get("hex", "")))
            line = "ok"
        elif step["op"] == "get":
            line = "ok " + box.get(step["name"], step.get("waiting", False)).hex()
        else:
            box.fetch(step["name"], step["path"], step.get("waiting", False))
            line = "ok"
    except linux.Failure as e:
        line = "fail " + str(e)
    print("{} {:.1f}".format(line, time.monotonic() - started))
    sys.stdout.flush()
