"""``python -m tessar_tools``: the tessar command."""

import sys

from tessar_tools.cli import main

sys.exit(main())
