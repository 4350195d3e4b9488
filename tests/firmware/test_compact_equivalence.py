"""The compact wire form on real firmware: each job and its compact form run on GRBL 1.1h's
simulator, and its block log (every block's end position in steps and its laser power) must be
the same sequence; with merging, the same path within one step and the same power along it.

Needs GRBL_SIM (see docs/firmware-suite.md); skipped without it."""

import pytest

import quillrace

import compact_jobs as jobs
from harness import simulator_path, skip_reason

SIM = simulator_path("grbl")
# The simulator runs the motion itself, as fast as the machine lets it: minutes on a busy one.
pytestmark = [pytest.mark.skipif(SIM is None, reason=skip_reason("grbl")),
              pytest.mark.timeout(1800)]

ROUNDED = {"steps_per_mm": jobs.STEPS, "offsets": jobs.OFFSETS}


@pytest.fixture(scope="module")
def original():
    """Each job's own block log, run once."""
    runs = {}

    def get(name):
        if name not in runs:
            blocks, answers = jobs.run_blocks(SIM, jobs.JOBS[name]())
            assert set(answers) == {"ok"}, answers
            assert blocks
            runs[name] = blocks
        return runs[name]

    return get


def compact(name, options):
    text, counts = quillrace.grbl.parser.compact_program(jobs.JOBS[name](), options)
    return text, counts


@pytest.mark.parametrize("name", sorted(jobs.JOBS))
def test_the_compact_form_plans_the_same_blocks(name, original):
    text, counts = compact(name, dict(ROUNDED))
    assert counts["bytes_out"] < counts["bytes_in"]
    blocks, answers = jobs.run_blocks(SIM, text)
    assert set(answers) == {"ok"}, answers
    assert blocks == original(name)


@pytest.mark.parametrize("name", sorted(jobs.JOBS))
def test_merged_moves_keep_the_path_within_a_step_and_the_power(name, original):
    text, counts = compact(name, dict(ROUNDED, merge=True))
    blocks, answers = jobs.run_blocks(SIM, text)
    assert set(answers) == {"ok"}, answers
    assert jobs.same_path_within_a_step(original(name), blocks) is None
    if name == "raster":  # runs of one grey are where merging pays
        assert counts["merged"] > 0 and len(blocks) < len(original(name))


def test_the_check_catches_a_path_that_is_off():
    a = [jobs.Block((0, 0, 0), 1.0), jobs.Block((10, 2, 0), 1.0), jobs.Block((20, 0, 0), 1.0)]
    assert "2.000 steps off" in jobs.same_path_within_a_step(a, [jobs.Block((20, 0, 0), 1.0)])
    a[1] = jobs.Block((10, 1, 0), 2.0)
    assert "speed" in jobs.same_path_within_a_step(a, [jobs.Block((20, 0, 0), 1.0)])
    a[1] = jobs.Block((10, 1, 0), 1.0)
    assert jobs.same_path_within_a_step(a, [jobs.Block((20, 0, 0), 1.0)]) is None
