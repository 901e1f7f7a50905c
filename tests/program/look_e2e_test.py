"""The window as a low-vision user's Linux desktop asks for it: GNOME's high-contrast setting
draws it with the high-contrast theme of Windows, and a display scale of 200 % (Xft.dpi 192)
draws it at twice the size, at that resolution rather than enlarged. Same options and fixtures
as e2e_test.py, in the same run."""
import os
import subprocess
import time

import pytest

from harness.images import BUTTON_BLUE, colour_pixels, crop
from harness.program import linux_env, wait_until
from harness.servers import product_running
from harness.session_bus import private_session_bus

BACKGROUND = "rgb(17,17,17)"  # the application's own window background


def failure_screen(case, env, shot):
    """The failure screen (the product runs), its window's box and a screenshot of the window."""
    with product_running():
        run = case.runs.start([case.options_binary], env, case.dir)
        windows = case.display.wait_for_windows(1)
        assert len(windows) == 1, "the window did not map"
        time.sleep(1.0)
        box = case.display.window_box(windows[0])
        window = crop(case.screenshot(shot + "-screen.png"), os.path.join(case.workdir, shot + ".png"), box)
    return run, windows[0], box, window


@pytest.fixture
def look(case, options):
    case.options_binary = options.binary
    return case


def close(case, run, window):
    case.display.close_request(window)
    assert run.wait(10) == 0, "exit status"


def test_gnome_high_contrast_draws_the_high_contrast_theme(look):
    case = look
    env = linux_env(case.dir, case.display.name)
    # GNOME's setting, where GSettings keeps it (a key file here; dconf on a desktop).
    settings = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
    os.makedirs(settings)
    with open(os.path.join(settings, "keyfile"), "w") as f:
        f.write("[org/gnome/desktop/a11y/interface]\nhigh-contrast=true\n")
    env["GSETTINGS_BACKEND"] = "keyfile"
    run, window, (_, _, width, height), shot = failure_screen(case, env, "high-contrast")
    try:
        area = width * height
        # Windows' "High Contrast White": white background, black text and borders, no palette.
        assert colour_pixels(shot, "rgb(255,255,255)", "1%") > area * 0.8, "not drawn on the high-contrast white"
        # (The logo keeps its own colours, a few dark ones among them.)
        assert colour_pixels(shot, BACKGROUND, "2%") < area * 0.01, "the application's background shows"
        assert colour_pixels(shot, BUTTON_BLUE, "2%") == 0, "the application's button colour shows"
        assert colour_pixels(shot, "rgb(0,0,0)", "10%") > 1500, "no black text and borders"
    finally:
        close(case, run, window)


def test_a_200_percent_display_draws_the_window_twice_as_large_and_sharp(look):
    case = look
    env = linux_env(case.dir, case.display.name)
    run, window, (_, _, width, height), normal = failure_screen(case, env, "scale-96")
    close(case, run, window)
    assert (width, height) == (700, 450)
    normal_button = colour_pixels(normal, BUTTON_BLUE, "2%")

    xenv = dict(os.environ, DISPLAY=case.display.name)
    subprocess.run(["xrdb", "-merge"], input=b"Xft.dpi: 192\n", env=xenv, check=True)
    try:
        run, window, (_, _, width, height), large = failure_screen(case, env, "scale-192")
        close(case, run, window)
    finally:
        subprocess.run(["xrdb", "-load", "/dev/null"], env=xenv, check=True)  # the display is the session's
    assert (width, height) == (1400, 900), "the logical 700 x 450 at 200 %"
    # Every part twice as wide and high: four times the button's pixels (give or take its
    # anti-aliased edge).
    assert 3.6 * normal_button < colour_pixels(large, BUTTON_BLUE, "2%") < 4.4 * normal_button
    # Drawn at that resolution, not a 700 x 450 frame enlarged: an enlarged one would be made of
    # 2 x 2 blocks of one colour each, the same after halving and doubling it again.
    blocky = os.path.join(case.workdir, "scale-192-blocks.png")
    subprocess.run(["convert", large, "-sample", "50%", "-sample", "200%", blocky], check=True)
    differ = subprocess.run(["compare", "-metric", "AE", large, blocky, "null:"], capture_output=True, text=True)
    assert int(float(differ.stderr.split()[0])) > 5000, "the 200 % window is an enlarged 100 % one"


def test_high_contrast_switched_on_while_the_window_is_open(look):
    case = look
    env = linux_env(case.dir, case.display.name)
    settings = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
    os.makedirs(settings)
    keyfile = os.path.join(settings, "keyfile")
    with open(keyfile, "w") as f:
        f.write("[org/gnome/desktop/a11y/interface]\nhigh-contrast=false\n")
    env["GSETTINGS_BACKEND"] = "keyfile"
    run, window, box, before = failure_screen(case, env, "contrast-before")
    try:
        assert colour_pixels(before, BUTTON_BLUE, "2%") > 500, "not the application's palette at first"
        # As the desktop's settings switch it: GSettings tells the window, which draws again.
        with open(keyfile + ".new", "w") as f:
            f.write("[org/gnome/desktop/a11y/interface]\nhigh-contrast=true\n")
        os.rename(keyfile + ".new", keyfile)

        def high_contrast():
            shot = crop(case.screenshot("contrast-after-screen.png"), os.path.join(case.workdir, "contrast-after.png"),
                        box)
            return colour_pixels(shot, BUTTON_BLUE, "2%") == 0 and \
                colour_pixels(shot, "rgb(255,255,255)", "1%") > box[2] * box[3] * 0.8
        assert wait_until(high_contrast, 10), "the window did not follow the desktop's high contrast"
    finally:
        close(case, run, window)


def test_the_settings_portal_asks_for_high_contrast_dark(look):
    """Where the desktop has the settings portal, its org.freedesktop.appearance keys decide
    (GNOME's own setting is off here): contrast 1 with color-scheme 1 (prefer dark) draws
    Windows' "High Contrast Black"."""
    case = look
    env = linux_env(case.dir, case.display.name)
    bus = private_session_bus(case.dir)
    portal = None
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        portal = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "harness",
                                                                     "settings_portal.py"),
                                   "contrast=1", "color-scheme=1"], env=env, stdout=subprocess.PIPE)
        assert portal.stdout.readline().strip() == b"ready", "the portal did not start"
        run, window, (_, _, width, height), shot = failure_screen(case, env, "portal-high-contrast")
        try:
            assert colour_pixels(shot, "rgb(0,0,0)", "1%") > width * height * 0.8, "not drawn on the high-contrast black"
            assert colour_pixels(shot, BUTTON_BLUE, "2%") == 0, "the application's button colour shows"
            assert colour_pixels(shot, "rgb(255,255,255)", "10%") > 1500, "no white text and borders"
        finally:
            close(case, run, window)
    finally:
        if portal is not None:
            portal.terminate()
            portal.wait(10)
        os.killpg(bus.pid, 15)
        bus.wait(10)
