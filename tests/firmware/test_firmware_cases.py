"""The case table on the virtual controller (always) and on GRBL 1.1h's simulator (when
`GRBL_SIM` names it): both must give the answers recorded from the firmware, except the cases
listed with the reason the virtual controller differs."""

import json
import os

import pytest

from casebook import run_case
from cases import CASES
from harness import FirmwareUnderTest, VirtualEndpoint, booted, simulator_path, skip_reason
from quillrace_tools import VirtualGrbl

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "grbl_answers.json")) as f:
    ANSWERS = json.load(f)


def test_every_case_has_recorded_answers():
    assert [c.name for c in CASES if c.name not in ANSWERS] == []


@pytest.mark.parametrize("case", CASES, ids=str)
def test_the_virtual_controller_answers_as_grbl(case):
    endpoint = VirtualEndpoint(VirtualGrbl(**case.virtual))
    assert booted(endpoint.read(booted, 1.0))
    got = run_case(endpoint, case)
    if case.differs:
        assert got != ANSWERS[case.name], (
            f"the virtual controller now answers as GRBL 1.1h: drop the reason {case.differs!r}")
        pytest.xfail(case.differs)
    assert got == ANSWERS[case.name]


@pytest.mark.skipif(simulator_path("grbl") is None, reason=skip_reason("grbl"))
@pytest.mark.parametrize("case", CASES, ids=str)
def test_grbl_gives_the_recorded_answers(case):
    with FirmwareUnderTest("grbl") as firmware:
        assert run_case(firmware.endpoint, case) == ANSWERS[case.name]
