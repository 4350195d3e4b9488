"""`python -m quillrace_tools` runs the `quillrace` command."""

import sys

from .cli import main

sys.exit(main())
