"""The collectors on this machine with their native runner replaced or
bounded: time budget, records, parse gate for the oldest supported Python."""
import ast
import glob
import importlib.util
import io
import os
import sys
import time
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


class Syntax(unittest.TestCase):
    def test_every_python_collector_parses_as_python_3_6(self):
        for path in glob.glob(os.path.join(HERE, "*.py")):
            if path.endswith("_test.py"):
                continue
            with open(path) as f:
                ast.parse(f.read(), path, feature_version=(3, 6))


if __name__ == "__main__":
    unittest.main()
