"""Tools around the QUAV_fit extension: a simulated plant with its historian
and cleaning service, an example model and the commands quav-demo, quav-eval,
quav-sim and quav-train."""

__version__ = "0.1.0"
