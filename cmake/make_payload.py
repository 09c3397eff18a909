#!/usr/bin/env python3
"""Packs a folder tree into a plain, reproducible zip archive for the installer's payload.

The archive starts with a local file header and ends with the end-of-central-directory record, has no
Zip64 records, and marks every entry as made on an MS-DOS host (version 2.0) so that the attribute 0x10
marks folders. Every folder, empty ones included, gets an entry of its own ahead of its contents; files
are deflated. Time stamps are fixed, so two builds give the same bytes. The written archive is read back
and checked; any deviation fails the build.

Every extension folder (top folder, package folder, extension folder) must carry a CEP manifest that the
host can show as a panel: a host that cannot read a manifest shows nothing and reports nothing, so a
faulty one is refused here rather than found by a user.
"""
import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zlib

DOS_TIME = 0  # 00:00:00
DOS_DATE = ((2026 - 1980) << 9) | (1 << 5) | 1  # 2026-01-01
VERSION = 20  # 2.0, host 0 (MS-DOS) in the high byte
ATTR_DIR = 0x10
ATTR_FILE = 0x20
LOCAL_SIG = 0x04034B50
CENTRAL_SIG = 0x02014B50
END_SIG = 0x06054B50


def collect(top):
    """Entries as (archive name, file path or None), folders before their contents, sorted by name."""
    base = os.path.dirname(os.path.abspath(top))
    entries = []

    def walk(folder):
        rel = os.path.relpath(folder, base).replace(os.sep, "/") + "/"
        entries.append((rel, None))
        names = sorted(os.listdir(folder))
        for name in names:
            if name.startswith("."):
                sys.exit(f"make_payload: hidden entry {os.path.join(folder, name)} would not be installed")
            path = os.path.join(folder, name)
            if os.path.islink(path):
                sys.exit(f"make_payload: links are not allowed in the payload: {path}")
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isdir(path):
                walk(path)
            else:
                entries.append((os.path.relpath(path, base).replace(os.sep, "/"), path))

    walk(os.path.abspath(top))
    seen = {}
    for name, _ in entries:
        if not name.isascii() or "\\" in name:
            sys.exit(f"make_payload: entry name must be plain ASCII with '/' separators: {name!r}")
        # Windows would make one file or folder of the two, and the installer refuses the second. Every folder
        # has an entry of its own, so comparing whole names covers the parents too.
        other = seen.setdefault(name.upper(), name)
        if other != name:
            sys.exit(f"make_payload: {name!r} and {other!r} differ only in case")
    return entries


ILLUSTRATOR = "ILST"


def manifest_faults(extension):
    """What keeps the host from showing the extension folder's panels, as a list of texts (empty: none)."""
    path = os.path.join(extension, "CSXS", "manifest.xml")
    if not os.path.isfile(path):
        return ["no CSXS/manifest.xml"]
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        return [f"not well-formed XML: {error}"]
    if root.tag != "ExtensionManifest":
        return [f"the root element is {root.tag}, not ExtensionManifest"]
    faults = [f"the ExtensionManifest has no {name} attribute"
              for name in ("Version", "ExtensionBundleId", "ExtensionBundleVersion") if not root.get(name)]

    listed = [e.get("Id") for e in root.findall("./ExtensionList/Extension")]
    if not listed:
        faults.append("the ExtensionList declares no extension")
    if any(not i for i in listed):
        faults.append("an ExtensionList entry has no Id")
    dispatched = {e.get("Id"): e for e in root.findall("./DispatchInfoList/Extension")}
    default_hosts = root.findall("./ExecutionEnvironment/HostList/Host")
    for extension_id in (i for i in listed if i):
        entry = dispatched.get(extension_id)
        if entry is None:
            faults.append(f"{extension_id} has no DispatchInfoList entry")
            continue
        # An extension's own HostList takes the place of the manifest's.
        hosts = entry.findall("./HostList/Host") if entry.find("./HostList") is not None else default_hosts
        if not any(h.get("Name") == ILLUSTRATOR for h in hosts):
            faults.append(f"{extension_id} names no Host {ILLUSTRATOR} (Illustrator)")
        main_paths = [(m.text or "").strip() for m in entry.findall("./DispatchInfo/Resources/MainPath")]
        if not any(main_paths):
            faults.append(f"{extension_id} has no MainPath")
        for main in filter(None, main_paths):
            # "%key" is looked up in the extension's messages at run time.
            if main.startswith("%"):
                continue
            if not main.startswith("./") or not os.path.isfile(os.path.join(extension, main[2:])):
                faults.append(f"the MainPath {main} of {extension_id} is no file of the extension")
    for extension_id in dispatched:
        if extension_id not in listed:
            faults.append(f"the DispatchInfoList entry {extension_id} is not in the ExtensionList")
    if any(len(c) == 0 for c in root.iter("CEFCommandLine")):
        faults.append("an empty CEFCommandLine (it must hold a Parameter, or be left out)")
    return faults


def check_manifests(top):
    """Refuses the tree unless every extension folder's manifest can show its panel in Illustrator."""
    extensions = [os.path.join(top, package, name)
                  for package in sorted(os.listdir(top)) if os.path.isdir(os.path.join(top, package))
                  for name in sorted(os.listdir(os.path.join(top, package)))
                  if os.path.isdir(os.path.join(top, package, name))]
    if not extensions:
        sys.exit(f"make_payload: no extension folder below {top} (top folder, package folder, extension folder)")
    for extension in extensions:
        faults = manifest_faults(extension)
        if faults:
            sys.exit(f"make_payload: the manifest of {extension} would not show its panel: " + "; ".join(faults))


def pack(entries):
    out = bytearray()
    central = bytearray()
    for name, path in entries:
        raw_name = name.encode("ascii")
        if path is None:
            data, packed, method, attr = b"", b"", 0, ATTR_DIR
        else:
            with open(path, "rb") as f:
                data = f.read()
            compressor = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
            packed = compressor.compress(data) + compressor.flush()
            method, attr = 8, ATTR_FILE
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        if offset > 0xFFFFFFFF:
            sys.exit("make_payload: payload too large for a zip archive without Zip64")
        out += struct.pack("<IHHHHHIIIHH", LOCAL_SIG, VERSION, 0, method, DOS_TIME, DOS_DATE, crc,
                           len(packed), len(data), len(raw_name), 0)
        out += raw_name + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", CENTRAL_SIG, VERSION, VERSION, 0, method, DOS_TIME,
                               DOS_DATE, crc, len(packed), len(data), len(raw_name), 0, 0, 0, 0, attr, offset)
        central += raw_name
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", END_SIG, 0, 0, len(entries), len(entries), len(central), start, 0)
    return bytes(out)


def check(blob, entries):
    """Reads the archive back from its raw bytes and checks every format point."""
    def fail(why):
        sys.exit(f"make_payload: written archive is invalid: {why}")

    if struct.unpack_from("<I", blob, 0)[0] != LOCAL_SIG:
        fail("does not begin with a local file header")
    end = len(blob) - 22
    sig, disk, cd_disk, n_disk, n, cd_size, cd_start, comment = struct.unpack_from("<IHHHHIIH", blob, end)
    if sig != END_SIG or comment != 0 or disk != 0 or cd_disk != 0 or n_disk != n or n != len(entries):
        fail("bad end-of-central-directory record")
    if cd_start + cd_size != end:
        fail("central directory is not directly before the end record")
    pos = cd_start
    for name, path in entries:
        (sig, made, needed, flags, method, _t, _d, crc, csize, usize, nlen, xlen, clen, _disk, _iattr, attr,
         offset) = struct.unpack_from("<IHHHHHHIIIHHHHHII", blob, pos)
        got = blob[pos + 46:pos + 46 + nlen].decode("ascii")
        pos += 46 + nlen + xlen + clen
        if sig != CENTRAL_SIG or got != name or made >> 8 != 0 or needed != VERSION or flags != 0:
            fail(f"bad central header for {name}")
        if (path is None) != name.endswith("/") or attr != (ATTR_DIR if path is None else ATTR_FILE):
            fail(f"bad attributes for {name}")
        if method not in (0, 8):
            fail(f"bad method for {name}")
        lsig, lneeded, lflags, lmethod = struct.unpack_from("<IHHH", blob, offset)
        if lsig != LOCAL_SIG or lneeded != VERSION or lflags != 0 or lmethod != method:
            fail(f"bad local header for {name}")
        lnlen, lxlen = struct.unpack_from("<HH", blob, offset + 26)
        body = blob[offset + 30 + lnlen + lxlen:offset + 30 + lnlen + lxlen + csize]
        data = zlib.decompress(body, -15) if method == 8 else body
        if len(data) != usize or zlib.crc32(data) & 0xFFFFFFFF != crc:
            fail(f"contents of {name} do not match their CRC")
    if pos != end:
        fail("central directory size mismatch")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("top", help="the folder that becomes the archive's top folder")
    parser.add_argument("output")
    parser.add_argument("--depfile", help="write a make-style dependency file")
    args = parser.parse_args()
    if not os.path.isdir(args.top):
        sys.exit(f"make_payload: no such folder: {args.top}")

    entries = collect(args.top)
    check_manifests(args.top)
    blob = pack(entries)
    check(blob, entries)
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    os.replace(tmp, args.output)
    if args.depfile:
        def esc(p):
            return p.replace(" ", "\\ ")
        deps = [os.path.abspath(p) for _, p in entries if p is not None]
        deps += [os.path.abspath(os.path.join(os.path.dirname(args.top), n)) for n, p in entries if p is None]
        with open(args.depfile, "w") as f:
            f.write(esc(os.path.abspath(args.output)) + ": " + " ".join(esc(d) for d in deps) + "\n")


if __name__ == "__main__":
    main()
