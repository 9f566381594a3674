"""The records the shipped payload tree must produce: one row per node,
parents before children, as (path, is_dir, size, mode, mtime, encoded).

`size` is a file's exact byte count or a directory's recorded size; `mode`
is the record's mode word (bit 31 marks a directory); `mtime` is in Unix
seconds; `encoded` is the length of the real product's Compressed text,
which our own content is tuned to come within 15% of.
"""

ROOT = "/res"

ROWS = [
    ("/res", True, 192, 0x800001FF, 1542269427, 1),
    ("/res/brenmoor.larkspur-profile", False, 1673, 0x1FF, 1478770587, 613),
    ("/res/App.app", True, 96, 0x800001ED, 1538404306, 1),
    ("/res/App.app/Contents", True, 192, 0x800001ED, 1538404312, 1),
    ("/res/App.app/Contents/_CodeSignature", True, 192, 0x800001ED, 1538404312, 1),
    ("/res/App.app/Contents/_CodeSignature/CodeResources", False, 4375, 0x1A4, 1538404312, 1302),
    ("/res/App.app/Contents/_CodeSignature/CodeDirectory", False, 168, 0x1A4, 1538404312, 249),
    ("/res/App.app/Contents/_CodeSignature/CodeSignature", False, 9526, 0x1A4, 1538404312, 6364),
    ("/res/App.app/Contents/_CodeSignature/CodeRequirements", False, 168, 0x1A4, 1538404312, 204),
    ("/res/App.app/Contents/MacOS", True, 160, 0x800001ED, 1538404312, 1),
    ("/res/App.app/Contents/MacOS/installbuilder.sh", False, 542, 0x1ED, 1538404306, 394),
    ("/res/App.app/Contents/MacOS/osx-intel", False, 1222880, 0x1ED, 1538404310, 784819),
    ("/res/App.app/Contents/MacOS/Larkspur - Client", False, 62192, 0x1ED, 1538404312, 18202),
    ("/res/App.app/Contents/Resources", True, 160, 0x800001ED, 1538404308, 1),
    ("/res/App.app/Contents/Resources/installbuilder", False, 3072802, 0x1ED, 1538404308, 4119572),
    ("/res/App.app/Contents/Resources/installbuilder.icns", False, 769627, 0x1A4, 1477409248, 1000947),
    ("/res/App.app/Contents/Resources/osx-intel.dat", False, 3200010, 0x1A4, 1538404308, 4296954),
    ("/res/App.app/Contents/Info.plist", False, 1694, 0x1A4, 1538404306, 726),
    ("/res/Printers.zip", False, 9722581, 0x1A4, 1542269394, 12034034),
]

# Allowed relative distance of an encoded length from the table's.
TOLERANCE = 0.15


def rel(path):
    """The path relative to the root directory ("." for the root)."""
    return "." if path == ROOT else path[len(ROOT) + 1:]


def by_rel():
    return {rel(r[0]): r for r in ROWS}
