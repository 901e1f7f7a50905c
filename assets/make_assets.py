#!/usr/bin/env python3
"""Draws the Kestrelpix mark and writes logo.svg, icon.ico and program.ico beside this script.

The mark is a hovering kestrel seen from below: raised pointed wings with blue primaries, rust
coverts spotted like the real bird's, a blue-grey head and a fanned blue-grey tail with a dark band.
Everything is drawn here with the standard library alone (our own anti-aliased rasteriser, our
own PNG writer), from a fixed seed, so running it again (with the same zlib) gives the same bytes.

The logo's picture is made to be small, since every user downloads it inside the program: flat
painted areas with no grain, one colour beyond the outline's edge (the path cuts it off anyway),
256 colours in a palette (the screens show it at a tenth of its size or less, where a palette's
steps average out), and the filter and deflate settings that give the fewest bytes.

icon.ico is the window's picture (one 256 x 256 PNG); program.ico is the Windows program's icon
resource, the same mark drawn at each size Windows asks for, so nothing is scaled down blurred.

    python3 assets/make_assets.py            # writes the three files into assets/
    python3 assets/make_assets.py --out DIR  # writes them into DIR instead
"""

import argparse
import base64
import math
import os
import random
import struct
import zlib

SEED = 0x4B50  # "KP"

VIEW_W, VIEW_H = 32, 30          # the logo's view box
PICTURE = 1000                   # the logo's embedded picture is PICTURE x PICTURE
ICON = 256                       # the icon's picture is ICON x ICON
# The sizes of the program's icon resource: small and big icons at 100 to 250 % display scale,
# and the 256 of the Explorer's large views.
RESOURCE_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
LOGO_MAX_BYTES = 120_000         # the logo document must stay small; check it when the art changes
PALETTE = 256
OUTSIDE = (17, 17, 17)           # the colour past the outline's edge: the window's background
# How far beyond the outline the painting still runs, in picture pixels: about two screen pixels
# at the largest scale, so a renderer's anti-aliased edge still blends into the bird's colours.
EDGE_MARGIN = 16

# ----------------------------------------------------------------------------------------------
# The outline.
#
# Right half of the bird in view-box units, from the crown clockwise down to the tail's centre.
# Each segment is ('L', end) or ('C', control1, control2, end). The left half is its mirror.

CROWN = (16.0, 2.55)
RIGHT_HALF = [
    ('C', (17.35, 2.55), (18.35, 3.45), (18.35, 4.8)),        # crown to the side of the head
    ('C', (18.35, 5.9), (17.9, 6.75), (17.45, 7.35)),         # cheek to the nape
    ('C', (17.9, 8.05), (18.6, 8.45), (19.35, 8.35)),         # neck to the shoulder
    ('C', (23.0, 7.55), (27.6, 4.9), (31.5, 1.75)),           # leading edge to the wing tip
    ('L', (28.75, 6.85)),                                     # outermost primary
    ('L', (29.65, 8.15)),
    ('L', (26.85, 9.55)),                                     # second primary
    ('L', (27.45, 10.95)),
    ('L', (24.75, 11.55)),                                    # third primary
    ('L', (25.05, 12.85)),
    ('C', (22.6, 13.6), (20.3, 15.0), (18.75, 16.35)),        # secondaries to the flank
    ('C', (18.65, 17.65), (18.25, 18.65), (17.6, 19.35)),     # flank to the tail's root
    ('L', (20.95, 26.45)),                                    # the fanned tail's outer feather
    ('C', (19.7, 28.0), (17.9, 28.6), (16.0, 28.6)),          # the tail's rounded end
]


def _mirror(p):
    return (VIEW_W - p[0], p[1])


def outline_segments():
    """The closed outline as (start, segment) pairs: right half, then the mirrored left half."""
    segments = []
    start = CROWN
    for seg in RIGHT_HALF:
        segments.append((start, seg))
        start = seg[-1]
    # Walk the right half backwards, mirrored: from the tail's centre back up to the crown.
    left = []
    for begin, seg in reversed(segments):
        if seg[0] == 'L':
            left.append((_mirror(seg[1]), ('L', _mirror(begin))))
        else:
            left.append((_mirror(seg[3]), ('C', _mirror(seg[2]), _mirror(seg[1]), _mirror(begin))))
    return segments + left


def svg_path_data(segments):
    def num(v):
        text = f'{v:.3f}'.rstrip('0').rstrip('.')
        return text if text != '-0' else '0'

    def pt(p):
        return f'{num(p[0])} {num(p[1])}'

    parts = [f'M{pt(segments[0][0])}']
    for _, seg in segments:
        if seg[0] == 'L':
            parts.append(f'L{pt(seg[1])}')
        else:
            parts.append(f'C{pt(seg[1])} {pt(seg[2])} {pt(seg[3])}')
    parts.append('Z')
    return ''.join(parts)


def flatten(segments, steps=32):
    """The outline as a polygon (list of points), curves cut into short straight pieces."""
    points = [segments[0][0]]
    for start, seg in segments:
        if seg[0] == 'L':
            points.append(seg[1])
            continue
        (x0, y0), (x1, y1), (x2, y2), (x3, y3) = start, seg[1], seg[2], seg[3]
        for i in range(1, steps + 1):
            t = i / steps
            u = 1 - t
            a, b, c, d = u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t
            points.append((a * x0 + b * x1 + c * x2 + d * x3, a * y0 + b * y1 + c * y2 + d * y3))
    return points


def bounding_box(polygon):
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    return min(xs), min(ys), max(xs), max(ys)


# ----------------------------------------------------------------------------------------------
# Rasterising: exact horizontal coverage on many sub-scanlines per pixel row.

def coverage(polygon, width, height, subrows=16):
    """Anti-aliased even-odd coverage (0..1) of a polygon given in pixel units, row-major."""
    cov = [0.0] * (width * height)
    edges = []
    n = len(polygon)
    for i in range(n):
        (xa, ya), (xb, yb) = polygon[i], polygon[(i + 1) % n]
        if ya != yb:
            if ya > yb:
                xa, ya, xb, yb = xb, yb, xa, ya
            edges.append((ya, yb, xa, (xb - xa) / (yb - ya)))
    weight = 1.0 / subrows
    for row in range(height):
        base = row * width
        live = [e for e in edges if e[0] < row + 1 and e[1] > row]
        if not live:
            continue
        for k in range(subrows):
            y = row + (k + 0.5) * weight
            xs = sorted(x0 + (y - y0) * slope for y0, y1, x0, slope in live if y0 <= y < y1)
            for j in range(0, len(xs) - 1, 2):
                xa, xb = max(xs[j], 0.0), min(xs[j + 1], float(width))
                if xb <= xa:
                    continue
                ia, ib = int(xa), int(xb)
                if ia == ib:
                    cov[base + ia] += (xb - xa) * weight
                    continue
                cov[base + ia] += (ia + 1 - xa) * weight
                for i in range(ia + 1, min(ib, width)):
                    cov[base + i] += weight
                if ib < width:
                    cov[base + ib] += (xb - ib) * weight
    return [min(c, 1.0) for c in cov]


def box_blur(values, width, height, radius, passes=3):
    """Separable box blur, a few passes approximating a Gaussian (for the icon's shadow)."""
    def blur_lines(src, count, length, stride, step):
        out = src[:]
        span = 2 * radius + 1
        for line in range(count):
            start = line * stride
            acc = 0.0
            window = []
            for i in range(-radius, length + radius):
                j = min(max(i, 0), length - 1)
                v = src[start + j * step]
                window.append(v)
                acc += v
                if len(window) > span:
                    acc -= window.pop(0)
                centre = i - radius
                if 0 <= centre < length:
                    out[start + centre * step] = acc / span
        return out

    for _ in range(passes):
        values = blur_lines(values, height, width, width, 1)
        values = blur_lines(values, width, height, 1, width)
    return values


# ----------------------------------------------------------------------------------------------
# Painting: the colours of the bird at any point of the view box. The painting runs past the
# outline everywhere, so edges drawn by any renderer blend into the bird's own colours.

def hexcolour(text):
    return tuple(int(text[i:i + 2], 16) / 255 for i in (0, 2, 4))


RUST_LIGHT = hexcolour('F29A4A')
RUST = hexcolour('D2622A')
RUST_DEEP = hexcolour('9C3A18')
SPOT = hexcolour('4A1A0C')
SLATE_LIGHT = hexcolour('9DB8DD')
SLATE = hexcolour('6088C2')
SLATE_DARK = hexcolour('2F4E86')
NAVY = hexcolour('16223F')
BUFF = hexcolour('F6D7A6')
CREAM = hexcolour('FFF1DC')
EYE = hexcolour('0C0E16')
EYE_RING = hexcolour('FFC640')
TAIL_TIP = hexcolour('DCE6F4')


def smoothstep(e0, e1, x):
    if x <= e0:
        return 0.0
    if x >= e1:
        return 1.0
    t = (x - e0) / (e1 - e0)
    return t * t * (3 - 2 * t)


def mix(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


class Painter:
    """Colours of the mark; spots are bucketed by cell so each point tests only its neighbours."""

    def __init__(self, rng):
        self.spots = {}
        # Wing spots on a jittered grid, so they fall evenly without looking stamped.
        step = 0.95
        for gy in range(int(4 / step), int(17 / step)):
            for gx in range(int(3.6 / step), int(9.8 / step)):
                d = (gx + 0.2 + rng.random() * 0.6) * step
                y = (gy + 0.2 + rng.random() * 0.6) * step
                lead = 8.6 - (d - 3.3) * 0.55           # roughly the leading edge at that distance
                trail = 16.0 - (d - 3.3) * 0.62         # roughly the trailing edge
                skip = rng.random() < 0.3
                if skip or not lead + 1.1 < y < trail - 0.7:
                    continue
                side = 1 if gx % 2 == gy % 2 else -1
                angle = -0.5 * side + (rng.random() - 0.5) * 0.4
                size = 0.13 + rng.random() * 0.1
                self._add_spot(16 + side * d, y, size * 1.7, size, angle)
                self._add_spot(16 - side * (d + (rng.random() - 0.5) * 0.4),
                               y + (rng.random() - 0.5) * 0.4, size * 1.7, size, -angle)
        # Fine streaks down the chest.
        for k in range(8):
            y = 9.6 + k * 1.1 + (rng.random() - 0.5) * 0.3
            for side in (-1, 1):
                x = 16 + side * (0.55 + 0.35 * ((k + (side > 0)) % 2)) + (rng.random() - 0.5) * 0.15
                self._add_spot(x, y, 0.1, 0.26, 0.15 * side)

    def _add_spot(self, x, y, rx, ry, angle):
        spot = (x, y, rx, ry, math.cos(angle), math.sin(angle))
        reach = max(rx, ry) + 0.2
        for cx in range(int(x - reach), int(x + reach) + 1):
            for cy in range(int(y - reach), int(y + reach) + 1):
                self.spots.setdefault((cx, cy), []).append(spot)

    def spot_amount(self, x, y, soft):
        amount = 0.0
        for sx, sy, rx, ry, c, s in self.spots.get((int(x), int(y)), ()):
            dx, dy = x - sx, y - sy
            u, v = (dx * c + dy * s) / rx, (-dx * s + dy * c) / ry
            r = math.sqrt(u * u + v * v)
            edge = 1.0 - smoothstep(1.0 - soft / min(rx, ry), 1.0 + soft / min(rx, ry), r)
            if edge > amount:
                amount = edge
        return amount

    def colour(self, x, y, soft):
        """sRGB (0..1) at view-box point (x, y); soft is about one pixel in view-box units."""
        d = abs(x - 16.0)

        # Wings: warm near the body, deeper rust outwards, blue primaries at the tips.
        along = smoothstep(2.0, 10.0, d)
        c = mix(RUST_LIGHT, RUST, along)
        # The trailing half of the wing is a shade deeper than the leading half.
        lead_y = 8.6 - (d - 3.3) * 0.55
        c = mix(c, RUST_DEEP, 0.45 * smoothstep(lead_y + 1.5, lead_y + 6.5, y))
        # Fine barbs across the wing give the coverts a feathered grain.
        barbs = math.sin((x * 0.55 + y) * 9.0 + math.sin(d * 1.7) * 2.0)
        c = mix(c, RUST_DEEP, 0.06 * (barbs * 0.5 + 0.5))
        # A row of darker, scalloped secondaries along the trailing edge.
        trail_y = 16.35 - (d - 2.75) * 0.555
        scallop = 0.55 * math.sqrt(abs(math.sin(d * 2.3)))
        c = mix(c, RUST_DEEP, 0.5 * smoothstep(trail_y - 2.3 + scallop, trail_y - 2.0 + scallop, y)
                * smoothstep(2.8, 3.6, d))
        spot = self.spot_amount(x, y, soft)
        if spot:
            c = mix(c, SPOT, 0.85 * spot)

        primaries = smoothstep(10.4, 12.6, d + (y - 6.0) * 0.35)
        if primaries:
            cx = 16 + math.copysign(7.0, x - 16.0)
            angle = math.atan2(y - 17.0, abs(x - cx))
            # Dark lines between the long primaries, fanning out from the wrist.
            quill = 0.5 + 0.5 * math.cos(angle * 26.0)
            blue = mix(SLATE, SLATE_DARK, smoothstep(11.0, 15.0, d))
            blue = mix(blue, NAVY, 0.55 * quill ** 6)
            c = mix(c, blue, primaries)

        # Chest: buff between the wings, from the throat to the root of the tail.
        chest = (1.0 - smoothstep(1.6, 2.6, d)) * smoothstep(6.6, 7.8, y)
        if chest:
            tone = mix(CREAM, BUFF, smoothstep(6.5, 10.0, y))
            tone = mix(tone, RUST_LIGHT, smoothstep(12.0, 19.0, y) * 0.5)
            if spot:
                tone = mix(tone, SPOT, 0.75 * spot)
            c = mix(c, tone, chest)

        # Tail: blue-grey fan with feather lines, a dark band and a pale tip. The band follows
        # the tail's rounded end, a circle through its centre and its outer corners.
        tail = smoothstep(18.6, 19.8, y)
        if tail:
            fan = math.atan2(x - 16.0, y - 16.5)
            r = math.hypot(x - 16.0, y - 21.8)
            t = mix(SLATE_LIGHT, SLATE, smoothstep(19.0, 25.0, y))
            t = mix(t, SLATE_DARK, 0.35 * (0.5 + 0.5 * math.cos(fan * 38.0)) ** 8)
            band = smoothstep(5.0 - soft, 5.0 + soft, r) * (1.0 - smoothstep(5.95 - soft, 5.95 + soft, r))
            t = mix(t, NAVY, 0.92 * band)
            t = mix(t, TAIL_TIP, smoothstep(5.95 - soft, 5.95 + soft, r))
            c = mix(c, t, tail)

        # Head: blue-grey crown, cream face with dark moustache stripes, bright eyes, beak.
        head_r = math.hypot((x - 16.0) / 1.0, (y - 4.9) / 1.08)
        head = 1.0 - smoothstep(2.25, 2.75, head_r)
        # The throat runs on into the chest instead of ending at the head's rim.
        head *= 1.0 - smoothstep(6.0, 7.2, y) * (1.0 - smoothstep(1.2, 1.9, d))
        if head:
            h = mix(SLATE_LIGHT, SLATE, smoothstep(2.6, 6.0, y))
            # Pale cheeks and throat under the eyes.
            face = 1.0 - smoothstep(1.0 - soft, 1.0 + soft, math.hypot((x - 16.0) / 1.7, (y - 6.45) / 1.05))
            h = mix(h, CREAM, face)
            for side in (-1.0, 1.0):
                ex = 16.0 + side * 0.98
                # The kestrel's dark moustache: a thin stripe falling from below each eye.
                stripe = segment_distance(x, y, ex + side * 0.05, 5.0, ex + side * 0.16, 6.2)
                taper = 0.14 - 0.07 * smoothstep(5.0, 6.2, y)
                h = mix(h, NAVY, 0.85 * (1.0 - smoothstep(taper - soft, taper + soft, stripe)))
                e = math.hypot(x - ex, y - 4.62)
                h = mix(h, EYE_RING, 1.0 - smoothstep(0.5 - soft, 0.5 + soft, e))
                h = mix(h, EYE, 1.0 - smoothstep(0.36 - soft, 0.36 + soft, e))
                glint = math.hypot(x - ex + 0.12, y - 4.48)
                h = mix(h, (1.0, 1.0, 1.0), 0.9 * (1.0 - smoothstep(0.1 - soft, 0.1 + soft, glint)))
            # Beak: a yellow cere and a short dark hook, pointing down.
            bx, by = abs(x - 16.0), y - 5.35
            if 0.0 <= by <= 1.45:
                width = 0.42 * (1.0 - by / 1.45) + 0.05
                beak = 1.0 - smoothstep(width - soft, width + soft, bx)
                tip = smoothstep(0.45, 0.65, by)
                h = mix(h, mix(EYE_RING, NAVY, tip), beak)
            c = mix(c, h, head)

        # Light from the upper left, and a sheen along each wing's leading edge.
        light = 1.08 - 0.16 * smoothstep(0.0, 1.0, (x * 0.4 + y) / 30.0)
        c = (c[0] * light, c[1] * light, c[2] * light)
        side = 1.0 if x >= 16.0 else -1.0
        edge = segment_distance(x, y, 16 + side * 3.4, 8.3, 16 + side * 15.5, 1.75)
        sheen = 0.22 * math.exp(-(edge / 0.55) ** 2) * (1.0 - head)
        return mix(c, (1.0, 0.93, 0.82), sheen)


# ----------------------------------------------------------------------------------------------
# PNG writing.

def _filtered_rows(width, height, bpp, data, kind):
    """The image's rows, each behind its filter byte, all with one filter type (0 to 4)."""
    stride = width * bpp
    out = bytearray()
    previous = bytes(stride)
    for row in range(height):
        line = data[row * stride:(row + 1) * stride]
        out.append(kind)
        if kind == 0:
            out += line
        elif kind == 1:
            out += bytes((a - b) & 0xFF for a, b in zip(line, bytes(bpp) + line[:-bpp]))
        elif kind == 2:
            out += bytes((a - b) & 0xFF for a, b in zip(line, previous))
        elif kind == 3:
            left = bytes(bpp) + line[:-bpp]
            out += bytes((a - ((b + c) >> 1)) & 0xFF for a, b, c in zip(line, left, previous))
        else:
            left, corner = bytes(bpp) + line[:-bpp], bytes(bpp) + previous[:-bpp]
            out += bytes((a - _paeth(b, c, d)) & 0xFF for a, b, c, d in zip(line, left, previous, corner))
        previous = line
    return bytes(out)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _smallest_deflate(width, height, bpp, data):
    """The smallest zlib stream over the five filter types and zlib's strategies, at level 9."""
    best = None
    for kind in range(5):
        raw = _filtered_rows(width, height, bpp, data, kind)
        for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_RLE):
            packer = zlib.compressobj(9, zlib.DEFLATED, 15, 9, strategy)
            packed = packer.compress(raw) + packer.flush()
            if best is None or len(packed) < len(best):
                best = packed
    return best


def _chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def png_bytes(width, height, channels, pixels):
    """An 8-bit, non-interlaced PNG (colour type 2 for RGB, 6 for RGBA)."""
    colour_type = {3: 2, 4: 6}[channels]
    header = struct.pack('>IIBBBBB', width, height, 8, colour_type, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + _chunk(b'IHDR', header)
            + _chunk(b'IDAT', _smallest_deflate(width, height, channels, pixels)) + _chunk(b'IEND', b''))


def palette_png_bytes(width, height, palette, indices):
    """An 8-bit palette PNG (colour type 3): one byte per pixel into a list of RGB colours."""
    header = struct.pack('>IIBBBBB', width, height, 8, 3, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + _chunk(b'IHDR', header)
            + _chunk(b'PLTE', bytes(v for colour in palette for v in colour))
            + _chunk(b'IDAT', _smallest_deflate(width, height, 1, indices)) + _chunk(b'IEND', b''))


def median_cut(histogram, count):
    """A palette of at most count colours for a {rgb bytes: pixels} histogram: the box of colours
    that spans the most (weighted by its pixels) is split at its median until there are enough."""
    boxes = [sorted(histogram.items())]
    while len(boxes) < count:
        chosen, axis, score = -1, 0, -1.0
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            spans = [max(c[k] for c, _ in box) - min(c[k] for c, _ in box) for k in range(3)]
            weight = sum(w for _, w in box)
            if max(spans) * math.sqrt(weight) > score:
                chosen, axis, score = i, spans.index(max(spans)), max(spans) * math.sqrt(weight)
        if chosen < 0:
            break
        box = sorted(boxes.pop(chosen), key=lambda cw: cw[0][axis])
        half, acc, cut = sum(w for _, w in box) / 2, 0, 1
        for cut, (_, w) in enumerate(box, start=1):
            acc += w
            if acc >= half:
                break
        cut = max(1, min(cut, len(box) - 1))
        boxes += [box[:cut], box[cut:]]
    palette = []
    for box in boxes:
        weight = sum(w for _, w in box)
        palette.append(tuple(round(sum(c[k] * w for c, w in box) / weight) for k in range(3)))
    return palette


def quantise(width, height, pixels):
    """RGB pixels as (palette, one index per pixel), each colour mapped to its nearest entry
    (distance weighted for the eye: green counts most, blue least)."""
    histogram = {}
    for i in range(0, len(pixels), 3):
        key = bytes(pixels[i:i + 3])
        histogram[key] = histogram.get(key, 0) + 1
    palette = median_cut(histogram, PALETTE)
    index = {}
    for key in histogram:
        r, g, b = key
        index[key] = min(range(len(palette)), key=lambda i: 3 * (palette[i][0] - r) ** 2
                         + 4 * (palette[i][1] - g) ** 2 + 2 * (palette[i][2] - b) ** 2)
    return palette, bytes(index[bytes(pixels[i:i + 3])] for i in range(0, width * height * 3, 3))


def to_byte(v):
    return max(0, min(255, int(v * 255.0 + 0.5)))


# ----------------------------------------------------------------------------------------------
# The two assets.

class Layout:
    """Where the logo's picture lies in the view box: it covers the outline's bounding box at
    full width, centred vertically, so the picture's top and bottom overflow the box."""

    def __init__(self, box):
        self.x0, self.y0, x1, y1 = box
        self.w, self.h = x1 - self.x0, y1 - self.y0
        assert self.w >= self.h, 'the picture must overflow at top and bottom, not at the sides'
        self.top = self.y0 - (self.w - self.h) / 2    # view-box y of the picture's top edge
        self.unit = self.w / PICTURE                   # view-box units per picture pixel

    def pattern_transform(self):
        """The picture's transform inside the pattern, in bounding-box units."""
        sx = 1.0 / PICTURE
        sy = (self.w / self.h) / PICTURE
        ty = (1.0 - self.w / self.h) / 2
        return f'matrix({sx:.9g} 0 0 {sy:.9g} 0 {ty:.9g})'


def near_outline(layout, cell=4):
    """Which picture pixels lie within EDGE_MARGIN of the outline (inside it or just outside),
    decided per cell of cell x cell pixels: the outline's coverage, widened by the margin."""
    cells = PICTURE // cell
    polygon = [((x - layout.x0) / layout.unit / cell, (y - layout.top) / layout.unit / cell)
               for x, y in flatten(outline_segments())]
    covered = [c > 0.0 for c in coverage(polygon, cells, cells, subrows=4)]
    reach = -(-EDGE_MARGIN // cell)

    def widen(values, count, length, stride, step):
        out = values[:]
        for line in range(count):
            start = line * stride
            for i in range(length):
                if values[start + i * step]:
                    for j in range(max(i - reach, 0), min(i + reach + 1, length)):
                        out[start + j * step] = True
        return out

    covered = widen(covered, cells, cells, cells, 1)
    covered = widen(covered, cells, cells, 1, cells)
    return lambda px, py: covered[(py // cell) * cells + px // cell]


def paint_picture(painter, layout):
    """The logo's PICTURE x PICTURE RGB picture: the painting near the outline, OUTSIDE beyond."""
    unit = layout.unit
    near = near_outline(layout)
    pixels = bytearray(bytes(OUTSIDE) * (PICTURE * PICTURE))
    i = 0
    for py in range(PICTURE):
        y = layout.top + (py + 0.5) * unit
        for px in range(PICTURE):
            if near(px, py):
                x = layout.x0 + (px + 0.5) * unit
                pixels[i:i + 3] = bytes(to_byte(v) for v in painter.colour(x, y, unit))
            i += 3
    return pixels


def make_logo(painter):
    segments = outline_segments()
    layout = Layout(bounding_box(flatten(segments)))
    picture = paint_picture(painter, layout)
    palette, indices = quantise(PICTURE, PICTURE, picture)
    png = palette_png_bytes(PICTURE, PICTURE, palette, indices)
    data = base64.b64encode(png).decode('ascii')
    svg = (
        f'<svg width="{VIEW_W}" height="{VIEW_H}" viewBox="0 0 {VIEW_W} {VIEW_H}" fill="none" '
        'xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">\n'
        f'<path d="{svg_path_data(segments)}" fill="url(#kestrel-pattern)"/>\n'
        '<defs>\n'
        '<pattern id="kestrel-pattern" patternContentUnits="objectBoundingBox" width="1" height="1">\n'
        f'<image width="{PICTURE}" height="{PICTURE}" transform="{layout.pattern_transform()}" '
        f'xlink:href="data:image/png;base64,{data}"/>\n'
        '</pattern>\n'
        '</defs>\n'
        '</svg>\n'
    )
    return svg.encode('ascii'), picture, layout


def draw_icon(picture, layout, size):
    """The mark on a dark rounded square, size x size RGBA; the 256 one's measures, scaled."""
    k = size / ICON
    # The rounded square, inset a little so the icon keeps a transparent margin.
    inset, radius, rim = 8.0 * k, 50.0 * k, max(2.0 * k, 1.0)
    square = rounded_square(inset, inset, size - inset, size - inset, radius)
    plate = coverage(square, size, size)
    rim_inner = coverage(rounded_square(inset + rim, inset + rim, size - inset - rim, size - inset - rim,
                                        radius - rim), size, size)

    # The bird, 194 pixels from wing tip to wing tip at 256, centred on the plate.
    scale = 194.0 * k / layout.w
    cx, cy = size / 2, size / 2 + 3 * k
    mid_x, mid_y = layout.x0 + layout.w / 2, layout.y0 + layout.h / 2
    bird_outline = [((x - mid_x) * scale + cx, (y - mid_y) * scale + cy) for x, y in flatten(outline_segments())]
    bird = coverage(bird_outline, size, size)
    drop = max(round(4 * k), 1)
    shadow = box_blur([0.0] * (size * drop) + bird[:-size * drop], size, size, max(round(3 * k), 1))

    # Colours of the bird: the logo's picture averaged over each icon pixel's footprint.
    foot = 1.0 / (scale * layout.unit)     # picture pixels per icon pixel
    half = foot / 2

    def picture_colour(ix, iy):
        x = (ix + 0.5 - cx) / scale + mid_x
        y = (iy + 0.5 - cy) / scale + mid_y
        px, py = (x - layout.x0) / layout.unit, (y - layout.top) / layout.unit
        x0, x1 = max(int(px - half), 0), min(int(px + half) + 1, PICTURE)
        y0, y1 = max(int(py - half), 0), min(int(py + half) + 1, PICTURE)
        acc = [0, 0, 0]
        for yy in range(y0, y1):
            base = (yy * PICTURE + x0) * 3
            for j in range(base, base + (x1 - x0) * 3, 3):
                acc[0] += picture[j]
                acc[1] += picture[j + 1]
                acc[2] += picture[j + 2]
        n = max((x1 - x0) * (y1 - y0), 1) * 255.0
        return (acc[0] / n, acc[1] / n, acc[2] / n)

    top, bottom = hexcolour('243352'), hexcolour('0D1220')
    glow = hexcolour('F0803A')
    pixels = bytearray(size * size * 4)
    for iy in range(size):
        for ix in range(size):
            j = iy * size + ix
            a = plate[j]
            if a <= 0.0:
                continue
            t = iy / (size - 1)
            c = mix(top, bottom, smoothstep(0.0, 1.0, t))
            # A warm glow behind the bird, and a faint light rim along the plate's edge.
            g = math.hypot((ix - cx) / (120.0 * k), (iy - cy + 10 * k) / (100.0 * k))
            c = mix(c, glow, 0.22 * math.exp(-g * g * 2.2))
            c = mix(c, (1.0, 1.0, 1.0), 0.10 * max(a - rim_inner[j], 0.0) * (1.0 - 0.7 * t))
            c = mix(c, (0.0, 0.0, 0.0), 0.5 * shadow[j])
            if bird[j] > 0.0:
                c = mix(c, picture_colour(ix, iy), bird[j])
            pixels[j * 4:j * 4 + 4] = bytes((to_byte(c[0]), to_byte(c[1]), to_byte(c[2]), to_byte(a)))
    return png_bytes(size, size, 4, pixels)


def icon_file(images):
    """An ICO file of PNG images, given as (size, png) pairs; a size of 256 is written as 0."""
    header = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b'', b''
    for size, png in images:
        side = size % 256
        entries += struct.pack('<BBBBHHII', side, side, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def rounded_square(x0, y0, x1, y1, r, steps=24):
    points = []
    corners = ((x1 - r, y0 + r, -90), (x1 - r, y1 - r, 0), (x0 + r, y1 - r, 90), (x0 + r, y0 + r, 180))
    for cx, cy, start in corners:
        for i in range(steps + 1):
            a = math.radians(start + 90.0 * i / steps)
            points.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return points


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--out', default=os.path.dirname(os.path.abspath(__file__)))
    args = parser.parse_args()

    painter = Painter(random.Random(SEED))
    svg, picture, layout = make_logo(painter)
    if len(svg) > LOGO_MAX_BYTES:
        raise SystemExit(f'logo.svg came out at {len(svg)} bytes, over {LOGO_MAX_BYTES}')
    images = {size: draw_icon(picture, layout, size) for size in RESOURCE_SIZES}
    outputs = {'logo.svg': svg, 'icon.ico': icon_file([(ICON, images[ICON])]),
               'program.ico': icon_file(sorted(images.items()))}
    os.makedirs(args.out, exist_ok=True)
    for name, data in outputs.items():
        with open(os.path.join(args.out, name), 'wb') as f:
            f.write(data)
    print(', '.join(f'{name} {len(data)} bytes' for name, data in outputs.items()))


if __name__ == '__main__':
    main()
