"""Counting colours in screenshots, with ImageMagick."""
import os
import subprocess

# The failure screen's button at rest.
BUTTON_BLUE = "rgb(34,121,206)"


def colour_pixels(path, colour, fuzz):
    """The number of pixels of an image within `fuzz` of `colour` (0 when it cannot be read)."""
    out = subprocess.run(["convert", path, "-alpha", "off", "-fuzz", fuzz, "-fill", "black", "+opaque", colour,
                          "-fill", "white", "-opaque", colour, "-colorspace", "gray",
                          "-format", "%[fx:mean*w*h]", "info:"],
                         capture_output=True, text=True, check=False).stdout
    try:
        return int(round(float(out.strip())))
    except ValueError:
        return 0


def blue_button_pixels(path):
    return colour_pixels(path, BUTTON_BLUE, "2%")


def crop(path, out, box):
    x, y, w, h = box
    subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", out],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out



def button_box(path):
    """(x, y, width, height) of the failure screen's button at rest in a screenshot, or None."""
    out = subprocess.run(["convert", path, "-alpha", "off", "-fuzz", "2%", "-fill", "black", "+opaque", BUTTON_BLUE,
                          "-fill", "white", "-opaque", BUTTON_BLUE, "-format", "%@", "info:"],
                         capture_output=True, text=True, check=False).stdout.strip()
    size, _, place = out.partition("+")
    try:
        (w, h), (x, y) = (int(v) for v in size.split("x")), (int(v) for v in place.split("+"))
    except ValueError:
        return None
    return (x, y, w, h) if w > 1 and h > 1 else None


def ring_pixels(path, workdir):
    """White pixels in the band up to 4 pixels around the button at rest, the button itself left
    out: the failure screen's focus ring (white, 2 wide, 2 outside the button)."""
    box = button_box(path)
    if box is None:
        return 0
    x, y, w, h = box
    around = crop(path, os.path.join(workdir, "ring-around.png"), (x - 5, y - 5, w + 10, h + 10))
    inside = crop(path, os.path.join(workdir, "ring-inside.png"), box)
    return colour_pixels(around, "rgb(255,255,255)", "25%") - colour_pixels(inside, "rgb(255,255,255)", "25%")
