#!/usr/bin/env python3
"""Links a Windows executable so that it keeps only the functions it can reach, unwind data included.

Used as the link launcher of the Windows executables: it is given the whole link command. It leaves the maps
of the plain link (all unwind data kept) and of the output in OUTPUT.links/plain.map and reached.map;
    link-reached.py --bytes-by-library PLAIN_MAP REACHED_MAP
prints what each library places in the one and the other.

Why more than one link: GNU ld's default script for 64-bit Windows keeps every input section of unwind data
(KEEP(*(.pdata*)) and KEEP(*(.xdata*))), and each entry there refers to its function, so --gc-sections keeps
every function of every object the link pulls in. Here the unwind entries are kept by name instead, only
those of the functions that the previous link kept. The entries kept in turn reach more code (a personality
routine, the type information of a catch clause), so the link repeats until the functions it keeps are
exactly those whose unwind entries it was told to keep; that link is the output. It usually takes four.

The rule rests on the linker's default script and on how GCC names sections (".text$f" of a function f comes
with ".pdata$f" and ".xdata$f"). Where either no longer holds, or the map of the link cannot be read as
expected, or the result keeps a function without its unwind entry, or comes out larger, the link fails
rather than giving a larger or broken executable.
"""

import os
import re
import subprocess
import sys

MAX_LINKS = 12
SCRIPT_RULER = re.compile(r"^={20,}$", re.M)
PDATA_RULE = "KEEP(*(.pdata*))"
XDATA_RULE = "KEEP(*(.xdata*))"
NAME = re.compile(r"^[A-Za-z0-9_.$]+$")
# An input section in a map: its name alone on a line (a long name) followed by its address, size and file,
# or all four on one line.
SECTION_ALONE = re.compile(r"^ (\.\S+)$")
PLACEMENT = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
SECTION_PLACED = re.compile(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT_SECTION = re.compile(r"^(\.\S+|/DISCARD/)(\s|$)")
KINDS = (".text", ".pdata", ".xdata")


class LinkError(Exception):
    pass


def run(command, log_path):
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        done = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT)
    with open(log_path, encoding="utf-8", errors="replace") as log:
        text = log.read()
    if done.returncode != 0:
        raise LinkError("the link failed (%s):\n%s" % (log_path, text[-4000:]))
    return text


def default_script(verbose_output):
    parts = SCRIPT_RULER.split(verbose_output)
    if len(parts) != 3:
        raise LinkError("the linker did not print its default script between two rulers")
    script = parts[1]
    for rule in (PDATA_RULE, XDATA_RULE):
        if script.count(rule) != 1:
            raise LinkError("the linker's default script no longer holds %s once: the rule does not apply" % rule)
    return script


def kind_and_suffix(section):
    for kind in KINDS:
        if section.startswith(kind):
            return kind, section[len(kind):]
    return None, None


def in_image(output_section):
    """Whether an output section takes bytes in a stripped executable."""
    return output_section is not None and output_section != "/DISCARD/" and output_section != ".bss" and \
        not output_section.startswith((".debug", ".zdebug", ".stab"))


def read_map(path, bytes_by_file=None):
    """Returns (kept, discarded): sets of (kind, suffix, file) for the text and unwind input sections. With
    bytes_by_file, a dictionary, adds to it the bytes that each input file places in the image (not .bss)."""
    kept, discarded = set(), set()
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    try:
        start_discarded = lines.index("Discarded input sections")
        start_config = lines.index("Memory Configuration")
        start_map = lines.index("Linker script and memory map")
    except ValueError:
        raise LinkError("%s is not a map as this linker wrote them: a heading is missing" % path)
    if not start_discarded < start_config < start_map:
        raise LinkError("%s: its headings are not in the order this script reads them" % path)

    def sections(first, last, into, follow_output=False):
        output = None
        pending = None
        for line in lines[first:last]:
            if follow_output:
                head = OUTPUT_SECTION.match(line)
                if head:
                    output = head.group(1)
                    pending = None
                    continue
            if pending is not None:
                placed = PLACEMENT.match(line)
                if not placed:
                    raise LinkError("%s: the section %s is not followed by its place" % (path, pending))
                name, size, file = pending, placed.group(2), placed.group(3)
                pending = None
            else:
                alone = SECTION_ALONE.match(line)
                if alone:
                    pending = alone.group(1)
                    continue
                placed = SECTION_PLACED.match(line)
                if not placed:
                    continue
                name, size, file = placed.group(1), placed.group(3), placed.group(4)
            file = file.strip()
            if follow_output and bytes_by_file is not None and in_image(output):
                bytes_by_file[file] = bytes_by_file.get(file, 0) + int(size, 16)
            kind, suffix = kind_and_suffix(name)
            if kind is None:
                continue
            (discarded if output == "/DISCARD/" else into).add((kind, suffix, file))

    sections(start_discarded + 1, start_config, discarded)
    sections(start_map + 1, len(lines), kept, follow_output=True)
    if not any(kind == ".text" for kind, _, _ in kept):
        raise LinkError("%s: no text section was read from the memory map" % path)
    return kept, discarded


def reached_script(script, suffixes):
    for suffix in suffixes:
        if suffix and not NAME.match(".text" + suffix):
            raise LinkError("the section name .text%s cannot be written into a linker script" % suffix)
    names = sorted(suffixes - {""})

    def rules(kind):
        # An object built without a section per function has one unwind section for all its code: kept whole,
        # as its code is.
        return "\n".join(["    KEEP(*(%s))" % kind] + ["    KEEP(*(%s%s))" % (kind, s) for s in names])

    script = script.replace(PDATA_RULE, rules(".pdata").lstrip(), 1)
    script = script.replace(XDATA_RULE, rules(".xdata").lstrip(), 1)
    # An input section goes to the first output section that names it: what is not named above goes.
    discard = "  /DISCARD/ : { *(.pdata*) *(.xdata*) }\n"
    marker = "  .bss BLOCK"
    if script.count(marker) != 1:
        raise LinkError("the linker's default script has no single .bss section to place the discard before")
    return script.replace(marker, discard + marker, 1)


def check_unwind(kept, discarded):
    """Every function kept has its unwind entry, and every unwind entry belongs to a function as named."""
    everything = kept | discarded
    texts = {(s, f) for k, s, f in everything if k == ".text"}
    for kind in (".pdata", ".xdata"):
        for _, suffix, file in (e for e in everything if e[0] == kind):
            if (suffix, file) not in texts:
                raise LinkError("%s%s in %s has no .text%s: sections are named otherwise now" %
                                (kind, suffix, file, suffix))
    missing = []
    for kind in (".pdata", ".xdata"):
        entries = {(s, f) for k, s, f in everything if k == kind}
        kept_entries = {(s, f) for k, s, f in kept if k == kind}
        for _, suffix, file in (e for e in kept if e[0] == ".text"):
            if (suffix, file) in entries and (suffix, file) not in kept_entries:
                missing.append("%s%s (%s)" % (kind, suffix, file))
    if missing:
        raise LinkError("%d kept functions lost their unwind entries, e.g. %s" % (len(missing), missing[:5]))
    return sum(1 for k, _, _ in kept if k == ".text"), sum(1 for k, _, _ in kept if k == ".pdata")


def library(file):
    """The archive an input file came from (libQt5Core.a), or the object itself."""
    archive = re.match(r"^(.*\.a)\(.*\)$", file)
    return os.path.basename(archive.group(1) if archive else file)


def bytes_by_library(plain_map, reached_map, most=12):
    """Prints, per library, the bytes the plain link and the reached one place in the image."""
    plain, reached = {}, {}
    for path, into in ((plain_map, plain), (reached_map, reached)):
        by_file = {}
        read_map(path, by_file)
        for file, size in by_file.items():
            into[library(file)] = into.get(library(file), 0) + size
    names = sorted(plain, key=lambda name: -plain[name])
    for name in names[:most]:
        print("bytes-by-library %s: plain %d, reached %d, saved %d" %
              (name, plain[name], reached.get(name, 0), plain[name] - reached.get(name, 0)))
    rest_plain = sum(plain[name] for name in names[most:])
    rest_reached = sum(reached.get(name, 0) for name in names[most:])
    print("bytes-by-library (the rest): plain %d, reached %d, saved %d" %
          (rest_plain, rest_reached, rest_plain - rest_reached))
    return 0


def main(command):
    if "-o" not in command:
        raise LinkError("the link command names no output")
    output = command[command.index("-o") + 1]
    work = output + ".links"
    os.makedirs(work, exist_ok=True)

    verbose = run(command + ["-Wl,--verbose", "-Wl,-Map,%s/plain.map" % work], "%s/plain.log" % work)
    plain_size = os.path.getsize(output)
    script = default_script(verbose)

    keep = set()
    for link in range(1, MAX_LINKS + 1):
        script_path = "%s/%d.ld" % (work, link)
        map_path = "%s/%d.map" % (work, link)
        with open(script_path, "w", encoding="utf-8") as f:
            f.write(reached_script(script, keep))
        said = run(command + ["-Wl,-T,%s" % script_path, "-Wl,-Map,%s" % map_path], "%s/%d.log" % (work, link))
        kept, discarded = read_map(map_path)
        reached = {s for k, s, _ in kept if k == ".text"}
        if reached <= keep:
            functions, entries = check_unwind(kept, discarded)
            os.replace(map_path, "%s/reached.map" % work)
            # What the linker warned of in the link that is the output, as a plain link would show it.
            if said.strip():
                print(said.rstrip(), file=sys.stderr)
            size = os.path.getsize(output)
            if size > plain_size:
                raise LinkError("keeping only what is reached made the file larger (%d bytes, %d before)" %
                                (size, plain_size))
            print("%s: %d links until every kept function had its unwind entry; %d bytes (%d with all kept), "
                  "%d text sections, %d unwind entries" %
                  (os.path.basename(output), link + 1, size, plain_size, functions, entries))
            return 0
        keep |= reached
    raise LinkError("the kept functions did not settle within %d links" % MAX_LINKS)


if __name__ == "__main__":
    try:
        if sys.argv[1:2] == ["--bytes-by-library"] and len(sys.argv) == 4:
            sys.exit(bytes_by_library(sys.argv[2], sys.argv[3]))
        sys.exit(main(sys.argv[1:]))
    except LinkError as error:
        print("link-reached: %s" % error, file=sys.stderr)
        sys.exit(1)
