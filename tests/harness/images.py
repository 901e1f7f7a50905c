"""Counting colours in screenshots, with ImageMagick."""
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
