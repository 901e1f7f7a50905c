"""Wine prefixes for running a Windows build, and the DLLs such a build may import."""
import os
import re
import shutil
import struct
import subprocess
import tempfile

from . import pki

# The one list of DLLs a Windows build of ours may import: Windows' KnownDLLs, which the loader
# takes from the system folder only (scripts/windows-imports reads it too).
KNOWN_DLLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "windows-known-dlls.txt")


def known_dlls(path=KNOWN_DLLS):
    """The names on the list, lower case, without ".dll"."""
    with open(path) as f:
        lines = (line.split("#", 1)[0].strip().lower() for line in f)
        return {line for line in lines if line}


def imported_dlls(exe):
    """The DLLs a PE file imports, lower case, sorted."""
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True, check=True).stdout
    return sorted({m.group(1).strip().lower() for m in re.finditer(r"^\s*DLL Name: (.+)$", out, re.M)})


def foreign_imports(exe):
    """The DLLs `exe` imports that are not KnownDLLs: a copy planted beside it would be loaded."""
    known = known_dlls()
    return [dll for dll in imported_dlls(exe) if dll.removesuffix(".dll") not in known]


# Headless Wine without the Mono and Gecko installers and without debug chatter.
_WINE_SETTINGS = {"WINEDEBUG": os.environ.get("KP_WINEDEBUG", "-all"), "WINEDLLOVERRIDES": "mscoree,mshtml="}
_DESKTOP_SETTINGS = r"HKCU\Control Panel\Desktop"
_INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


class Prefix:
    """A fresh Wine prefix in `folder` (made by create()); close() ends its wineserver and
    removes the folder."""

    def __init__(self, folder, overrides=()):
        self.folder = folder
        self.path = os.path.join(folder, "prefix")
        self.user = os.environ.get("USER", "root")
        # Native first for these DLL names, as Windows has it: Wine would otherwise take its own
        # built-in DLL whatever lies in the program's folder.
        self.settings = dict(_WINE_SETTINGS)
        if overrides:
            self.settings["WINEDLLOVERRIDES"] += ";%s=n,b" % ",".join(overrides)

    @classmethod
    def create(cls, folder, trusted_roots=(), root_installer=None, display=None, overrides=(), persistent=True):
        """Boots a new prefix, adds each PEM certificate of `trusted_roots` to its trusted roots
        with `root_installer` (a Windows program that reads one on its standard input), and starts
        a persistent wineserver so that each program starts quickly (not `persistent`: the server
        ends after its last program, which `wineserver -w` waits for). `overrides`: DLL names
        that Wine takes from the program's folder first. Without `display` the prefix boots
        headless; on one (Wine's Direct2D needs a display, and a prefix booted without one
        keeps its system processes headless) its system processes are started at once, so that
        the first program does not wait for them."""
        prefix = cls(folder, overrides)
        prefix.boot_display = display
        os.makedirs(folder, exist_ok=True)
        try:
            prefix._prepare(["wineboot", "-i"], timeout=300)
            for pem in trusted_roots:
                prefix._trust(pem, root_installer)
            # Everything started without a display must be gone before a program opens a window.
            prefix._prepare(["wineserver", "-w"], timeout=120)
            if persistent:
                prefix._prepare(["wineserver", "-p"], timeout=60)
            if display:
                prefix._prepare(["wine", "cmd", "/c", "exit"], timeout=120)
        except BaseException:
            prefix.close()
            raise
        return prefix

    def _prepare(self, args, stdin=None, timeout=120, check=True):
        """Runs a step of the preparation without a display. Its output goes to a file, never a
        pipe: Wine's system processes, which outlive the step, would hold a pipe open."""
        log = os.path.join(self.folder, "prepare.log")
        with open(log, "ab") as out:
            out.write(("$ %s\n" % " ".join(args)).encode())
            out.flush()
            done = subprocess.run(args, env=self._headless_env(), stdin=stdin or subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, timeout=timeout)
        if check and done.returncode != 0:
            with open(log, "rb") as f:
                raise RuntimeError("%s failed (status %d):\n%s" % (
                    args[0], done.returncode, f.read().decode("utf-8", "replace")[-3000:]))
        return done.returncode

    def _trust(self, pem, root_installer):
        """As a company would deploy its CA. Wine's Schannel never consults the store, so the
        certificate is looked up afterwards to make sure it landed there."""
        with open(pem, "rb") as f:
            self._prepare(["wine", root_installer], stdin=f)
        key = r"HKLM\Software\Microsoft\SystemCertificates\Root\Certificates" + "\\" + pki.sha1_thumbprint(pem)
        if self._prepare(["wine", "reg", "query", key], check=False) != 0:
            raise RuntimeError("the certificate %s is not in the prefix's root store" % pem)

    boot_display = None

    def _headless_env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(self.settings, WINEPREFIX=self.path)
        if self.boot_display:
            env["DISPLAY"] = self.boot_display
        return env

    def env(self, display=None):
        """The environment of a program run in this prefix: no proxy variable, nothing inherited
        but the search path and the user."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
               "USER": self.user, "WINEPREFIX": self.path, **self.settings}
        if display:
            env["DISPLAY"] = display
        return env

    def wine(self, args, display=None, timeout=60, env=None, cwd=None):
        """Runs a Windows program to its end (with `env` added to its environment); its output is
        gathered in files, not pipes, which Wine's system processes that it may start would hold
        open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(["wine", *args], env={**self.env(display), **(env or {})}, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout, cwd=cwd)
            out.seek(0)
            err.seek(0)
            done.stdout, done.stderr = out.read(), err.read()
        return done

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self._headless_env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)

    # Folders of the prefix's user, as a fresh prefix has them.
    @property
    def user_folder(self):
        return os.path.join(self.path, "drive_c", "users", self.user)

    @property
    def local_data(self):
        return os.path.join(self.user_folder, "AppData", "Local")

    @property
    def temp_folder(self):
        return os.path.join(self.user_folder, "Temp")

    def set_system_proxy(self, server, display=None, script=None):
        """Sets the Internet Options' proxy, as the settings dialog stores it: the connection
        settings record (version 0x46, flags: 1 direct, 2 the fixed proxy `server`, 4 the
        configuration script at the address `script`), then the server, the bypass list and the
        script address, each a length and its text. No server and no script removes the record;
        removing a record that was never written fails, and may."""
        if server is None and script is None:
            self.wine(["reg", "delete", _INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/f"], display)
            return
        flags = 0x1 | (0x2 if server else 0) | (0x4 if script else 0)
        record = struct.pack("<III", 0x46, 0, flags)
        for text in ((server or "").encode(), b"", (script or "").encode()):
            record += struct.pack("<I", len(text)) + text
        done = self.wine(["reg", "add", _INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                          "/d", record.hex(), "/f"], display)
        if done.returncode != 0:
            raise RuntimeError("reg add: %r" % done.stderr[-500:])

    def set_display_dpi(self, dpi, display=None):
        """The display scale as the Settings app sets it (96 = 100 %, 144 = 150 %, 192 = 200 %),
        for programs started afterwards; None: back to the default."""
        if dpi is None:
            self.wine(["reg", "delete", _DESKTOP_SETTINGS, "/v", "LogPixels", "/f"], display)
            return
        done = self.wine(["reg", "add", _DESKTOP_SETTINGS, "/v", "LogPixels", "/t", "REG_DWORD",
                          "/d", str(dpi), "/f"], display)
        if done.returncode != 0:
            raise RuntimeError("reg add: %r" % done.stderr[-500:])


def gtest_cases(listing):
    """The full names of the cases in a GoogleTest binary's --gtest_list_tests output."""
    cases, suite = [], None
    for line in listing.splitlines():
        name = line.split("#", 1)[0].rstrip()
        if not name:
            continue
        if not line.startswith(" "):
            suite = name
        elif suite:
            cases.append(suite + name.strip())
    return cases


def gtest_started(output):
    """Whether a GoogleTest binary got as far as its main: Wine now and then fails to start a
    process at all (status 1, not one line of output)."""
    return b"[==========]" in output or b"Running main() from" in output


def run_gtest(prefix, exe, case, display=None, env=None, timeout=300):
    """One case of a GoogleTest binary in a Wine process of its own. A start that never reached
    the binary's main is tried once more; a case that ran and failed is never repeated."""
    for attempt in (1, 2):
        done = prefix.wine([exe, "--gtest_filter=" + case, "--gtest_also_run_disabled_tests"], display,
                           timeout=timeout, env=env)
        if done.returncode == 0 or gtest_started(done.stdout):
            return done
    return done
