"""The commands: quav-check, quav-eval, quav-train, quav-demo, several models
at once, and the example files' writers."""
