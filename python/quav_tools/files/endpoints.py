"""Where the module reaches the two services, defined once for the tools, the
tests and the benchmarks: the historian on a fixed port of ``_ZOR_IP``, the
cleaning service at ``_CLEAN_IP`` as written, both under one path."""

HISTORIAN_PORT = 9000  # the module always adds it to _ZOR_IP
SERVICE_ROOT = "/zorwebapi/zortime/"
HISTORIAN_QUERY = "GetSamplingValueArrayFloat"
CLEANING_QUERY = "GetCleaningData"
HISTORIAN_PATH = SERVICE_ROOT + HISTORIAN_QUERY
CLEANING_PATH = SERVICE_ROOT + CLEANING_QUERY
# The SamplingPeriod the module asks of the cleaning service, whatever the
# request's interval.
CLEANING_PERIOD_MS = 300000
