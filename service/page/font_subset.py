#!/usr/bin/env python3
# font_subset.py FONT INDEX OUTPUT TEXT_FILE...
# The page's own font: the glyphs of every character the page's files hold
# (and printable ASCII, for what users type and name), cut from the system's
# CJK face into a small WOFF2. The page's text then pages in this file only,
# not the whole face; characters outside it (a user's program name) fall
# back to the system font.
import sys

from fontTools import subset
from fontTools.ttLib import TTFont


def main():
    font_file, index, output, *texts = sys.argv[1:]
    wanted = {chr(c) for c in range(0x20, 0x7F)}
    for name in texts:
        with open(name, encoding='utf-8') as text:
            wanted.update(ch for ch in text.read() if ord(ch) >= 0x20)
    options = subset.Options()
    options.flavor = 'woff2'
    options.layout_features = ['*']
    options.name_IDs = ['*']
    options.notdef_outline = True
    options.hinting = False
    font = TTFont(font_file, fontNumber=int(index), lazy=True)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=''.join(sorted(wanted)))
    subsetter.subset(font)
    font.flavor = 'woff2'
    font.save(output)


if __name__ == '__main__':
    main()
