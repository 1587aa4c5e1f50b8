# The site module a host provides: where the two services live. Tests point
# these at the loopback servers they start.
_ZOR_IP = "127.0.0.1"
_CLEAN_IP = "127.0.0.1:1"
