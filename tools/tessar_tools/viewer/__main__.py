"""python -m tessar_tools.viewer PATH [OTHER] [--out FILE] [--no-open] [--serve] [--port N]"""

from tessar_tools.viewer import main

raise SystemExit(main())
