import os
import sys

# Tests import the freshly built module from the build tree when the test command points there.
_build = os.environ.get("QUILLRACE_BUILD_DIR")
if _build:
    sys.path.insert(0, _build)

# The virtual controller package from the source tree, ahead of any installed copy.
sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "python")))
