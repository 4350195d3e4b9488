import os
import sys

import pytest

# Tests import the freshly built module from the build tree when the test command points there.
_build = os.environ.get("QUILLRACE_BUILD_DIR")
if _build:
    sys.path.insert(0, _build)

# The virtual controller package from the source tree, ahead of any installed copy.
sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "python")))


@pytest.fixture
def machine():
    """Serves virtual controllers on pseudo-terminals; `machine(controller)` gives the path to
    open as the port. Every one is closed after the test."""
    from quillrace_tools import serve_pty

    handles = []

    def serve(controller):
        path, handle = serve_pty(controller)
        handles.append(handle)
        return path

    yield serve
    for handle in handles:
        handle.close()
