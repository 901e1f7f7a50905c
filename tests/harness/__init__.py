"""What the pytest suites and the benchmark share: their pytest fixtures (fixtures), an X display
of their own (display), the loopback servers (servers), the program's runs and logs (program),
screenshots (images), test certificates and signed files (pki), Wine prefixes, the DLLs a Windows
program may import and GoogleTest binaries run under Wine (wine).

Nothing here keeps state in module globals: each piece is an object that a pytest fixture or the
benchmark makes, hands on and closes."""
