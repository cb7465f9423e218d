#!/usr/bin/env python3
"""CTest's own verdicts of one run, read from its JUnit report (`ctest --output-junit FILE`).

The one reader of test results: tests/run-all's summary, device/vt-device (whose VMs run CTest
with the same report) and tests/failure-excerpt all take verdicts and a test's own output from
here, never from CTest's console lines.

Each test of the report gets one verdict:
  passed    it ran and passed
  failed    it ran and failed (a failed assertion, a crash, a fail regex matched)
  timeout   it failed at its bound: its time reached the TIMEOUT CTest gave it (the report
            does not say why a test failed, so the bound is read from the build's test list)
  skipped   CTest ran it and it asked to be skipped (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION),
            or it is DISABLED
  not-run   CTest did not start it: its program or a required file is missing, a fixture it
            needs failed, ...

usage: tests/ctest_results.py JUNIT [--build DIR] [--timeout S] [--logs DIR]
  prints one line a test, NAME<TAB>VERDICT<TAB>SECONDS<TAB>LOG<TAB>DETAIL, where LOG is the file
  (in DIR) that holds the test's own output, written for every test that did not pass ("-" for
  the others), and DETAIL the skip's reason, or CTest's reason for a failure or for not running.
  --build DIR    the build whose tests' TIMEOUT properties tell a time-out (ctest -N's JSON)
  --timeout S    the bound of tests without their own (CTest's --timeout of the run)
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

VERDICTS = ("passed", "failed", "timeout", "skipped", "not-run")


class Result:
    __slots__ = ("name", "verdict", "seconds", "detail", "output")

    def __init__(self, name, verdict, seconds, detail, output):
        self.name, self.verdict, self.seconds, self.detail, self.output = name, verdict, seconds, detail, output


def timeouts(build):
    """{name: seconds} of the tests of BUILD that have a TIMEOUT of their own."""
    try:
        out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=False).stdout
        tests = json.loads(out).get("tests", [])
    except (OSError, ValueError):
        return {}
    found = {}
    for t in tests:
        for p in t.get("properties", []):
            if p.get("name") == "TIMEOUT":
                try:
                    found[t["name"]] = float(p.get("value"))
                except (TypeError, ValueError):
                    pass
    return found


def skip_reason(output):
    """Why a test skipped, in its own words: a line "skipped: ...", or GoogleTest's message."""
    lines = output.split("\n")
    for line in lines:
        if line.startswith("skipped: "):
            return line[len("skipped: "):].strip()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1].strip():
            return lines[i + 1].strip()
    for line in lines:
        m = re.match(r"^\[  SKIPPED \] .*?(?: \((.+)\))?$", line)
        if m and m.group(1) and not re.match(r"^\d+ ms$", m.group(1)):
            return m.group(1)
    return ""


def read(junit, bounds=None, default_bound=None):
    """[Result] for each test of the JUnit report JUNIT, in its order."""
    bounds = bounds or {}
    root = ET.parse(junit).getroot()
    cases = root.iter("testcase")
    results = []
    for case in cases:
        name = case.get("name", "")
        try:
            seconds = float(case.get("time", "0") or 0)
        except ValueError:
            seconds = 0.0
        out = case.find("system-out")
        output = (out.text or "") if out is not None else ""
        status = case.get("status", "")
        failure = case.find("failure")
        skipped = case.find("skipped")
        if status == "run" and failure is None:
            verdict, detail = "passed", ""
        elif status == "disabled":
            verdict, detail = "skipped", "disabled"
        elif status == "notrun" or skipped is not None:
            message = skipped.get("message", "") if skipped is not None else ""
            if message.startswith("SKIP_"):
                verdict, detail = "skipped", skip_reason(output) or "no reason given"
            else:
                # CTest's reason, and its own line in the output, which names the file.
                first = next((l.strip() for l in output.split("\n") if l.strip()), "")
                verdict, detail = "not-run", first or message or "CTest did not start it"
        else:
            bound = bounds.get(name, default_bound)
            message = failure.get("message", "") if failure is not None else ""
            if bound and seconds >= float(bound) - 0.05:
                verdict, detail = "timeout", f"did not end within its bound of {float(bound):g} s"
            else:
                verdict, detail = "failed", message
        results.append(Result(name, verdict, seconds, detail, output))
    return results


def log_name(name):
    return name.replace("/", "_") + ".log"


def main(argv):
    args = argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if not args else sys.stdout)
        return 2 if not args else 0
    junit, build, bound, logs = args[0], None, None, None
    i = 1
    while i < len(args):
        if args[i] in ("--build", "--timeout", "--logs") and i + 1 < len(args):
            if args[i] == "--build":
                build = args[i + 1]
            elif args[i] == "--timeout":
                bound = float(args[i + 1])
            else:
                logs = args[i + 1]
            i += 2
        else:
            print(f"ctest_results: unknown argument '{args[i]}'", file=sys.stderr)
            return 2
    try:
        results = read(junit, timeouts(build) if build else {}, bound)
    except (OSError, ET.ParseError) as e:
        print(f"ctest_results: no verdicts: {junit}: {e}", file=sys.stderr)
        return 1
    if logs:
        os.makedirs(logs, exist_ok=True)
    for r in results:
        path = "-"
        if logs and r.verdict != "passed":
            path = os.path.join(logs, log_name(r.name))
            with open(path, "w", encoding="utf-8") as f:
                f.write(r.output)
        detail = " ".join(r.detail.split())
        print(f"{r.name}\t{r.verdict}\t{r.seconds:.2f}\t{path}\t{detail}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
