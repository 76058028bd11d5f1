#!/usr/bin/python3
"""Compares a window's snapshot with its reference region by region.

  compare_shots.py REFERENCE SHOT [REGIONS.json]

The regions are the page's own boxes (REGIONS.json: a list of {"name", "x", "y", "w",
"h"} in the shot's pixels: the title bar, the cards, every control and every text) and
a grid of TILE-pixel tiles over the whole window, so that nothing the user sees falls
outside one. A pixel differs when one of its channels is off by more than a tenth of
the range. In each region what is drawn is the reference's pixels that differ from the
region's commonest colour (its background); a region fails when more of its pixels
differ than a tenth of what is drawn there (at least a few pixels): the edges of a
glyph may shift, a control or a text that is gone, added or moved may not. Prints one
line per failing region and exits 1 when any fails.
"""
import json
import subprocess
import sys

import numpy as np

TILE = 32
CHANNEL_STEP = 255 // 10
DRAWN_SHARE = 0.1
MIN_PIXELS = 4


def read_rgb(path):
    """The image as an array of height x width x 3 (through ImageMagick)."""
    ppm = subprocess.run(["convert", path, "-alpha", "off", "-depth", "8", "ppm:-"],
                         check=True, capture_output=True).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    width, height = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(ppm, dtype=np.uint8, count=width * height * 3, offset=at + 1)
    return pixels.reshape(height, width, 3)


def tiles(width, height):
    for y in range(0, height, TILE):
        for x in range(0, width, TILE):
            yield {"name": f"tile at {x},{y}", "x": x, "y": y, "w": TILE, "h": TILE}


def problems(reference, shot, regions):
    if reference.shape != shot.shape:
        return [f"the shot is {shot.shape[1]}x{shot.shape[0]}, the reference "
                f"{reference.shape[1]}x{reference.shape[0]}"]
    height, width = reference.shape[:2]
    differs = (np.abs(reference.astype(np.int16) - shot.astype(np.int16)) > CHANNEL_STEP).any(axis=2)
    packed = (reference[..., 0].astype(np.uint32) << 16) | (reference[..., 1].astype(np.uint32) << 8) \
        | reference[..., 2]
    out = []
    for r in list(regions) + list(tiles(width, height)):
        x0, y0 = max(0, int(r["x"])), max(0, int(r["y"]))
        x1, y1 = min(width, int(r["x"] + r["w"])), min(height, int(r["y"] + r["h"]))
        if x1 <= x0 or y1 <= y0:
            continue
        ref = reference[y0:y1, x0:x1]
        colours, counts = np.unique(packed[y0:y1, x0:x1], return_counts=True)
        background = colours[np.argmax(counts)]
        back = np.array([(background >> 16) & 255, (background >> 8) & 255, background & 255])
        drawn = int((np.abs(ref.astype(np.int16) - back) > CHANNEL_STEP).any(axis=2).sum())
        differing = int(differs[y0:y1, x0:x1].sum())
        allowed = max(MIN_PIXELS, int(DRAWN_SHARE * drawn))
        if differing > allowed:
            out.append(f"{r['name']} ({x1 - x0}x{y1 - y0} at {x0},{y0}): {differing} pixels "
                       f"differ, {allowed} allowed ({drawn} drawn)")
    return out


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    regions = []
    if len(argv) == 3:
        with open(argv[2]) as f:
            regions = json.load(f)
    found = problems(read_rgb(argv[0]), read_rgb(argv[1]), regions)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
