"""The collectors on this machine with their native runner replaced or
bounded: time budget, records, parse gate for the oldest supported Python."""
import ast
import glob
import importlib.util
import io
import json
import os
import socket
import sys
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def collect(module, section):
    out, err = io.BytesIO(), io.StringIO()

    class Stdout:
        buffer = out

    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = Stdout(), err
    try:
        code = module.main(["x", section])
    finally:
        sys.stdout, sys.stderr = saved
    return code, out.getvalue().decode("utf-8"), err.getvalue()


class Budget(unittest.TestCase):
    def test_a_slow_command_ends_within_the_collectors_budget(self):
        for name in ("panels_linux", "panels_darwin"):
            module = load(name)
            module.BUDGET = 0.2
            module.STARTED = time.monotonic()
            began = time.monotonic()
            with self.assertRaises(module.Failure):
                module.native(["sleep", "5"])
            self.assertLess(time.monotonic() - began, 4)

    def test_a_spent_budget_runs_nothing_more(self):
        module = load("panels_linux")
        module.STARTED = time.monotonic() - module.BUDGET
        with self.assertRaises(module.Failure) as caught:
            module.native(["true"])
        self.assertIn("budget", str(caught.exception))


class LinuxPanels(unittest.TestCase):
    def test_native_failure_text_reaches_error_output(self):
        module = load("panels_linux")

        def refuse(args):
            raise module.Failure("System has not been booted with systemd")
        module.run = refuse
        code, out, err = collect(module, "host-services")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("systemd", err)

    def test_unknown_section(self):
        code, out, err = collect(load("panels_linux"), "host-nothing")
        self.assertEqual((code, err), (1, "Unknown section\n"))

    def test_non_ascii_names_are_written_as_utf8(self):
        module = load("panels_linux")
        module.run = lambda args: "caf\u00e9.service loaded active running Caf\u00e9\n"
        code, out, err = collect(module, "host-services")
        self.assertEqual(code, 0, err)
        self.assertIn("caf\u00e9.service", out)


class DarwinPanels(unittest.TestCase):
    def test_failures_stay_inside_the_record(self):
        module = load("panels_darwin")

        def refuse(args):
            raise module.Failure("Native command unavailable")
        module.run = refuse
        code, out, err = collect(module, "host-logs")
        self.assertEqual(code, 0)
        self.assertIn('"error": "Native command unavailable"', out)
        self.assertIn('"rows": []', out)


class HostCollectors(unittest.TestCase):
    def test_macos_inventory_refuses_another_platform(self):
        module = load("host_darwin")
        err = io.StringIO()
        saved = sys.stderr
        sys.stderr = err
        try:
            code = module.main()
        finally:
            sys.stderr = saved
        self.assertEqual(code, 1)
        self.assertEqual(err.getvalue(), "macOS inventory requires Darwin\n")

    def test_linux_disks_and_addresses_parse_their_tools_output(self):
        module = load("host_linux")
        disks = module.disks_of("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                "/dev/vda1 100 40 60 40% /\n"
                                "/dev/vdb1 x 1 1 1% /bad\n"
                                "share 10 5 5 50% /mnt/my share\n")
        self.assertEqual(disks, [
            {"device": "/dev/vda1", "mount": "/", "total_bytes": 102400, "used_bytes": 40960},
            {"device": "share", "mount": "/mnt/my share", "total_bytes": 10240,
             "used_bytes": 5120}])

    def test_linux_root_disk_from_its_own_df_run_when_the_list_lacks_it(self):
        module = load("host_linux")
        header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"

        def run(args, timeout=3):
            if args[0] == "df" and args[-1] == "/":
                return header + "/dev/root 200 50 150 25% /\n"
            if args[0] == "df":
                return header + "/dev/vdb1 100 40 60 40% /data\n"
            return ""

        module.run = run
        out = io.BytesIO()

        class Stdout:
            buffer = out

        saved = sys.stdout, sys.argv
        sys.stdout, sys.argv = Stdout(), ["host_linux.py"]
        try:
            module.main()
        finally:
            sys.stdout, sys.argv = saved
        record = json.loads(out.getvalue())
        self.assertEqual([d["mount"] for d in record["disks"]], ["/", "/data"])
        self.assertEqual((record["disk_total_bytes"], record["disk_used_bytes"]),
                         (200 * 1024, 50 * 1024))

    def test_linux_processor_share_stays_in_range_when_iowait_steps_back(self):
        module = load("host_linux")
        samples = iter(["cpu 100 0 100 100 500 0 0 0\n", "cpu 101 0 101 110 100 0 0 0\n"])
        module.read = lambda path: next(samples)
        # The collector's own 0.25 s sample interval is real; nothing waits on it.
        self.assertEqual(module.cpu_sample(), 100.0)

    def test_linux_fallback_addresses_without_ip(self):
        module = load("host_linux")
        module.run = lambda args: ""
        rows = module.ip_addresses() or module.fallback_addresses()
        self.assertIn({"interface": "lo", "address": "127.0.0.1"}, rows)


class SoftwareProbePackages(unittest.TestCase):
    """Each package manager the probe knows, on a sample of its output."""

    def probe(self, tool, output, system="Linux"):
        module = load("software_probe")
        calls = []

        def run(args, accept=(0,)):
            calls.append(args)
            return output

        module.run = run
        # Stand-ins for this module alone; the real modules stay untouched.
        module.shutil = types.SimpleNamespace(
            which=lambda name: "/usr/bin/" + name if name == tool else None)
        module.platform = types.SimpleNamespace(system=lambda: system)
        p = module.Probe("ssl", "packages")
        module.packages(p)
        return p, calls

    def test_each_manager_lists_only_matching_packages(self):
        cases = [
            ("rpm", "openssl\t1:3.0.7-27.el9\nbash\t(none):5.1-6\nbroken line\n",
             ["rpm", "-qa", "--qf", "%{NAME}\t%{EPOCH}:%{VERSION}-%{RELEASE}\n"],
             [{"source": "rpm", "name": "openssl", "version": "1:3.0.7-27.el9",
               "state": "installed"}]),
            ("apk", "musl-1.2.4-r2\nlibssl3-3.1.4-r5\nOpenSSL-dev-3\n",
             ["apk", "info", "-v"],
             [{"source": "apk", "name": "libssl3-3.1.4-r5", "state": "installed"},
              {"source": "apk", "name": "OpenSSL-dev-3", "state": "installed"}]),
            ("brew", "openssl@3 3.2.0\ngit 2.43.0\n", ["brew", "list", "--versions"],
             [{"source": "brew", "name": "openssl@3 3.2.0", "state": "installed"}]),
        ]
        for tool, output, command, rows in cases:
            with self.subTest(tool=tool):
                p, calls = self.probe(tool, output, "Darwin" if tool == "brew" else "Linux")
                self.assertEqual(calls, [command])
                self.assertEqual(p.coverage, [tool + "-installed-metadata"])
                self.assertEqual(p.rows, rows)

    def test_brew_counts_only_on_macos(self):
        p, calls = self.probe("brew", "openssl@3 3.2.0\n", "Linux")
        self.assertEqual(calls, [])
        self.assertIn("package-manager-unavailable", p.gaps)

    def test_output_over_the_limit_fails_the_layer(self):
        module = load("software_probe")
        for tool in ("rpm", "apk"):
            with self.subTest(tool=tool):
                with self.assertRaises(RuntimeError):
                    self.probe(tool, "x" * (module.OUTPUT_LIMIT + 1))


class NetworkProbe(unittest.TestCase):
    IP_JSON = ('[{"ifname":"lo","addr_info":[{"local":"127.0.0.1"},{"local":"::1"}]},'
               '{"ifname":"eth0","addr_info":[{"local":"10.0.0.5"},{"local":"9.9.9.9"}]},'
               '{"ifname":"bad","addr_info":[{"local":"nonsense"},{"local":"10.9.9.9"}]}]')

    def test_interface_rows_keep_what_came_before_a_failure(self):
        module = load("network_probe")
        module.run = lambda args: self.IP_JSON
        record = {"addresses": []}
        module.interface_addresses(record)
        self.assertEqual(record["addresses"], [
            {"interface": "eth0", "address": "10.0.0.5", "scope": "private"},
            {"interface": "eth0", "address": "9.9.9.9", "scope": "public"}])

    def test_host_addresses_only_when_no_interface_row(self):
        module = load("network_probe")

        def run(args):
            if args[0] == "ip":
                raise OSError("no ip")
            return "127.0.0.1 192.0.2.4 junk fe80::1\n"
        module.run = run
        module.observe = lambda url, record: None
        out = io.StringIO()
        saved = sys.stdout
        sys.stdout = out
        try:
            self.assertEqual(module.main(["x", "https://relay.example/"]), 0)
        finally:
            sys.stdout = saved
        record = json.loads(out.getvalue())
        self.assertEqual(out.getvalue().count("\n"), 1)
        self.assertEqual([a["address"] for a in record["addresses"]], ["192.0.2.4", "fe80::1"])
        self.assertEqual({a["interface"] for a in record["addresses"]}, {"host-address"})
        self.assertEqual(record["state"], "unknown")

    def test_an_observer_that_cannot_be_reached_is_unreachable(self):
        module = load("network_probe")
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        listener.close()
        record = {"addresses": [], "state": "unknown"}
        module.observe("https://127.0.0.1:%d/quarrix-net/v1/address" % port, record)
        self.assertEqual((record["state"], record["error"]), ("unreachable", "https-probe-failed"))
        self.assertNotIn("public_ip", record)


class Syntax(unittest.TestCase):
    def test_every_python_collector_parses_as_python_3_6(self):
        for path in glob.glob(os.path.join(HERE, "*.py")):
            if path.endswith("_test.py"):
                continue
            with open(path) as f:
                ast.parse(f.read(), path, feature_version=(3, 6))


if __name__ == "__main__":
    unittest.main()
