#!/usr/bin/env python3
"""Checks the source tree's layers: fails on an #include between parts of src/ that runs back
up the layer order (or sideways between two parts of one layer), on a cycle of includes between
the folders of src/, on a file that no part claims, on an operating-system header outside the
platform layer, the *_posix / *_win32 files and the shell's backend folders, on a window or
drawing library's header in the shell's portable core or the SVG reader, on the shell's core
including a backend (or one backend the other), and on two source files of one name.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside this script's tests/)
"""
import re
import sys
from pathlib import Path

# Bottom first. A part is a folder of src/ with the folders inside it ("net/"); the files at the
# top of src/ are the program ("./"). The README states the same order, and src/CMakeLists.txt
# links the libraries that way.
LAYERS = [
    {"platform": ["platform/"]},
    {"diagnostics": ["diagnostics/"]},
    {"net": ["net/"], "svg": ["svg/"]},
    {"crash": ["crash/"], "shell": ["shell/"], "assets": ["assets/"]},
    {"download": ["download/"]},
    {"app": ["app/"]},
    {"program": ["./"]},
]

# The shell's backends, each in a folder of its own above the portable core (the files directly
# in shell/), which includes neither; one backend never includes the other.
SHELL_BACKENDS = ["shell/linux/", "shell/win32/"]
# Where a window, drawing or text library may be included: the backends only. The portable
# parts named here are held to it, whatever their files' names.
PORTABLE = ["svg/"]

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# System interfaces of Windows and POSIX (C and C++ standard headers are not among them).
OS_HEADER = re.compile(
    r"^(?:windows|winsock2?|ws2tcpip|ws2def|win\w+|shlobj|shellapi|shlwapi|knownfolders|objbase|"
    r"combaseapi|psapi|dbghelp|tlhelp32|softpub|mscat|aclapi|sddl|ntstatus|io|direct|process|"
    r"unistd|fcntl|signal|pthread|dlfcn|spawn|pwd|grp|dirent|poll|termios|link|elf|execinfo|"
    r"ucontext|netdb|syslog|malloc)\.h$"
    r"|^(?:sys|netinet|arpa|linux|asm|mach|gnu)/"
)
# The libraries the shell's backends draw and read events with (SDL, cairo, pango, GLib,
# librsvg, X11; Direct2D, DirectWrite, WIC, DXGI, COM and the shell's interfaces on Windows).
BACKEND_HEADER = re.compile(
    r"^(?:SDL\w*\.h|SDL2/|cairo[\w-]*\.h|cairo/|pango/|glib[\w-]*\.h|glib/|gobject/|gio/|librsvg/|X11/|"
    r"d2d1\w*\.h|dwrite\w*\.h|wincodec\w*\.h|dxgi\w*\.h|d3d\w*\.h|shobjidl\w*\.h|oleacc\.h|atk/)"
)


def folder_of(relative: str) -> str:
    """The folder of a path relative to src/: "net/" for net/retry.cpp, "./" at the top."""
    parent = Path(relative).parent.as_posix()
    return "./" if parent == "." else parent + "/"


def part_of(relative: str):
    """(layer index, part name) of a path relative to src/, or None."""
    folder = folder_of(relative)
    for index, layer in enumerate(LAYERS):
        for name, prefixes in layer.items():
            if any(folder == prefix or (prefix != "./" and folder.startswith(prefix)) for prefix in prefixes):
                return index, name
    return None


def backend_of(relative: str):
    """The shell backend folder a path lies in, or None."""
    return next((folder for folder in SHELL_BACKENDS if relative.startswith(folder)), None)


def in_shell_core(relative: str) -> bool:
    return relative.startswith("shell/") and backend_of(relative) is None


def held_portable(relative: str) -> bool:
    return in_shell_core(relative) or any(relative.startswith(prefix) for prefix in PORTABLE)


def cycle(edges):
    """One cycle of the graph {node: {node: first include}} as a list of nodes, or None."""
    state = {}  # node -> 1 on the current path, 2 done

    def visit(node, path):
        state[node] = 1
        path.append(node)
        for target in sorted(edges.get(node, ())):
            if state.get(target) == 1:
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def may_include_os_headers(relative: str) -> bool:
    if held_portable(relative):
        return False
    stem = Path(relative).stem
    return (relative.startswith("platform/") or backend_of(relative) is not None or stem.endswith("_posix")
            or stem.endswith("_win32"))


def shell_include_problem(relative: str, name: str):
    """Why an include between two files of the shell breaks its core-and-backends shape, or None."""
    here, there = backend_of(relative), backend_of(name)
    if there is None or here == there:
        return None
    if here is None:
        return f"the shell's core includes {name} of the backend {there}, which runs up from the core"
    return f"the backend {here} includes {name} of the backend {there}, which runs sideways"


def problems(src: Path):
    names = {}
    folders = {}  # folder -> {included folder: the first include that says so}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        if path.name in names:
            yield f"{relative}: shares its name with {names[path.name]} (name files by what they hold)"
        names.setdefault(path.name, relative)
        here = part_of(relative)
        if here is None:
            yield f"{relative}: no layer claims this file (add it to LAYERS in {Path(__file__).name})"
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, name = match.groups()
            where = f"{relative}:{number}"
            if bracket == "<":
                if held_portable(relative) and BACKEND_HEADER.match(name):
                    yield f"{where}: backend header <{name}> in portable code (only {' and '.join(SHELL_BACKENDS)} may)"
                elif OS_HEADER.match(name) and not may_include_os_headers(relative):
                    yield f"{where}: OS header <{name}> outside platform/, *_posix / *_win32 files and the shell's backends"
                continue
            if not (src / name).is_file():
                continue  # generated (kestrelpix/config.hpp) or outside src/
            if folder_of(name) != folder_of(relative):
                folders.setdefault(folder_of(relative), {}).setdefault(folder_of(name), where)
            there = part_of(name)
            if there is not None and there[1] == here[1] == "shell":
                if why := shell_include_problem(relative, name):
                    yield f"{where}: {why}"
                continue
            if there is None or there[1] == here[1]:
                continue  # the unclaimed file is reported on its own
            if there[0] >= here[0]:
                direction = "sideways" if there[0] == here[0] else "up"
                yield f"{where}: {here[1]} includes {name} of {there[1]}, which runs {direction} the layer order"
    found = cycle(folders)
    if found:
        steps = ", ".join(f"{a} → {b} ({folders[a][b]})" for a, b in zip(found, found[1:]))
        yield f"the folders of src/ include each other in a cycle: {steps}"


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "src"
    found = list(problems(src))
    for problem in found:
        print(problem)
    order = " → ".join(" + ".join(layer) for layer in LAYERS)
    if found:
        print(f"{len(found)} problem(s); the layer order, bottom first: {order}")
        return 1
    print(f"layers hold: {order}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
