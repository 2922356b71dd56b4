#!/usr/bin/env python3
"""Every test of the build directory carries a CTest label, the ones that
GoogleTest discovery adds at build time included: lists the suite with
`ctest --show-only=json-v1` and names the tests without one."""
import json
import subprocess
import sys

KNOWN = {"unit", "net", "fault", "soak", "gtk", "tool", "install"}


def main(ctest: str, build_dir: str) -> int:
    listing = subprocess.run(
        [ctest, "--test-dir", build_dir, "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    unlabelled, unknown = [], []
    for test in tests:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
        if not labels:
            unlabelled.append(test["name"])
        unknown += [f"{test['name']}: {label}" for label in labels if label not in KNOWN]
    for name in unlabelled:
        print(f"no label: {name}")
    for entry in unknown:
        print(f"label not in the README's table: {entry}")
    print(f"{len(tests)} tests, {len(unlabelled)} without a label, {len(unknown)} unknown labels")
    return 1 if unlabelled or unknown or not tests else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
