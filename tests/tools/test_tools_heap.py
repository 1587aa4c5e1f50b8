"""quav-train keeps freed memory in its heap (glibc), unless the user set
the allocator's thresholds in the environment."""
import subprocess
import sys

import pytest

from tools_helpers import subprocess_env


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's mallopt")
@pytest.mark.parametrize("env, kept", [({}, "True"), ({"MALLOC_TRIM_THRESHOLD_": "131072"}, "False"),
                                       ({"MALLOC_MMAP_THRESHOLD_": "131072"}, "False")])
def test_the_heap_keeps_freed_memory_unless_the_user_said_otherwise(env, kept):
    # glibc's own allocator: under the sanitizers the preloaded runtime's
    # takes its place, and it has no such thresholds
    child_env = subprocess_env(**env)
    child_env.pop("LD_PRELOAD", None)
    run = subprocess.run([sys.executable, "-c", "from quav_tools.frame import heap; print(heap.keep_freed_memory())"],
                         env=child_env, stdout=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert run.stdout.strip() == kept
