#!/usr/bin/python3
"""Shows that scripts/check-rooms catches what it is there to catch, on a copy of a
component: the copy as it is passes; an include planted from each room into the
room just above it fails, naming the file; the same include planted the other way
passes; a stray file at the root and a header of no room fail.

    check_rooms_test.py --script scripts/check-rooms --component src/webengine \
        --rooms base ... [--shared ...] [--program ...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def headers(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".h"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--component", required=True)
    parser.add_argument("--rooms", nargs="+", required=True)
    parser.add_argument("--shared", nargs="*", default=[])
    parser.add_argument("--program", nargs="*", default=[])
    args = parser.parse_args()
    name = os.path.basename(os.path.normpath(args.component))
    failures = []

    with tempfile.TemporaryDirectory() as tmp:
        component = os.path.join(tmp, "src", name)
        shutil.copytree(args.component, component)

        def check():
            command = [sys.executable, args.script, "--component", component,
                       "--rooms", *args.rooms]
            if args.shared:
                command += ["--shared", *args.shared]
            if args.program:
                command += ["--program", *args.program]
            run = subprocess.run(command, capture_output=True, text=True)
            return run.returncode, run.stdout

        def planted(path, line):
            """Runs the check with `line` added to the top of `path`, then restores it."""
            with open(path, encoding="utf-8") as f:
                original = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(line + "\n" + original)
            try:
                return check()
            finally:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original)

        code, out = check()
        if code != 0:
            failures.append(f"the unchanged copy fails:\n{out}")

        for lower, upper in zip(args.rooms, args.rooms[1:]):
            low = os.path.join(component, lower, headers(os.path.join(component, lower))[0])
            high = os.path.join(component, upper, headers(os.path.join(component, upper))[0])
            up = f'#include "{name}/{upper}/{os.path.basename(high)}"'
            down = f'#include "{name}/{lower}/{os.path.basename(low)}"'
            code, out = planted(low, up)
            if code != 1 or f"{lower}/{os.path.basename(low)}:1:" not in out:
                failures.append(f"{up} in room {lower} passed (exit {code}):\n{out}")
            code, out = planted(high, down)
            if code != 0:
                failures.append(f"{down} in room {upper} failed (exit {code}):\n{out}")

        for shared in args.shared:
            top = args.rooms[-1]
            target = headers(os.path.join(component, top))[0]
            code, out = planted(os.path.join(component, shared), f'#include "{name}/{top}/{target}"')
            if code != 1:
                failures.append(f"the shared header {shared} may include room {top} (exit {code})")

        stray = os.path.join(component, "Stray.h")
        with open(stray, "w", encoding="utf-8") as f:
            f.write("#pragma once\n")
        code, out = check()
        if code != 1 or "Stray.h" not in out:
            failures.append(f"a stray file at the root passed (exit {code}):\n{out}")
        os.remove(stray)

        low = os.path.join(component, args.rooms[0], headers(os.path.join(component, args.rooms[0]))[0])
        code, out = planted(low, f'#include "{name}/Stray.h"')
        if code != 1 or "does not exist" not in out:
            failures.append(f"an include of a missing file passed (exit {code}):\n{out}")

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
