"""What the end-to-end suites and the benchmark share: an X display of their own (display), the
loopback servers (servers), the program's runs and logs (program), screenshots (images), test
certificates (pki), Wine prefixes and the DLLs a Windows program may import (wine).

Nothing here keeps state in module globals: each piece is an object that a pytest fixture or the
benchmark makes, hands on and closes."""
