"""Every pytest suite here takes its fixtures from the harness package."""
pytest_plugins = ["harness.fixtures"]
