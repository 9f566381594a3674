#!/usr/bin/env python3
"""Makes the shipped payload tree res/ and its mode manifest res.manifest.

The tree is the Larkspur - Client installer bundle App.app, the client's
profile and a printer-driver archive. Every file has the exact size listed in
table.py, and its content is tuned so that its encoded length (gzip at the
generator's level, base64, 80-character lines) comes close to the listed
figure: the archive, the installer data and the icon barely shrink, the
runtime executable shrinks about half, the client executable about four
times.

All content is our own, drawn from a fixed seed: running the script twice
gives byte-identical trees (given the same zlib, which packs the icon's PNG
images and a few archive members).

Usage: make_payload.py [--out DIR]   (default: the repository's res/)
"""
import argparse
import base64
import hashlib
import io
import os
import random
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoding  # noqa: E402
import table  # noqa: E402

SEED = 20181101
REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

IDENT = "com.brenmoor.larkspur.client.installbuilder"
TEAM = "X7BRN4MR2Q"
VERSION = "4.2.1"
BUILD = "4.2.1.2018"


def row(rel):
    return table.by_rel()[rel]


def target_size(rel):
    return row(rel)[2]


def target_encoded(rel):
    return row(rel)[5]


# --------------------------------------------------------------------------
# Exact sizes for text files: a base text plus a subset of optional pieces
# whose lengths add up to exactly what is missing.


def fit(base_len, optional, target):
    """Indices of `optional` (strings) whose total length is target-base_len.

    Prefers subsets that use earlier pieces. Raises if none exists.
    """
    need = target - base_len
    if need < 0:
        raise ValueError(f"base text already {base_len} bytes, target {target}")
    # reach[s] = list of indices reaching sum s (first found, earliest items first)
    reach = {0: []}
    for i, piece in enumerate(optional):
        n = len(piece.encode())
        for s, picked in sorted(reach.items(), reverse=True):
            t = s + n
            if t <= need and t not in reach:
                reach[t] = picked + [i]
    if need not in reach:
        raise ValueError(f"no set of optional pieces adds up to {need} bytes")
    return set(reach[need])


# --------------------------------------------------------------------------
# Tuning: a builder maps a knob (a size in bytes or a count) to content; the
# knob is searched so the encoded length lands on the table's figure.


def tune(build, lo, hi, target, steps=18):
    """Bisects knob in [lo, hi] (content grows more compressible as it grows
    or shrinks: either direction works) until the encoded length is closest
    to `target`. Returns the content.

    Aims a little below `target`, so that each file, and so the whole
    payload, ends up no larger encoded than the product's figures."""
    target = int(target * 0.997)

    def measure(k):
        data = build(k)
        return data, encoding.encoded_length(data)

    d_lo, e_lo = measure(lo)
    d_hi, e_hi = measure(hi)
    best = min(((abs(e_lo - target), d_lo), (abs(e_hi - target), d_hi)), key=lambda x: x[0])
    increasing = e_hi > e_lo
    for _ in range(steps):
        if hi - lo <= 1:
            break
        mid = (lo + hi) // 2
        d, e = measure(mid)
        if abs(e - target) < best[0]:
            best = (abs(e - target), d)
        if (e < target) == increasing:
            lo = mid
        else:
            hi = mid
        if abs(e - target) <= target * 0.001:
            break
    return best[1]


# --------------------------------------------------------------------------
# Building blocks for binaries.

WORDS = """install installer component package bundle client server print
printer queue driver profile setting option window dialog button label
progress license readme update uninstall folder file path volume user admin
privilege authorize helper launch daemon agent service network port address
protocol session token cache temp log error warning message status welcome
finish cancel back next language english french german spanish japanese
check version system kernel processor intel memory disk space copy move
remove create delete write read open close parse encode decode archive
extract verify checksum signature resource image icon text font color""".split()

TCL_PROCS = """::installer::run ::installer::page::show ::installer::page::next
::installer::actionList::run ::installer::component::install
::installer::file::copy ::installer::file::unpack ::installer::ui::progress
::installer::ui::message ::installer::ui::question ::installer::vars::get
::installer::vars::set ::installer::platform::osx::authorize
::installer::platform::osx::version ::installer::log::write
::installer::uninstaller::create ::installer::license::show
::tk::MessageBox ::tk::dialog::file:: ::msgcat::mc ::tcl::clock::format
::zlib::inflate ::vfs::mk4::Mount ::vfs::filesystem""".split()

MESSAGES = [
    "Installing %s", "Unpacking files", "Creating uninstaller", "Setup has finished installing %s on your computer.",
    "Please wait while Setup installs %s on your computer.", "Error copying file %s to %s",
    "There is not enough free space on the destination volume.", "Administrator privileges are required.",
    "The installation was cancelled by the user.", "Could not connect to the print server at %s:%d",
    "Select the folder where you would like %s to be installed.", "Do you want to continue?",
    "Warning: file %s already exists. Overwrite?", "Ready to install the program on your computer.",
    "Problem running post-install step. Installation may not complete correctly.",
    "Log file: %s", "Reading profile %s", "Installing printer drivers from %s",
]


def word_string(rng):
    k = rng.choice((1, 2, 2, 3))
    return "_".join(rng.choice(WORDS) for _ in range(k))


def strings_blob(rng, n):
    """NUL-separated strings like an executable's C string section."""
    out = bytearray()
    while len(out) < n:
        r = rng.random()
        if r < 0.35:
            s = rng.choice(MESSAGES)
        elif r < 0.6:
            s = rng.choice(TCL_PROCS) + (" " + word_string(rng) if rng.random() < 0.5 else "")
        elif r < 0.8:
            s = "/" + "/".join(rng.choice(WORDS) for _ in range(rng.randint(2, 4)))
        else:
            s = "%s_%s" % (rng.choice(WORDS), word_string(rng))
        out += s.encode() + b"\0"
    return bytes(out[:n])


def symbol_names(rng, count):
    return ["_" + rng.choice(("IB", "Lk", "Tcl", "Tk", "Inst", "")) + "".join(
        w.capitalize() for w in (rng.choice(WORDS) for _ in range(rng.randint(1, 3))))
        for _ in range(count)]


# x86 (32-bit) instruction templates: opcode bytes and operand kinds.
X86 = [
    (b"\x55", ""), (b"\x89\xe5", ""), (b"\x83\xec", "i8"), (b"\x8b\x45", "d8"), (b"\x8b\x55", "d8"),
    (b"\x89\x45", "d8"), (b"\x8b\x4d", "d8"), (b"\xe8", "r32"), (b"\xc7\x44\x24", "d8i32"),
    (b"\x85\xc0", ""), (b"\x74", "r8"), (b"\x75", "r8"), (b"\xeb", "r8"), (b"\x89\x04\x24", ""),
    (b"\x8d\x83", "i32"), (b"\x8b\x83", "i32"), (b"\x83\xc4", "i8"), (b"\x31\xc0", ""),
    (b"\x0f\xb6\x45", "d8"), (b"\x53", ""), (b"\x56", ""), (b"\x57", ""), (b"\x89\x44\x24", "d8"),
    (b"\x8b\x44\x24", "d8"), (b"\x0f\x84", "r32"), (b"\x0f\x85", "r32"), (b"\x3b\x45", "d8"),
    (b"\x83\x7d", "d8i8"), (b"\xb8", "i32"), (b"\x89\xc3", ""), (b"\x89\xf0", ""), (b"\x01\xd0", ""),
]
X86_PROLOGUE = b"\x55\x89\xe5\x57\x56\x53\x83\xec"
X86_EPILOGUE = b"\x83\xc4\x2c\x5b\x5e\x5f\x5d\xc3"

# 32-bit PowerPC instruction words.
PPC = [0x7C0802A6, 0xBF61FFEC, 0x90010008, 0x9421FFB0, 0x7C7E1B78, 0x38600000, 0x80610058,
       0x7C0803A6, 0xBB61FFEC, 0x4E800020, 0x38210050, 0x2F830000, 0x419E0010, 0x409E0008,
       0x7C601B78, 0x90610038, 0x80630000, 0x3C400000, 0x60000000, 0x7FA3EB78]


def x86_code(rng, n, randomness):
    """x86-like code. `randomness` (0..1) is the share of operands drawn
    from a wide range instead of a few common values."""
    disp = [0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C, 0x20, 0xE4, 0xE8, 0xEC, 0xF0, 0xF4]
    consts = [rng.getrandbits(32) for _ in range(64)]
    out = bytearray()
    while len(out) < n:
        out += X86_PROLOGUE + bytes([rng.choice((0x1C, 0x2C, 0x3C, 0x4C))])
        for _ in range(rng.randint(6, 40)):
            op, kind = rng.choice(X86)
            out += op
            wide = rng.random() < randomness
            if kind == "i8" or kind == "r8":
                out.append(rng.getrandbits(8) if wide else rng.choice((4, 8, 12, 16, 0x1C)))
            elif kind == "d8":
                out.append(rng.getrandbits(8) if wide else rng.choice(disp))
            elif kind in ("i32", "r32"):
                out += struct.pack("<I", rng.getrandbits(32) if wide else rng.choice(consts))
            elif kind == "d8i32":
                out.append(rng.choice(disp))
                out += struct.pack("<I", rng.getrandbits(32) if wide else rng.choice(consts))
            elif kind == "d8i8":
                out += bytes([rng.choice(disp), rng.getrandbits(8) if wide else 0])
        out += X86_EPILOGUE
        while len(out) % 16:
            out.append(0x90)
    return bytes(out[:n])


def ppc_code(rng, n, randomness):
    out = bytearray()
    while len(out) < n:
        w = rng.choice(PPC)
        if rng.random() < randomness:
            w = (w & 0xFFFF0000) | rng.getrandbits(16)
        out += struct.pack(">I", w)
    return bytes(out[:n])


def pad_to(b, align, fill=b"\0"):
    return b + fill * (-len(b) % align)


# --------------------------------------------------------------------------
# Mach-O images.

CPU_X86, CPU_PPC = 7, 18
MH_MAGIC = 0xFEEDFACE
LC_SEGMENT, LC_SYMTAB, LC_DYSYMTAB, LC_LOAD_DYLINKER, LC_LOAD_DYLIB, LC_UNIXTHREAD = 1, 2, 0xB, 0xE, 0xC, 5


def macho(cpu, segments, symbols, total, big_endian=False, page=4096):
    """A 32-bit Mach-O executable of exactly `total` bytes.

    segments: [(segname, [(sectname, bytes)])] laid out after the header
    page; __LINKEDIT (symbol and string tables, then zero fill) takes what
    is left. `symbols` are the names in the symbol table.
    """
    e = ">" if big_endian else "<"
    vmbase = 0x1000
    # Section data placement: the header occupies the first page.
    body = bytearray()
    seg_cmds = []
    file_off = page
    ncmds = 0
    # __PAGEZERO
    seg_cmds.append(struct.pack(e + "II16sIIIIiiII", LC_SEGMENT, 56, b"__PAGEZERO", 0, vmbase, 0, 0, 0, 0, 0, 0))
    vm = vmbase
    text_addr = None
    for segname, sects in segments:
        seg_off = file_off
        sect_cmds = b""
        for sectname, data in sects:
            addr = vm + (file_off - seg_off) + (page if segname == "__TEXT" else 0)
            if text_addr is None:
                text_addr = addr
            sect_cmds += struct.pack(e + "16s16sIIIIIIIII", sectname.encode(), segname.encode(), addr,
                                     len(data), file_off, 4, 0, 0,
                                     0x80000400 if sectname == "__text" else 0, 0, 0)
            body += data
            file_off += len(data)
        pad = -file_off % page
        body += b"\0" * pad
        file_off += pad
        size = file_off - seg_off + (page if segname == "__TEXT" else 0)
        prot = 5 if segname == "__TEXT" else 3
        seg_cmds.append(struct.pack(e + "II16sIIIIiiII", LC_SEGMENT, 56 + len(sects) * 68, segname.encode(), vm, size,
                                    0 if segname == "__TEXT" else seg_off, size, 7, prot, len(sects), 0) + sect_cmds)
        vm += size
    # __LINKEDIT: nlist entries and their string table, then the rest.
    link_off = file_off
    strtab = b"\0" + b"".join(s.encode() + b"\0" for s in symbols)
    strtab = pad_to(strtab, 4)
    nlist = bytearray()
    stroff = 1
    for i, s in enumerate(symbols):
        nlist += struct.pack(e + "IBBhI", stroff, 0x0F, 1, 0, (text_addr or vm) + 16 * i * 7)
        stroff += len(s) + 1
    linkedit = bytes(nlist) + strtab
    rest = total - link_off - len(linkedit)
    if rest < 0:
        raise ValueError(f"Mach-O content exceeds {total} bytes by {-rest}")
    linkedit += b"\0" * rest
    seg_cmds.append(struct.pack(e + "II16sIIIIiiII", LC_SEGMENT, 56, b"__LINKEDIT", vm, len(linkedit) + (-len(linkedit) % page),
                                link_off, len(linkedit), 7, 1, 0, 0))
    other = [
        struct.pack(e + "IIIIII", LC_SYMTAB, 24, link_off, len(symbols), link_off + len(nlist), len(strtab)),
        struct.pack(e + "II" + "I" * 18, LC_DYSYMTAB, 80, 0, len(symbols), len(symbols), 0, len(symbols), 0,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
        pad_to(struct.pack(e + "III", LC_LOAD_DYLINKER, 28, 12) + b"/usr/lib/dyld\0", 4),
        pad_to(struct.pack(e + "IIIIII", LC_LOAD_DYLIB, 52, 24, 2, 0x04B00000, 0x00010000) + b"/usr/lib/libSystem.B.dylib\0", 4),
        pad_to(struct.pack(e + "IIIIII", LC_LOAD_DYLIB, 0, 24, 2, 0x00010000, 0x00010000)
               + b"/System/Library/Frameworks/Carbon.framework/Versions/A/Carbon\0", 4),
    ]
    cmds = [c for c in seg_cmds] + other
    fixed = []
    for c in cmds:
        c = pad_to(c, 4)
        fixed.append(c[:4] + struct.pack(e + "I", len(c)) + c[8:])
    cmd_bytes = b"".join(fixed)
    header = struct.pack(e + "IiiIIII", MH_MAGIC, cpu, 3 if cpu == CPU_X86 else 0, 2, len(fixed), len(cmd_bytes), 0x85)
    head = header + cmd_bytes
    if len(head) > page:
        raise ValueError("load commands exceed the header page")
    out = head + b"\0" * (page - len(head)) + bytes(body) + linkedit
    assert len(out) == total, (len(out), total)
    return out


def make_osx_intel(rng):
    """The installer runtime: a 32-bit Intel executable that shrinks about
    half (code, strings, tables, and an embedded packed script library)."""
    total = target_size("App.app/Contents/MacOS/osx-intel")
    symbols = symbol_names(rng, 1500)
    code_seed = rng.getrandbits(64)
    packed = rng.randbytes(total)

    def build(code_len):
        r = random.Random(code_seed)
        code = x86_code(r, code_len, 0.35)
        cstr = strings_blob(r, 120_000)
        const = packed[:total - 4096 - len(code) - len(cstr) - 60_000]
        return macho(CPU_X86, [("__TEXT", [("__text", code), ("__cstring", cstr), ("__const", const)]),
                               ("__DATA", [("__data", b"")])], symbols, total)
    return tune(build, 200_000, 1_030_000, target_encoded("App.app/Contents/MacOS/osx-intel"))


def make_client(rng):
    """"Larkspur - Client": a universal (PowerPC and 32-bit Intel) helper that
    asks for the administrator's password and starts the runtime. Small,
    page-aligned, shrinks about four times."""
    total = target_size("App.app/Contents/MacOS/Larkspur - Client")
    slice_ppc = 28672
    off_i386 = 4096 + slice_ppc
    slice_i386 = total - off_i386
    symbols = symbol_names(rng, 90) + ["_AuthorizationCreate", "_AuthorizationExecuteWithPrivileges",
                                       "_AuthorizationFree", "_main", "_execv", "_waitpid"]
    seed = rng.getrandbits(64)

    def build(code_len):
        r = random.Random(seed)
        msgs = (b"Larkspur - Client needs administrator privileges to install.\0"
                b"system.privilege.admin\0/usr/bin/id\0%s: cannot start %s\0")
        ppc = macho(CPU_PPC, [("__TEXT", [("__text", ppc_code(r, code_len, 0.6)), ("__cstring", msgs + strings_blob(r, 2000))]),
                              ("__DATA", [("__data", strings_blob(r, 600))])], symbols, slice_ppc, big_endian=True)
        x86 = macho(CPU_X86, [("__TEXT", [("__text", x86_code(r, code_len, 0.6)), ("__cstring", msgs + strings_blob(r, 2000))]),
                              ("__DATA", [("__data", strings_blob(r, 600))])], symbols, slice_i386)
        fat = struct.pack(">II", 0xCAFEBABE, 2)
        fat += struct.pack(">iiIII", CPU_PPC, 0, 4096, slice_ppc, 12)
        fat += struct.pack(">iiIII", CPU_X86, 3, off_i386, slice_i386, 12)
        return fat + b"\0" * (4096 - len(fat)) + ppc + x86
    return tune(build, 1000, 12000, target_encoded("App.app/Contents/MacOS/Larkspur - Client"))


def make_data_file(rng, rel, magic, kind):
    """An installer data file: a header, an index of packed entries (text,
    compressible) and the packed entries (already compressed, so they barely
    shrink). The index length is the knob."""
    total = target_size(rel)
    bulk = rng.randbytes(total)
    seed = rng.getrandbits(64)

    def build(entries):
        r = random.Random(seed)
        index = bytearray()
        sizes = []
        for i in range(entries):
            name = "/%s/%s/%s.%s" % (kind, r.choice(WORDS), word_string(r), r.choice(("tcl", "msg", "png", "gif", "txt", "so")))
            sizes.append(r.randint(200, 9000))
            index += b"%s\t%d\t%d\t%08x\n" % (name.encode(), i, sizes[-1], r.getrandbits(32))
        header = magic + struct.pack("<IIII", 3, entries, len(index), total)
        data = header + bytes(index)
        return data + bulk[:total - len(data)]
    return tune(build, 1, 3000, target_encoded(rel))


# --------------------------------------------------------------------------
# Text files.


def make_profile():
    rel = "brenmoor.larkspur-profile"
    bar = "#" * 76
    # (line, optional): optional lines are kept or dropped to reach the
    # exact size.
    sections = [
        ("Larkspur - Client profile for Brenmoor Print Services", [
            ("#   Read by the client at start: key=value lines, \"#\" comments.", True)]),
        ("Print server", [
            ("server.address=print01.brenmoor.local", False), ("server.address.fallback=10.20.4.17", True),
            ("server.port=9191", False), ("server.port.ssl=9192", False), ("server.port.discovery=9193", True),
            ("server.protocol=7", False), ("server.ssl=true", True), ("server.timeout=15", True)]),
        ("Configuration", [
            ("config.show=false", False), ("config.lock=true", True), ("config.password=true", True)]),
        ("User interface", [
            ("ui.language=auto", False), ("ui.notifications=true", False), ("ui.jobs.confirm=true", False),
            ("ui.jobs.cost=true", True), ("ui.login.remember=true", False), ("ui.tray=true", True),
            ("ui.minimized=false", True), ("ui.balance=true", True), ("ui.sound=false", True)]),
        ("Branding", [
            ("branding.title=Brenmoor Print Services", False),
            ("branding.support=Help desk: ext. 4411, printhelp@brenmoor.local", False)]),
        ("Printer drivers", [
            ("drivers.install=true", False), ("drivers.archive=Printers.zip", False),
            ("drivers.model=Brenmoor LX-4200", False), ("drivers.queue=brenmoor-lx4200", True),
            ("drivers.default=true", True), ("drivers.remove.old=true", True)]),
    ]

    def render(keep):
        out = []
        k = 0
        for title, lines in sections:
            out += [bar, "#", "#   " + title, "#", bar]
            for line, opt in lines:
                if not opt or k in keep:
                    out.append(line)
                k += opt
            out.append("")
        return "\n".join(out)

    optional = [line + "\n" for _, lines in sections for line, opt in lines if opt]
    base = render(set())
    idx = fit(len(base), optional, target_size(rel))
    data = render(idx).encode()
    assert len(data) == target_size(rel), len(data)
    return data


def plist_value(value, indent):
    t = "\t" * indent
    if isinstance(value, bool):
        return "<true/>" if value else "<false/>"
    if isinstance(value, list):
        return "<array>\n" + "".join(f"{t}\t{plist_value(x, indent + 1)}\n" for x in value) + f"{t}</array>"
    if isinstance(value, dict):
        return "<dict>\n" + "".join(f"{t}\t<key>{k}</key>\n{t}\t{plist_value(v, indent + 1)}\n"
                                    for k, v in value.items()) + f"{t}</dict>"
    return f"<string>{value}</string>"


def plist_entry(key, value):
    return f"\t<key>{key}</key>\n\t{plist_value(value, 1)}\n"


def make_info_plist():
    rel = "App.app/Contents/Info.plist"
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
            '<plist version="1.0">\n<dict>\n')
    tail = "</dict>\n</plist>\n"
    keys = [
        ("CFBundleDevelopmentRegion", "English"),
        ("CFBundleExecutable", "installbuilder.sh"),
        ("CFBundleGetInfoString", f"Larkspur - Client {VERSION}"),
        ("CFBundleIconFile", "installbuilder.icns"),
        ("CFBundleIdentifier", IDENT),
        ("CFBundleInfoDictionaryVersion", "6.0"),
        ("CFBundleName", "Larkspur - Client"),
        ("CFBundlePackageType", "APPL"),
        ("CFBundleShortVersionString", VERSION),
        ("CFBundleSignature", "????"),
        ("CFBundleVersion", BUILD),
        ("LSMinimumSystemVersion", "10.4.0"),
        ("CFBundleDocumentTypes", [{"CFBundleTypeExtensions": ["larkspur-profile"], "CFBundleTypeName": "Larkspur Profile",
                                    "CFBundleTypeRole": "Viewer", "LSTypeIsPackage": False},
                                   {"CFBundleTypeExtensions": ["larkspur-settings"], "CFBundleTypeName": "Larkspur Settings",
                                    "CFBundleTypeRole": "Viewer", "LSTypeIsPackage": False}]),
    ]
    optional = [
        ("LSMinimumSystemVersionByArchitecture", {"i386": "10.4.0", "ppc": "10.3.0"}),
        ("CFBundleDisplayName", "Larkspur - Client"),
        ("CFBundleLongVersionString", f"{VERSION}, build 2018-10-01"),
        ("NSHumanReadableCopyright", "Copyright 2018 Brenmoor Systems"),
        ("LSArchitecturePriority", ["i386", "ppc"]),
        ("LSApplicationCategoryType", "public.app-category.utilities"),
        ("CSResourcesFileMapped", True),
        ("NSHighResolutionCapable", True),
        ("LSRequiresNativeExecution", True),
        ("NSPrincipalClass", "NSApplication"),
        ("LSMultipleInstancesProhibited", True),
        ("NSAppleScriptEnabled", False),
        ("LSHasLocalizedDisplayName", False),
        ("CFBundleAllowMixedLocalizations", True),
        ("LSUIElement", False),
        ("NSSupportsAutomaticGraphicsSwitching", True),
        ("LSBackgroundOnly", False),
        ("ATSApplicationFontsPath", "Fonts"),
        ("CFBundleHelpBookName", "Larkspur Help"),
    ]
    # Optional additions to the Finder's info string, for the last bytes.
    info_suffixes = [" (Intel)", ", build 2018", ", Brenmoor", " Setup", " for Mac OS X"]
    base = head + "".join(plist_entry(k, v) for k, v in keys) + tail
    entries = [plist_entry(k, v) for k, v in optional] + info_suffixes
    idx = fit(len(base.encode()), entries, target_size(rel))
    info = dict(keys)["CFBundleGetInfoString"] + "".join(
        x for i, x in enumerate(info_suffixes, len(optional)) if i in idx)
    chosen = sorted([(k, info if k == "CFBundleGetInfoString" else v) for k, v in keys]
                    + [optional[i] for i in idx if i < len(optional)], key=lambda kv: kv[0])
    text = head + "".join(plist_entry(k, v) for k, v in chosen) + tail
    data = text.encode()
    assert len(data) == target_size(rel), len(data)
    return data


def make_script():
    rel = "App.app/Contents/MacOS/installbuilder.sh"
    # Written for the bash that macOS runs as /bin/sh: "${v:0:1}" and "=="
    # are not POSIX (dash, Debian's /bin/sh, rejects the first).
    head = "#!/bin/sh\n"
    body = """
dir=`dirname "$0"`
kernel=`uname -r`
if [ "${kernel:0:1}" == "6" ]; then
  echo "Larkspur - Client requires Mac OS X 10.3 or later." >&2
  exit 1
fi
if [ "`uname -p`" != "i386" ]; then
  echo "Larkspur - Client requires an Intel processor." >&2
  exit 1
fi
if [ "`id -u`" == "0" ] || [ "$1" == "--help" ]; then
  exec "$dir/osx-intel" "$@"
fi
exec "$dir/Larkspur - Client" "$dir/osx-intel" "$@"
"""
    optional = [
        "# Larkspur - Client installer\n",
        "# Starts the installer runtime for this Mac.\n",
        "# Copyright (c) 2008-2018 Brenmoor Systems\n",
        "# Mac OS X 10.2 (Darwin 6) and PowerPC Macs are not supported.\n",
        "# As root (or for --help) run the runtime directly, else through\n",
        "# the client, which asks for an administrator's password.\n",
        "#\n", "\n",
    ]
    idx = fit(len(head) + len(body), optional, target_size(rel))
    comments = "".join(p for i, p in enumerate(optional) if i in idx and p != "\n")
    extra_blank = "\n" if 7 in idx else ""
    text = head + comments + extra_blank + body
    data = text.encode()
    assert len(data) == target_size(rel), len(data)
    return data


# --------------------------------------------------------------------------
# The icon.


def png(width, height, pixel_rows, text_chunks=()):
    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    raw = b"".join(b"\x00" + r for r in pixel_rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    out += chunk(b"pHYs", struct.pack(">IIB", 5669, 5669, 1))
    for kind, payload in text_chunks:
        out += chunk(kind, payload)
    out += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    return out


def icon_rows(rng, size, grain):
    """RGBA rows of our icon: a printer (body and sheet) on a round badge,
    with a photographic grain of `grain` (0..255) in every channel."""
    rows = []
    c = size / 2
    r2 = (size * 0.47) ** 2
    noise = rng.randbytes(size * size * 3)
    for y in range(size):
        row = bytearray(size * 4)
        fy = y / size
        for x in range(size):
            dx, dy = x - c + 0.5, y - c + 0.5
            if dx * dx + dy * dy > r2:
                continue
            k = 3 * (y * size + x)
            n0, n1, n2 = (noise[k] * grain >> 8, noise[k + 1] * grain >> 8, noise[k + 2] * grain >> 8)
            fx = x / size
            if 0.3 < fy < 0.72 and 0.18 < fx < 0.82:  # printer body
                v = 60 + int(60 * fy)
                px = (v + n0, v + n1, v + 10 + n2)
            elif 0.16 < fy <= 0.3 and 0.3 < fx < 0.7:  # sheet
                px = (250 - (n0 >> 2), 250 - (n1 >> 2), 245 - (n2 >> 2))
            else:  # badge
                px = (30 + (n0 >> 1), 100 + int(90 * fy) + (n1 >> 2), 150 + (n2 >> 2))
            row[4 * x:4 * x + 4] = bytes((min(255, px[0]), min(255, px[1]), min(255, px[2]), 255))
        rows.append(bytes(row))
    return rows


def rle_channel(data):
    """The legacy 'it32' style run-length packing of one channel."""
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 130 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            out += bytes([0x80 + run - 3, data[i]])
            i += run
        else:
            j = i
            while j < len(data) and j - i < 128 and not (j + 2 < len(data) and data[j] == data[j + 1] == data[j + 2]):
                j += 1
            out += bytes([j - i - 1]) + data[i:j]
            i = j
    return bytes(out)


def legacy_icon(rows, size):
    rgb = [bytearray(), bytearray(), bytearray()]
    mask = bytearray()
    for r in rows:
        for x in range(size):
            for ch in range(3):
                rgb[ch].append(r[4 * x + ch])
            mask.append(r[4 * x + 3])
    return b"".join(rle_channel(bytes(ch)) for ch in rgb), bytes(mask)


def xmp(pad):
    packet = ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>\n'
              '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              '<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/">'
              '<xmp:CreatorTool>Brenmoor Icon Composer 2.1</xmp:CreatorTool></rdf:Description></rdf:RDF></x:xmpmeta>\n')
    tail = '<?xpacket end="w"?>'
    return b"XML:com.adobe.xmp\0\0\0\0\0" + (packet + " " * pad + "\n" + tail).encode()


def make_icns(rng):
    rel = "App.app/Contents/Resources/installbuilder.icns"
    total = target_size(rel)
    seed = rng.getrandbits(64)
    small = {}
    r = random.Random(seed)
    for size, kind, mkind in ((16, b"is32", b"s8mk"), (32, b"il32", b"l8mk"), (48, b"ih32", b"h8mk"), (128, b"it32", b"t8mk")):
        rgb, mask = legacy_icon(icon_rows(r, size, 40), size)
        if kind == b"it32":
            rgb = b"\0\0\0\0" + rgb
        small[kind] = rgb
        small[mkind] = mask

    def entry(kind, payload):
        return kind + struct.pack(">I", 8 + len(payload)) + payload

    def assemble(grain, xmp_pad):
        r = random.Random(seed + 1)
        rows = {s: icon_rows(r, s, grain) for s in (128, 256, 512)}
        order = [b"is32", b"s8mk", b"il32", b"l8mk", b"ih32", b"h8mk", b"it32", b"t8mk"]
        entries = [entry(k, small[k]) for k in order]
        entries += [entry(k, png(s, s, rows[s])) for k, s in ((b"ic07", 128), (b"ic08", 256))]
        entries.append(entry(b"ic09", png(512, 512, rows[512], [(b"iTXt", xmp(xmp_pad))])))
        body = b"".join(entries)
        toc = b"".join(e[:8] for e in entries)
        body = entry(b"TOC ", toc) + body
        return b"icns" + struct.pack(">I", 8 + len(body)) + body

    # The photographic grain decides the PNG sizes: take the most that
    # fits, and fill the rest with the XMP packet's padding.
    lo, hi = 1, 255
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if len(assemble(mid, 0)) <= total:
            lo = mid
        else:
            hi = mid
    grain = lo
    pad = total - len(assemble(grain, 0))
    if pad < 0:
        raise ValueError(f"icon images exceed {total} bytes by {-pad}")
    data = assemble(grain, pad)
    assert len(data) == total, (len(data), total)
    return data


# --------------------------------------------------------------------------
# The printer-driver archive.

MODEL = "Brenmoor LX-4200"


def ppd_text(rng):
    lines = ['*PPD-Adobe: "4.3"', '*FormatVersion: "4.3"', '*FileVersion: "2.7.0"', '*LanguageVersion: English',
             '*LanguageEncoding: ISOLatin1', '*PCFileName: "BRLX4200.PPD"', '*Manufacturer: "Brenmoor"',
             f'*Product: "({MODEL})"', f'*ModelName: "{MODEL}"', f'*ShortNickName: "{MODEL}"',
             f'*NickName: "{MODEL} PS, 2.7.0"', '*PSVersion: "(3010.107) 0"', '*LanguageLevel: "3"',
             '*ColorDevice: True', '*DefaultColorSpace: CMYK', '*FileSystem: False', '*Throughput: "42"',
             '*cupsFilter: "application/vnd.cups-raster 100 rastertobrenmoor"',
             '*APPrinterIconPath: "/Library/Printers/Brenmoor/Icons/LX-4200.icns"', '']
    for group in ("PageSize", "PageRegion", "InputSlot", "MediaType", "Duplex", "Resolution", "BRColorMode", "BRToner"):
        lines += [f'*OpenUI *{group}/{group}: PickOne', f'*OrderDependency: {rng.randint(10, 90)} AnySetup *{group}',
                  f'*Default{group}: Auto']
        for _ in range(rng.randint(6, 24)):
            opt = word_string(rng).title().replace("_", "")
            lines.append(f'*{group} {opt}/{opt.replace("_", " ")}: "<</{group} {rng.randint(0, 999)}>>setpagedevice"')
        lines += [f'*CloseUI: *{group}', '']
    for i in range(rng.randint(300, 400)):
        lines.append(f'*Font {word_string(rng).title()}-{i}: Standard "(00{rng.randint(1, 9)}.00{rng.randint(0, 9)})" Standard ROM')
    return ("\n".join(lines) + "\n").encode("latin-1")


def pdf_manual(rng, text_pages, image_bytes):
    """A user guide: pages of uncompressed text drawing operators and
    JPEG photographs (already compressed)."""
    objs = []

    def add(body):
        objs.append(body)
        return len(objs)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    pages_id = len(objs) + 1
    add(b"")  # placeholder for the page tree
    kids = []
    images_left = image_bytes
    page_no = 0
    while page_no < text_pages or images_left > 0:
        page_no += 1
        ops = [b"BT /F1 10 Tf 12 TL 72 740 Td"]
        if page_no <= text_pages:
            ops.append(b"/F1 16 Tf (%d  %s) Tj T* /F1 10 Tf" % (page_no, rng.choice(MESSAGES).replace("%s", MODEL).replace("%d", "9191").encode()))
            for _ in range(44):
                words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(7, 13)))
                ops.append(b"(%s) ' " % words.capitalize().encode())
        ops.append(b"ET")
        xobj = b""
        if images_left > 0:
            n = min(images_left, rng.randint(60_000, 180_000))
            images_left -= n
            w, h = rng.choice(((640, 480), (800, 600), (1024, 768)))
            jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x01\x00H\x00H\x00\x00\xff\xdb" + rng.randbytes(max(0, n - 24)) + b"\xff\xd9"
            img = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                      b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % (w, h, len(jpeg)) + jpeg + b"\nendstream")
            ops.append(b"q 468 0 0 351 72 300 cm /Im%d Do Q" % img)
            xobj = b" /XObject << /Im%d %d 0 R >>" % (img, img)
        content = b"\n".join(ops)
        cid = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                        b"/Resources << /Font << /F1 %d 0 R >>%s >> >>" % (pages_id, cid, font, xobj)))
    objs[pages_id - 1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    info = add(b"<< /Title (%s User Guide) /Author (Brenmoor Systems) /Producer (Brenmoor DocTools 3.0) >>" % MODEL.encode())
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, catalog, info, xref)
    return bytes(out)


def xar_pkg(payload, files):
    """An installer package in the xar format: header, zlib-compressed XML
    table of contents, then the heap (TOC checksum, Bom, PackageInfo,
    Scripts, Payload). The payload is a compressed archive (opaque here)."""
    heap_files = [("Bom", files["Bom"]), ("PackageInfo", files["PackageInfo"]),
                  ("Scripts", files["Scripts"]), ("Payload", payload)]
    offset = 20
    entries = []
    for i, (name, data) in enumerate(heap_files, 2):
        digest = hashlib.sha1(data).hexdigest()
        entries.append(f'<file id="{i}"><name>{name}</name><type>file</type><data><length>{len(data)}</length>'
                       f'<offset>{offset}</offset><size>{len(data)}</size>'
                       f'<encoding style="application/octet-stream"/><extracted-checksum style="sha1">{digest}</extracted-checksum>'
                       f'<archived-checksum style="sha1">{digest}</archived-checksum></data></file>')
        offset += len(data)
    toc = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc><checksum style="sha1"><offset>0</offset><size>20</size></checksum>'
           '<creation-time>2018-11-15T07:49:54</creation-time><file id="1"><name>LX4200Driver.pkg</name><type>directory</type>'
           + "".join(entries) + "</file></toc></xar>").encode()
    ztoc = zlib.compress(toc, 9)
    header = struct.pack(">4sHHQQI", b"xar!", 28, 1, len(ztoc), len(toc), 1)
    return header + ztoc + hashlib.sha1(ztoc).digest() + b"".join(d for _, d in heap_files)


def bom_file(rng, entries):
    """A bill of materials: block table and path tree; mostly small
    integers, zeros and file names."""
    out = bytearray(b"BOMStore" + struct.pack(">IIIII", 1, entries * 2 + 8, 0x200, 0, 0))
    out += b"\0" * (0x200 - len(out))
    for i in range(entries):
        name = f"./Library/Printers/Brenmoor/{rng.choice(WORDS)}/{word_string(rng)}.{rng.choice(('ppd', 'png', 'strings', 'plist', 'nib'))}"
        out += struct.pack(">IIHHIIII", i + 1, 0x100000 + i, 0o100644, 0, 0, 80, rng.randint(100, 90000), rng.getrandbits(32))
        out += name.encode() + b"\0"
        out += b"\0" * (-len(out) % 16)
    return bytes(out)


def make_printers_zip(rng):
    rel = "Printers.zip"
    total = target_size(rel)
    seed = rng.getrandbits(64)
    when = (2018, 11, 15, 8, 49, 54)

    cache = {}

    def members(pdf_pages):
        """The archive's members but the package, and the package's
        parts; the payload is cut to length later."""
        if pdf_pages in cache:
            return cache[pdf_pages]
        r = random.Random(seed)
        folder = MODEL + "/"
        ppd = ppd_text(r)
        filter_bin = macho(CPU_X86, [("__TEXT", [("__text", x86_code(r, 90_000, 0.4)), ("__cstring", strings_blob(r, 12_000))])],
                           symbol_names(r, 300), 131_072)
        readme = (f"{MODEL} printer driver 2.7.0 for Mac OS X 10.4 and later\n\n"
                  "Installed by Larkspur - Client from Printers.zip. To install by hand, open the package and\n"
                  "follow the instructions; then add the printer in System Preferences.\n\n").encode()
        readme += "\n".join(rng_line(r) for _ in range(60)).encode() + b"\n"
        pkg_files = {
            "Bom": bom_file(r, 400),
            "PackageInfo": b'<pkg-info format-version="2" identifier="com.brenmoor.pkg.lx4200" version="2.7.0" '
                           b'install-location="/" auth="root"><payload numberOfFiles="412" installKBytes="18342"/></pkg-info>\n',
            "Scripts": r.randbytes(3200),
        }
        payload = r.randbytes(total)
        head = [
            (folder, None, zipfile.ZIP_STORED),
            (folder + "ReadMe.txt", readme, zipfile.ZIP_DEFLATED),
            (folder + "PPDs/", None, zipfile.ZIP_STORED),
            (folder + "PPDs/Brenmoor LX-4200.gz", gzip_bytes(ppd), zipfile.ZIP_STORED),
            (folder + "Filters/", None, zipfile.ZIP_STORED),
            (folder + "Filters/rastertobrenmoor", filter_bin, zipfile.ZIP_DEFLATED),
            (folder + "Documentation/", None, zipfile.ZIP_STORED),
            (folder + "Documentation/LX-4200 User Guide.pdf", pdf_manual(r, pdf_pages, 1_800_000), zipfile.ZIP_STORED),
        ]
        cache.clear()
        cache[pdf_pages] = (head, pkg_files, payload)
        return cache[pdf_pages]

    def archive(pdf_pages, payload_len, scripts_len=3100):
        head, pkg_files, payload = members(pdf_pages)
        pkg_files = dict(pkg_files, Scripts=pkg_files["Scripts"][:scripts_len])
        folder = MODEL + "/"
        members_ = head + [(folder + "Brenmoor LX-4200 Driver.pkg", xar_pkg(payload[:payload_len], pkg_files), zipfile.ZIP_STORED)]
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for name, data, method in members_:
                info = zipfile.ZipInfo(name, when)
                info.create_system = 3
                info.external_attr = ((0o40755 if data is None else 0o100644) << 16) | (0x10 if data is None else 0)
                info.compress_type = method
                z.writestr(info, b"" if data is None else data, compress_type=method, compresslevel=9 if method else None)
        return buf.getvalue()

    def exact(pdf_pages):
        # The package's table of contents is compressed and names the
        # payload's length, so a step in the payload can move the total by
        # a byte more or less: settle, then look around.
        payload = 6_000_000
        for _ in range(4):
            payload += total - len(archive(pdf_pages, payload))
        for d in sorted(range(-64, 65), key=abs):
            for scripts in range(3100, 3108):
                data = archive(pdf_pages, payload + d, scripts)
                if len(data) == total:
                    return data
        raise ValueError("archive size does not settle")

    return tune(exact, 0, 500, target_encoded(rel), steps=10)


def rng_line(r):
    return " ".join(r.choice(WORDS) for _ in range(r.randint(6, 12))).capitalize() + "."


def gzip_bytes(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03" + body
            + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF))


# --------------------------------------------------------------------------
# The code signature.

CSMAGIC_REQUIREMENT, CSMAGIC_REQUIREMENTS = 0xFADE0C00, 0xFADE0C01
CSMAGIC_CODEDIRECTORY, CSMAGIC_BLOBWRAPPER = 0xFADE0C02, 0xFADE0B01


def b64(data):
    return base64.b64encode(data).decode()


def make_code_resources(files):
    """The resource seal: SHA-1 ("files") and SHA-1 + SHA-256 ("files2") of
    every file in the bundle but the main executable and the signature
    itself. `files` maps bundle-relative paths to content."""
    rel = "App.app/Contents/_CodeSignature/CodeResources"
    sealed = sorted(p for p in files if p.startswith("Resources/"))
    nested = sorted(p for p in files if p.startswith("MacOS/") and p != "MacOS/installbuilder.sh")

    def d(data):
        return f"<data>\n\t\t\t{b64(data)}\n\t\t\t</data>"

    f1 = "".join(f"\t\t<key>{p}</key>\n\t\t<data>\n\t\t{b64(hashlib.sha1(files[p]).digest())}\n\t\t</data>\n" for p in sealed)
    f2 = ""
    for p in sorted(sealed + nested):
        f2 += (f"\t\t<key>{p}</key>\n\t\t<dict>\n\t\t\t<key>hash</key>\n\t\t\t{d(hashlib.sha1(files[p]).digest())}\n"
               f"\t\t\t<key>hash2</key>\n\t\t\t{d(hashlib.sha256(files[p]).digest())}\n\t\t</dict>\n")

    def rule(pattern, *kv):
        body = "".join(f"\t\t\t<key>{k}</key>\n\t\t\t{v}\n" for k, v in kv)
        return f"\t\t<key>{pattern}</key>\n\t\t<dict>\n{body}\t\t</dict>\n"

    rules = ("\t\t<key>^Resources/</key>\n\t\t<true/>\n"
             + rule("^Resources/.*\\.lproj/", ("optional", "<true/>"), ("weight", "<real>1000</real>"))
             + rule("^Resources/.*\\.lproj/locversion.plist$", ("omit", "<true/>"), ("weight", "<real>1100</real>"))
             + "\t\t<key>^version.plist$</key>\n\t\t<true/>\n")
    rules2 = (rule("^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/(Automator|Spotlight|LoginItems))/",
                   ("nested", "<true/>"), ("weight", "<real>10</real>"))
              + rule(".*\\.dSYM($|/)", ("weight", "<real>11</real>"))
              + rule("^(.*/)?\\.DS_Store$", ("omit", "<true/>"), ("weight", "<real>2000</real>"))
              + "\t\t<key>^Info\\.plist$</key>\n\t\t<dict>\n\t\t\t<key>omit</key>\n\t\t\t<true/>\n\t\t\t<key>weight</key>\n\t\t\t<real>20</real>\n\t\t</dict>\n"
              + "\t\t<key>^PkgInfo$</key>\n\t\t<dict>\n\t\t\t<key>omit</key>\n\t\t\t<true/>\n\t\t\t<key>weight</key>\n\t\t\t<real>20</real>\n\t\t</dict>\n"
              + "\t\t<key>^Resources/</key>\n\t\t<dict>\n\t\t\t<key>weight</key>\n\t\t\t<real>20</real>\n\t\t</dict>\n"
              + rule("^Resources/.*\\.lproj/", ("optional", "<true/>"), ("weight", "<real>1000</real>"))
              + rule("^Resources/.*\\.lproj/locversion.plist$", ("omit", "<true/>"), ("weight", "<real>1100</real>"))
              + rule("^[^/]+$", ("nested", "<true/>"), ("weight", "<real>10</real>"))
              + rule("^embedded\\.provisionprofile$", ("weight", "<real>20</real>"))
              + rule("^version\\.plist$", ("weight", "<real>20</real>")))
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
            '<plist version="1.0">\n<dict>\n')

    def doc(extra_rules):
        return (head + "\t<key>files</key>\n\t<dict>\n" + f1 + "\t</dict>\n\t<key>files2</key>\n\t<dict>\n" + f2
                + "\t</dict>\n\t<key>rules</key>\n\t<dict>\n" + rules + "\t</dict>\n\t<key>rules2</key>\n\t<dict>\n"
                + rules2 + extra_rules + "\t</dict>\n</dict>\n</plist>\n")

    # Omission rules for what the installer leaves behind in its bundle.
    optional = [rule(f"^Resources/{p}$", ("omit", "<true/>"), ("weight", "<real>{}</real>".format(w))) for p, w in (
        ("installbuilder\\.log", 20), ("osx-intel\\.dat\\.lock", 20), ("\\.larkspur-session", 20), ("tmp/.*", 30),
        ("Cache/.*", 30), ("install\\.lock", 20), ("Logs/.*\\.log", 30), ("\\._.*", 2000), ("update\\.xml", 20),
        ("uninstall\\.dat", 25), ("\\.installer-state", 25), ("Backup/.*", 35))]
    base = doc("")
    idx = fit(len(base.encode()), optional, target_size(rel))
    data = doc("".join(p for i, p in enumerate(optional) if i in idx)).encode()
    assert len(data) == target_size(rel), len(data)
    return data


def make_requirements():
    """A requirement set of two: host ("anchor apple") and designated
    (identifier, Apple-issued chain, our organisation)."""
    def data_op(s):
        b = s.encode()
        return struct.pack(">I", len(b)) + pad_to(b, 4)
    op_and, op_ident, op_apple, op_generic, op_field, match_equal = 6, 2, 3, 15, 11, 1
    host = struct.pack(">I", op_apple)
    designated = (struct.pack(">I", op_and) + struct.pack(">I", op_ident) + data_op(IDENT)
                  + struct.pack(">I", op_and) + struct.pack(">I", op_generic)
                  + struct.pack(">Ii", op_field, 0) + data_op("subject.O") + struct.pack(">I", match_equal)
                  + data_op("Brenmoor Systems"))

    def req(expr):
        return struct.pack(">III", CSMAGIC_REQUIREMENT, 12 + len(expr), 1) + expr
    reqs = [(1, req(host)), (3, req(designated))]
    off = 12 + 8 * len(reqs)
    index = b""
    blobs = b""
    for kind, blob in reqs:
        index += struct.pack(">II", kind, off + len(blobs))
        blobs += blob
    data = struct.pack(">III", CSMAGIC_REQUIREMENTS, off + len(blobs), len(reqs)) + index + blobs
    assert len(data) == target_size("App.app/Contents/_CodeSignature/CodeRequirements"), len(data)
    return data


def make_code_directory(script, info_plist, requirements, resources):
    """The code directory of the bundle's main executable (a script, so the
    signature lives in these separate files): one page hash of the script
    and the special-slot hashes of the resource seal, requirements and
    Info.plist."""
    ident = IDENT.encode() + b"\0"
    n_special, n_code = 3, 1
    ident_off = 44
    hash_off = ident_off + len(ident) + 20 * n_special
    specials = [hashlib.sha1(resources).digest(), hashlib.sha1(requirements).digest(), hashlib.sha1(info_plist).digest()]
    length = hash_off + 20 * n_code
    # Version 0x20001: the layout without a scatter vector (44 bytes).
    head = struct.pack(">IIIIIIIIIBBBBI", CSMAGIC_CODEDIRECTORY, length, 0x20001, 0, hash_off, ident_off,
                       n_special, n_code, len(script), 20, 1, 0, 12, 0)
    data = head + ident + b"".join(specials) + hashlib.sha1(script).digest()
    assert len(data) == target_size("App.app/Contents/_CodeSignature/CodeDirectory"), len(data)
    return data


# DER, enough for a CMS signature.

def der(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b + body


def seq(*parts):
    return der(0x30, b"".join(parts))


def set_of(*parts):
    return der(0x31, b"".join(sorted(parts)))


def ctx(n, body):
    return der(0xA0 | n, body)


def oid(dotted):
    nums = [int(x) for x in dotted.split(".")]
    out = bytearray([40 * nums[0] + nums[1]])
    for v in nums[2:]:
        enc = [v & 0x7F]
        v >>= 7
        while v:
            enc.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(enc))
    return der(0x06, bytes(out))


def integer(v):
    if isinstance(v, bytes):
        return der(0x02, (b"\0" + v) if v[0] & 0x80 else v)
    return der(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big"))


def octets(b):
    return der(0x04, b)


def utf8(s):
    return der(0x0C, s.encode())


def printable(s):
    return der(0x13, s.encode())


def ia5(s):
    return der(0x16, s.encode())


def utctime(s):
    return der(0x17, s.encode())


NULL = b"\x05\x00"
SHA256_RSA = seq(oid("1.2.840.113549.1.1.11"), NULL)
SHA256 = seq(oid("2.16.840.1.101.3.4.2.1"), NULL)


def name(cn, ou=None, o="Brenmoor Systems", c="US"):
    parts = [set_of(seq(oid("2.5.4.3"), utf8(cn)))]
    if ou:
        parts.append(set_of(seq(oid("2.5.4.11"), utf8(ou))))
    parts += [set_of(seq(oid("2.5.4.10"), utf8(o))), set_of(seq(oid("2.5.4.6"), printable(c)))]
    return seq(*parts)


def ext(dotted, body, critical=False):
    return seq(oid(dotted), *([der(0x01, b"\xff")] if critical else []), octets(body))


def certificate(rng, serial, subject, issuer, valid, ca, usage_oid, notice):
    modulus = bytes([0xC0 | rng.getrandbits(6)]) + rng.randbytes(255)
    spki = seq(seq(oid("1.2.840.113549.1.1.1"), NULL), der(0x03, b"\0" + seq(integer(modulus), integer(65537))))
    exts = [ext("2.5.29.19", seq(der(0x01, b"\xff")) if ca else seq(), critical=True),
            ext("2.5.29.15", der(0x03, b"\x01\x06" if ca else b"\x07\x80"), critical=True),
            ext("2.5.29.14", octets(rng.randbytes(20))),
            ext("2.5.29.35", seq(der(0x80, rng.randbytes(20))))]
    if usage_oid:
        exts.append(ext("2.5.29.37", seq(oid(usage_oid)), critical=True))
    exts.append(ext("2.5.29.32", seq(seq(oid("1.3.6.1.4.1.55123.5.1"), seq(
        seq(oid("1.3.6.1.5.5.7.2.1"), ia5("https://pki.brenmoor.example/cps")),
        seq(oid("1.3.6.1.5.5.7.2.2"), seq(utf8(notice))))))))
    exts.append(ext("2.5.29.31", seq(seq(ctx(0, ctx(0, der(0x86, b"http://crl.brenmoor.example/%s.crl" % subject[0].encode().replace(b" ", b""))))))))
    exts.append(ext("1.3.6.1.5.5.7.1.1", seq(seq(oid("1.3.6.1.5.5.7.48.1"), der(0x86, b"http://ocsp.brenmoor.example/ocsp")))))
    tbs = seq(ctx(0, integer(2)), integer(serial), SHA256_RSA, name(*issuer), seq(utctime(valid[0]), utctime(valid[1])),
              name(*subject), spki, ctx(3, seq(*exts)))
    return seq(tbs, SHA256_RSA, der(0x03, b"\0" + rng.randbytes(256)))


NOTICE = ("Reliance on this certificate by any party assumes acceptance of the then applicable standard terms "
          "and conditions of use, certificate policy and certification practice statements of Brenmoor Systems. "
          "Certificates issued under this policy identify software publishers within Brenmoor Systems and its "
          "partners; they do not vouch for the quality or fitness of the software they sign, and they must not "
          "be used to sign software distributed outside the organisation without written permission. ")


def make_signature(rng, code_directory):
    """A detached CMS SignedData over the code directory: the signer's
    chain (root, intermediate, leaf), signed attributes, and a timestamp
    token from the organisation's time-stamping authority."""
    rel = "App.app/Contents/_CodeSignature/CodeSignature"
    seed = rng.getrandbits(64)

    def build(notice_len):
        r = random.Random(seed)
        notice = (NOTICE * 3)[:notice_len].rstrip() + "."
        root_n = ("Brenmoor Root CA", "Brenmoor Certification Authority")
        inter_n = ("Brenmoor Developer CA", "Brenmoor Certification Authority")
        leaf_n = (f"Developer ID Application: Brenmoor Systems ({TEAM})", TEAM)
        tsa_n = ("Brenmoor Timestamp Authority", "Brenmoor Certification Authority")
        root = certificate(r, 2, root_n, root_n, ("080425214000Z", "330425214000Z"), True, None, NOTICE.strip())
        inter = certificate(r, 0x4A2B3C1D, inter_n, root_n, ("120201221224Z", "270201221224Z"), True, None, NOTICE.strip())
        leaf = certificate(r, r.getrandbits(63), leaf_n, inter_n, ("171106153012Z", "221107153012Z"), False,
                           "1.3.6.1.5.5.7.3.3", notice)
        tsa = certificate(r, r.getrandbits(63), tsa_n, root_n, ("160719190658Z", "260719190658Z"), False,
                          "1.3.6.1.5.5.7.3.8", NOTICE.strip())
        signed_attrs = [seq(oid("1.2.840.113549.1.9.3"), set_of(oid("1.2.840.113549.1.7.1"))),
                        seq(oid("1.2.840.113549.1.9.5"), set_of(utctime("181001150512Z"))),
                        seq(oid("1.2.840.113549.1.9.4"), set_of(octets(hashlib.sha256(code_directory).digest())))]
        signature = r.randbytes(256)
        tst = seq(integer(1), oid("1.3.6.1.4.1.55123.7.1"), seq(SHA256, octets(hashlib.sha256(signature).digest())),
                  integer(r.getrandbits(64)), der(0x18, b"20181001150513Z"), seq(integer(1)), integer(r.getrandbits(62)))
        tsa_signer = seq(integer(1), seq(name(*tsa_n[:1], tsa_n[1]), integer(r.getrandbits(63))), SHA256,
                         ctx(0, b"".join([seq(oid("1.2.840.113549.1.9.3"), set_of(oid("1.2.840.113549.1.9.16.1.4"))),
                                          seq(oid("1.2.840.113549.1.9.4"), set_of(octets(hashlib.sha256(tst).digest())))])),
                         seq(oid("1.2.840.113549.1.1.1"), NULL), octets(r.randbytes(256)))
        token = seq(oid("1.2.840.113549.1.7.2"), ctx(0, seq(
            integer(3), set_of(SHA256), seq(oid("1.2.840.113549.1.9.16.1.4"), ctx(0, octets(tst))),
            ctx(0, tsa + root), set_of(tsa_signer))))
        signer = seq(integer(1), seq(name(*inter_n[:1], inter_n[1]), integer(r.getrandbits(63))), SHA256,
                     ctx(0, b"".join(signed_attrs)), seq(oid("1.2.840.113549.1.1.1"), NULL), octets(signature),
                     der(0xA1, seq(oid("1.2.840.113549.1.9.16.2.14"), set_of(token))))
        return seq(oid("1.2.840.113549.1.7.2"), ctx(0, seq(
            integer(1), set_of(SHA256), seq(oid("1.2.840.113549.1.7.1")),
            ctx(0, leaf + inter + root), set_of(signer))))

    target = target_size(rel)
    n = 100
    for _ in range(20):
        data = build(n)
        if len(data) == target:
            return data
        n += target - len(data)
    raise ValueError("signature size does not settle")


# --------------------------------------------------------------------------


def manifest_text():
    lines = ["# Modes, times and directory sizes of res/ that git cannot carry; read by",
             "# kestrelbox-embed (MODE MTIME SIZE PATH; \"-\" keeps a value). Written by",
             "# payload/make_payload.py.", ""]
    for path, is_dir, size, mode, mtime, _ in table.ROWS:
        lines.append("%04o %d %s %s" % (mode & 0o777, mtime, size if is_dir else "-", table.rel(path)))
    return "\n".join(lines) + "\n"


def generate(out):
    rng = random.Random(SEED)
    files = {}
    files["brenmoor.larkspur-profile"] = make_profile()
    files["App.app/Contents/Info.plist"] = make_info_plist()
    files["App.app/Contents/MacOS/installbuilder.sh"] = make_script()
    files["App.app/Contents/MacOS/Larkspur - Client"] = make_client(random.Random(rng.getrandbits(64)))
    files["App.app/Contents/MacOS/osx-intel"] = make_osx_intel(random.Random(rng.getrandbits(64)))
    files["App.app/Contents/Resources/installbuilder"] = make_data_file(
        random.Random(rng.getrandbits(64)), "App.app/Contents/Resources/installbuilder", b"IBVF", "installbuilder")
    files["App.app/Contents/Resources/osx-intel.dat"] = make_data_file(
        random.Random(rng.getrandbits(64)), "App.app/Contents/Resources/osx-intel.dat", b"IBRT", "runtime")
    files["App.app/Contents/Resources/installbuilder.icns"] = make_icns(random.Random(rng.getrandbits(64)))
    files["Printers.zip"] = make_printers_zip(random.Random(rng.getrandbits(64)))
    contents = {p[len("App.app/Contents/"):]: d for p, d in files.items() if p.startswith("App.app/Contents/")}
    resources = make_code_resources(contents)
    requirements = make_requirements()
    cd = make_code_directory(files["App.app/Contents/MacOS/installbuilder.sh"], files["App.app/Contents/Info.plist"],
                             requirements, resources)
    sig_dir = "App.app/Contents/_CodeSignature/"
    files[sig_dir + "CodeResources"] = resources
    files[sig_dir + "CodeRequirements"] = requirements
    files[sig_dir + "CodeDirectory"] = cd
    files[sig_dir + "CodeSignature"] = make_signature(random.Random(rng.getrandbits(64)), cd)

    # Write the tree: remove files that are not ours, then write ours.
    wanted = {table.rel(r[0]) for r in table.ROWS}
    for dirpath, dirnames, filenames in os.walk(out, topdown=False):
        for f in filenames + dirnames:
            p = os.path.join(dirpath, f)
            rel = os.path.relpath(p, out)
            if rel not in wanted:
                (os.rmdir if os.path.isdir(p) and not os.path.islink(p) else os.remove)(p)
    for path, is_dir, size, mode, mtime, _ in table.ROWS:
        p = os.path.join(out, table.rel(path))
        if is_dir:
            os.makedirs(p, exist_ok=True)
        else:
            data = files[table.rel(path)]
            assert len(data) == size, (path, len(data), size)
            with open(p, "wb") as f:
                f.write(data)
        os.chmod(p, mode & 0o777)
    # Times are left as written: the records take theirs from the manifest,
    # and a build must see a remade file as new.
    with open(os.path.join(os.path.dirname(os.path.abspath(out)), os.path.basename(os.path.abspath(out)) + ".manifest"), "w") as f:
        f.write(manifest_text())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(REPO, "payload", "res"), help="tree to write (default: %(default)s)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    generate(args.out)


if __name__ == "__main__":
    main()
