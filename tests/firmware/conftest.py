import os
import sys

# The suite's own modules, the session test helpers and the virtual controller from the source
# tree (ahead of any installed copy).
HERE = os.path.dirname(os.path.abspath(__file__))
for path in (HERE, os.path.join(HERE, "..", "python"), os.path.join(HERE, "..", "..", "python")):
    path = os.path.normpath(path)
    if path not in sys.path:
        sys.path.insert(0, path)
