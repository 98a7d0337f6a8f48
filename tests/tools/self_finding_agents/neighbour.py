"""The module beside the python agent."""
GREETING = "hello from beside"
