import sys

from torvane_tools.bridge.cli import main

sys.exit(main())
