#!/usr/bin/python3
"""Makes the two small symbol faces of ui/src/styles/fonts from Debian's font packages: the symbols the
interface writes that none of its text faces has (the download controls, the disclosure arrows, check
marks and arrows), each subset to exactly those characters, as WOFF2.

    apt-get install fonts-noto-core fonts-dejavu-core python3-fonttools python3-brotli
    ui/scripts/symbol-fonts.py

Noto Sans Symbols 2 (SIL Open Font License 1.1) gives the controls and geometric shapes, DejaVu Sans
(Bitstream Vera licence, changes in the public domain) the arrows and the block; its plus sign also stands
for the fullwidth plus. The style sheet names the characters of each face in its unicode-range; keep the
two lists in step.
"""
import os

from fontTools import subset
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "styles", "fonts")

FACES = [
    ("/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf", "symbols-controls.woff2",
     "⏸▶✕▸▾◆◇✓", {}),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "symbols-arrows.woff2", "→↵↻▋+", {"＋": "+"}),
]


def make(source, name, chars, aliases):
    font = TTFont(source)
    cmap = font.getBestCmap()
    for alias, of in aliases.items():
        glyph = cmap[ord(of)]
        for table in font["cmap"].tables:
            if table.isUnicode():
                table.cmap[ord(alias)] = glyph
    options = subset.Options()
    options.flavor = "woff2"
    options.name_IDs = ["*"]  # keep the copyright and licence records
    options.name_languages = ["*"]
    options.hinting = False
    options.layout_features = []
    sub = subset.Subsetter(options)
    sub.populate(unicodes=[ord(c) for c in chars + "".join(aliases)])
    sub.subset(font)
    out = os.path.join(OUT, name)
    font.flavor = "woff2"
    font.save(out)
    print(f"{out}: {os.path.getsize(out)} bytes")


for face in FACES:
    make(*face)
