import os
import sys

# The host's site provides `config` and the sibling `QUAV_Fit`; the tests
# carry their own.
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
if SITE not in sys.path:
    sys.path.insert(0, SITE)
