"""The commands' frame: argument parsing, mistakes and exit status, progress on
a terminal, the machine's cores and memory, and the heap's thresholds."""
