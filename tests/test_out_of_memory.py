"""Memory the module's own readers want must never change what a call gives:
under an address-space limit, an answer the straightforward route (text,
json.loads, np.array) can take is taken the same way by the fast readers,
and one it cannot take leads to the raw history as its MemoryError would.
The limit is set in a child interpreter, so the suite's own process keeps
its memory."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# The sanitizer runtime reserves terabytes of address space for itself.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit leaves the sanitizer runtime no room")

CHILD = r"""
import json, resource, sys, types
sys.path[:0] = [%(tests)r, %(site)r]
import config, QUAV_fit
from sample_requests import request
from servers import start_cleaning, start_historian

historian, cleaning = start_historian(), start_cleaning()
config._ZOR_IP = historian.host
config._CLEAN_IP = "127.0.0.1:%%d" %% cleaning.port
historian.answer_with(lambda r: json.dumps([[0, 1.5], [1, 2.5]]))
info = request(points=["A", "B"])
QUAV_fit.clean_main(info)  # the forward pass compiled before the limit

# Commas everywhere, all of them inside a text: nothing a reader should
# make room for.
note = b'{"note": "' + b"," * (64 << 20) + b'", '
answers = {"good": note + b'"ClearData": [[1, 2], [3, 4]]}',
           "unequal": note + b'"ClearData": [[1, 2], [3]]}'}

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

limit = vm_size() + (400 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
plain = types.SimpleNamespace(loads=json.loads)
for name in sorted(answers):
    cleaning.answer(answers[name])
    outcome = []
    for loads in (None, plain):
        if loads:
            QUAV_fit.json = loads
        try:
            result = QUAV_fit.clean_main(info)
            outcome.append((result["CleanOrNot"], result["sampleData"]))
        except Exception as e:
            outcome.append(type(e).__name__)
        QUAV_fit.json = json
    print(name, repr(outcome[0]), repr(outcome[1]))
"""


def test_a_reader_short_of_memory_changes_no_outcome():
    code = CHILD % {"tests": HERE, "site": os.path.join(HERE, "site")}
    run = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
    out, err = run.communicate(timeout=300)
    assert run.returncode == 0, err
    lines = dict((line.split(" ", 1)[0], line.split(" ", 1)[1]) for line in out.splitlines())
    assert lines == {
        "good": "(True, [[1, 2], [3, 4]]) (True, [[1, 2], [3, 4]])",
        "unequal": "(False, [[1.5, 2.5], [1.5, 2.5]]) (False, [[1.5, 2.5], [1.5, 2.5]])",
    }
