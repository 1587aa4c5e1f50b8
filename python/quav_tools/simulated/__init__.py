"""The simulated plant and its loopback services, the recorded history served
in its place, and the example the demo and the tests share."""
