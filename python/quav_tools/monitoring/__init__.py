"""What says whether the plant is healthy: the network, the statistics with
their calibration and alarm limits, the assessment, the findings and the
plots."""
