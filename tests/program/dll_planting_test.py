"""DLL planting: a DLL named like a system DLL that the program uses, dropped beside the program (a
downloaded program runs from the Downloads folder, where anyone can drop one), is never loaded.
Such DLLs are built with mingw-w64 (each leaves a marker file when loaded) and put beside a copy of
the program (--exe), which runs under Wine on an Xvfb display; a marker fails the test. A control
first loads the same DLLs by name from that folder, as an unhardened program would, and must see
every marker: so the test cannot pass because Wine ignored them.

The DLLs are those the program loads itself: winhttp and wintrust (delay-loaded), d2d1 and dwrite
(LoadLibraryExW), windowscodecs (COM). Not crypt32 or version: Wine's own built-in DLLs load those
for themselves, by a search that includes the program's folder, before and outside the program's
control (Windows takes the dependencies of its system DLLs from the system folder), so under Wine a
planted copy of them shows nothing about the program.
"""
import os
import re
import shutil
import subprocess
import time

import pytest

from harness.fixtures import wine_path
from harness.wine import Prefix

PLANTED = ["winhttp", "wintrust", "d2d1", "dwrite", "windowscodecs"]
SECONDS = 20  # how long the program runs once its log says "Temp path set."
CC = "x86_64-w64-mingw32-gcc-posix"
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "windows", "planting")


def build_planted_dll(dll, folder, scratch):
    """folder/DLL.dll, exporting every function the real one does (as stubs), so that a program
    naming it in its import table would start with it loaded."""
    import_lib = subprocess.run([CC, "-print-file-name=lib%s.a" % dll], capture_output=True, text=True,
                                check=True).stdout.strip()
    symbols = subprocess.run(["x86_64-w64-mingw32-nm", "--defined-only", import_lib], capture_output=True, text=True,
                             check=True).stdout
    exports = sorted({m.group(1) for m in re.finditer(r"^[0-9a-f]* I __imp_(\S+)$", symbols, re.M)})
    definition = os.path.join(scratch, dll + ".def")
    with open(definition, "w") as f:
        f.write("LIBRARY %s.dll\nEXPORTS\n" % dll)
        f.writelines("%s = kp_planted_stub\n" % name for name in exports)
    subprocess.run([CC, "-shared", "-O2", "-o", os.path.join(folder, dll + ".dll"),
                    os.path.join(SOURCES, "planted_dll.c"), definition], check=True)


@pytest.fixture
def planted(options, workdir):
    """A Downloads folder holding a copy of the program, the planted DLLs and the control program,
    a folder for the markers, and a prefix that takes those DLL names from the program's folder
    first, as Windows would."""
    downloads, markers = os.path.join(workdir, "Downloads"), os.path.join(workdir, "markers")
    os.makedirs(downloads)
    os.makedirs(markers)
    shutil.copy(options.exe, downloads)
    for dll in PLANTED:
        build_planted_dll(dll, downloads, workdir)
    subprocess.run([CC, "-municode", "-O2", "-o", os.path.join(downloads, "load_by_name.exe"),
                    os.path.join(SOURCES, "load_by_name.c")], check=True)
    # No persistent server: the control's Wine processes end with it, before the program starts.
    prefix = Prefix.create(os.path.join(workdir, "wine"), overrides=PLANTED, persistent=False)
    yield downloads, markers, prefix
    prefix.close()


def loaded(markers):
    return sorted(name.removesuffix(".loaded") for name in os.listdir(markers))


def test_planted_dlls_are_never_loaded(planted, display, options):
    downloads, markers, prefix = planted
    env = {"KP_PLANT_MARKERS": wine_path(markers)}
    names = [dll + ".dll" for dll in PLANTED]

    prefix.wine(["./load_by_name.exe", *names], timeout=120, env=env, cwd=downloads)
    assert loaded(markers) == sorted(names), "the control did not load every planted DLL: the test would show nothing"
    for name in os.listdir(markers):
        os.remove(os.path.join(markers, name))
    subprocess.run(["wineserver", "-w"], env=prefix.env(), timeout=120, check=False)

    # The program itself, on the display, until it has run SECONDS past start-up.
    log_path = os.path.join(options.workdir, "program.log")
    with open(log_path, "wb") as log:
        program = subprocess.Popen(["wine", "./" + os.path.basename(options.exe)], cwd=downloads,
                                   env={**prefix.env(display.name), **env}, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 120
        started = False
        while time.time() < deadline and program.poll() is None:
            with open(log_path, "rb") as f:
                if b"Temp path set" in f.read():
                    started = True
                    break
            time.sleep(0.1)
        with open(log_path, "rb") as f:
            output = f.read().decode("utf-8", "replace")
        assert started, 'the program never logged "Temp path set."; its output:\n' + output[-3000:]
        time.sleep(SECONDS)
    finally:
        subprocess.run(["wineserver", "-k"], env=prefix.env(), timeout=60, check=False)
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
    assert loaded(markers) == [], "%s loaded DLLs planted beside it" % os.path.basename(options.exe)
