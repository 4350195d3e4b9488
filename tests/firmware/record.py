"""Records GRBL 1.1h's answers to the case table from its simulator (named by GRBL_SIM) into
grbl_answers.json, which the virtual controller and the firmware suite are compared with.

    GRBL_SIM=/path/to/grbl_sim python3 tests/firmware/record.py [name-substring ...]

With substrings, only the cases whose names contain one are recorded again; the others keep
their recorded answers. A case is recorded once two runs have given the same answers."""

import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from casebook import run_case  # noqa: E402
from cases import CASES  # noqa: E402
from harness import FirmwareUnderTest  # noqa: E402

ANSWERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "grbl_answers.json")


def agreed(case, tries: int = 6):
    """The answers that two runs gave alike (a loaded simulator sometimes stops moving while it
    still answers, each time somewhere else), or None."""
    seen: list = []
    for _ in range(tries):
        with FirmwareUnderTest("grbl") as fw:
            got = run_case(fw.endpoint, case)
        if got in seen:
            return got
        seen.append(got)
    return None


def main(patterns: list) -> None:
    answers = {}
    if os.path.exists(ANSWERS):
        with open(ANSWERS) as f:
            answers = json.load(f)
    for case in CASES:
        if patterns and not any(p in case.name for p in patterns):
            continue
        got = agreed(case)
        if got is None:
            print(f"{case.name}: no two runs agreed; kept as it was", flush=True)
            continue
        answers[case.name] = got
        print(f"{case.name}: {got}", flush=True)
    names = [c.name for c in CASES]
    ordered = {n: answers[n] for n in names if n in answers}
    with open(ANSWERS, "w") as f:
        json.dump(ordered, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    # Stopped by a signal, it still stops the simulator it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main(sys.argv[1:])
