"""Tools around the QUAV_fit extension: a simulated plant with its historian
and cleaning service, an example model and the commands quav-demo, quav-eval
and quav-sim."""

__version__ = "0.1.0"
