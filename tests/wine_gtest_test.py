"""A GoogleTest binary of the Windows build (--gtest-exe) under Wine: each of its cases a test of
its own, in a Wine process of its own, in a fresh prefix on an Xvfb display (the canvas tests draw
through Wine's Direct2D, which needs one), with the fixture programs the tests expect."""
import os

import pytest

from harness.fixtures import wine_path, wine_session
from harness.wine import run_gtest


def pytest_generate_tests(metafunc):
    if "gtest_case" in metafunc.fixturenames:
        exe = metafunc.config.getoption("gtest_exe")
        cases = wine_session(metafunc.config).cases(exe) if exe else []
        metafunc.parametrize("gtest_case", cases)


def test_case(gtest_case, wine, windows_fixtures, options):
    folder, pin = windows_fixtures
    # The locale too: Wine takes the encoding of Linux file names from it.
    env = {name: value for name, value in os.environ.items() if name == "LANG" or name.startswith("LC_")}
    env.update({
        "KP_WINDOWS_FIXTURES": wine_path(folder),
        "KP_WINDOWS_SIGNER_SHA256": pin,
        "KP_EXPECT_PROCESSORS": str(os.cpu_count()),
        "KP_TEST_EMPTY": "",
    })
    done = run_gtest(wine.prefix, options.gtest_exe, gtest_case, wine.display.name, env)
    output = (done.stdout + done.stderr).decode("utf-8", "replace")
    assert done.returncode == 0, "%s: status %d\n%s" % (gtest_case, done.returncode, output[-6000:])
