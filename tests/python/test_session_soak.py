"""A short soak (see soak.py for the long one): jobs against a controller that answers late at
random and swallows acknowledgements, with commands, status polls and holds beside them."""

import asyncio

from soak import soak


def test_short_soak_delivers_every_line_once_in_order_with_flat_memory():
    # soak() checks every job itself: every line once and in order, progress through every
    # operation in order, no overflow, no error.
    report = asyncio.run(soak(8_000, job_size=2_000, seed=3, swallow_every=1_000))
    assert (report.lines, report.jobs) == (8_000, 4)
    assert report.recoveries >= report.jobs  # the swallowed acknowledgements were recovered
    assert report.commands and report.holds
    # Memory after the first job is the session warmed up; a leak of a kilobyte per line
    # would add megabytes over the rest.
    first, last = report.rss_kb[0][1], report.rss_kb[-1][1]
    assert last - first < 8 * 1024, report.rss_kb
