#!/usr/bin/env python3
"""Makes a corpus of hostile kernel images from a real i386 ELF kernel (a vmlinux, say).

    scripts/hostile-images.py KERNEL OUTPUT_DIR [--seed N] [--bit-flips N] [--truncations N]
                              [--keep-debug]

First the kernel is made bootable for the library: the two product symbols are appended to its
symbol table, "qv_EntryPoint" at the start of .text and "qv_InitialHardwareState" of 8 bytes
inside .data, so that the unmutated copy passes every step up to the device. Sections that are
neither allocatable nor one of the three tables (debug information, relocations) keep their
headers but lose their bytes (offset and size 0), which takes a distribution's 300 MB vmlinux down
to some 20 MB without changing anything the library reads. The result is OUTPUT_DIR/base.elf.

Then OUTPUT_DIR/mutations.txt lists the mutations, one a line, each applied alone to the base:

    P <offset> <hex bytes> <label>    overwrite bytes at a file offset
    T <length> <label>                keep only the first <length> bytes

They reach every step: in-place changes to the ELF header, every section header field, the boot
symbols' records and a sample of others, the symbol and section-name string tables; truncations
at every section header, symbol table and string table boundary and at further random offsets;
random bit flips in the header, the section table and the symbol table. Linkers put the section
table at the end of the file, so truncation alone only ever meets the parser's first checks.

The suite's HostileImages test replays such a folder (QV_HOSTILE_IMAGES=OUTPUT_DIR) through the
kernel image fuzz target's entry code, under AddressSanitizer in the linux-asan preset.
"""

import argparse
import os
import random
import struct
import sys

BOOT_SYMBOLS = [
    "_stext", "_end", "init_thread_union", "qv_EntryPoint", "initial_page_table",
    "idt_table", "gdt_page", "qv_InitialHardwareState", "__init_begin", "__init_end",
]
SHF_ALLOC = 0x2
SHT_NOBITS = 8
SHT_SYMTAB = 2
SECTION_HEADER = 40
SYMBOL = 16


class Image:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1 or struct.unpack_from("<H", data, 18)[0] != 3:
            sys.exit("not an ELF32 i386 image")
        self.data = data
        self.shoff, = struct.unpack_from("<I", data, 32)
        self.shentsize, self.shnum, self.shstrndx = struct.unpack_from("<HHH", data, 46)
        if self.shentsize != SECTION_HEADER:
            sys.exit("unexpected e_shentsize %d" % self.shentsize)
        self.sections = [list(struct.unpack_from("<10I", data, self.shoff + i * SECTION_HEADER))
                         for i in range(self.shnum)]
        names = self.sections[self.shstrndx]
        self.shstrtab = data[names[4]:names[4] + names[5]]
        self.names = [self.cstr(self.shstrtab, s[0]) for s in self.sections]

    @staticmethod
    def cstr(table, offset):
        end = table.index(b"\0", offset)
        return table[offset:end].decode("latin-1")

    def index(self, name):
        if name not in self.names:
            sys.exit("the image has no section %s" % name)
        return self.names.index(name)


def make_base(kernel, keep_debug):
    """The kernel with the product's symbols appended and, unless kept, debug bytes dropped."""
    image = Image(kernel)
    symtab_i, strtab_i = image.index(".symtab"), image.index(".strtab")
    text_i, data_i = image.index(".text"), image.index(".data")
    symtab = bytearray(kernel[image.sections[symtab_i][4]:][:image.sections[symtab_i][5]])
    strtab = bytearray(kernel[image.sections[strtab_i][4]:][:image.sections[strtab_i][5]])

    present = set()
    for at in range(0, len(symtab) - SYMBOL + 1, SYMBOL):
        name, = struct.unpack_from("<I", symtab, at)
        if name < len(strtab) and b"\0" in strtab[name:]:
            present.add(Image.cstr(strtab, name))
    missing = [s for s in BOOT_SYMBOLS if s not in present and not s.startswith("qv_")]
    if missing:
        sys.exit("the kernel lacks boot symbols: %s" % ", ".join(missing))

    text, data = image.sections[text_i], image.sections[data_i]
    state_address = data[3] + ((data[5] - 8) & ~7)  # the last 8 aligned bytes of .data
    added = []
    for name, value, size, info, shndx in (
            ("qv_EntryPoint", text[3], 0, 0x12, text_i),
            ("qv_InitialHardwareState", state_address, 8, 0x11, data_i)):
        if name in present:
            print("%s: already present, not appended" % name)
            continue
        offset = len(strtab)
        strtab += name.encode() + b"\0"
        symtab += struct.pack("<IIIBBH", offset, value, size, info, 0, shndx)
        added.append(name)

    sections = [list(s) for s in image.sections]
    keep = {symtab_i, strtab_i, image.shstrndx}
    end = 52
    for i, s in enumerate(sections):
        if s[2] & SHF_ALLOC and s[1] != SHT_NOBITS:
            end = max(end, s[4] + s[5])
        elif i not in keep and not keep_debug and i != 0:
            s[4], s[5] = 0, 0
    if keep_debug:
        end = len(kernel)
    out = bytearray(kernel[:end])

    def append(blob, align):
        out.extend(b"\0" * (-len(out) % align))
        at = len(out)
        out.extend(blob)
        return at

    sections[symtab_i][4], sections[symtab_i][5] = append(symtab, 4), len(symtab)
    sections[strtab_i][4], sections[strtab_i][5] = append(strtab, 1), len(strtab)
    sections[image.shstrndx][4] = append(image.shstrtab, 1)
    shoff = append(b"".join(struct.pack("<10I", *s) for s in sections), 4)
    struct.pack_into("<I", out, 32, shoff)
    return bytes(out), added


def mutations(base, rng, bit_flips, truncations):
    image = Image(base)
    length = len(base)
    symtab_i, strtab_i = image.index(".symtab"), image.index(".strtab")
    symtab, strtab = image.sections[symtab_i], image.sections[strtab_i]
    shstrtab = image.sections[image.shstrndx]
    count = symtab[5] // SYMBOL
    out = []

    def patch(offset, blob, label):
        if 0 <= offset and offset + len(blob) <= length:
            out.append("P %d %s %s" % (offset, blob.hex(), label))

    def word(offset, value, label):
        patch(offset, struct.pack("<I", value & 0xFFFFFFFF), label)

    def half(offset, value, label):
        patch(offset, struct.pack("<H", value & 0xFFFF), label)

    def truncate(at, label):
        if 0 <= at < length:
            out.append("T %d %s" % (at, label))

    # Symbols by name: the boot symbols' records, and a sample of the others.
    names = {}
    for i in range(count):
        name, = struct.unpack_from("<I", base, symtab[4] + i * SYMBOL)
        if name < len(base) - strtab[4] and name < strtab[5]:
            try:
                names.setdefault(Image.cstr(base[strtab[4]:strtab[4] + strtab[5]], name), i)
            except ValueError:
                pass
    boot = [names[s] for s in BOOT_SYMBOLS]
    sample = sorted(set(boot + rng.sample(range(count), min(count, 40)) + [0, count - 1]))

    # ---- the ELF header ----
    edge = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, length, length - 1, length + 1]
    for v in edge + [image.shoff + 1, image.shoff - 1, image.shoff + SECTION_HEADER]:
        word(32, v, "header.e_shoff")
    for v in [0, 1, 4, 39, 41, 48, 0xFFFF]:
        half(46, v, "header.e_shentsize")
    for v in [0, 1, image.shnum - 1, image.shnum + 1, 0xFFFF]:
        half(48, v, "header.e_shnum")
    for v in [0, 1, image.shnum - 1, image.shnum, 0xFFFF, symtab_i]:
        half(50, v, "header.e_shstrndx")
    for v in [0, 51, 53, 64, 0xFFFF]:
        half(40, v, "header.e_ehsize")
    for v in [0, 62, 40]:
        half(18, v, "header.e_machine")
    for v in [0, 2, 0xFF]:
        patch(4, bytes([v]), "header.ei_class")
    patch(0, b"\x7fELG", "header.magic")

    # ---- every field of every section header ----
    fields = ["sh_name", "sh_type", "sh_flags", "sh_addr", "sh_offset", "sh_size",
              "sh_link", "sh_info", "sh_addralign", "sh_entsize"]
    for i, s in enumerate(image.sections):
        at = image.shoff + i * SECTION_HEADER
        for f, name in enumerate(fields):
            label = "section.%s" % name
            if name in ("sh_offset", "sh_size"):
                values = edge + [s[f] + 1, s[f] - 1, length - s[4], length - s[4] + 1, s[f] ^ 0x80000000]
            elif name == "sh_name":
                values = [0, shstrtab[5] - 1, shstrtab[5], shstrtab[5] + 1, 0xFFFFFFFF, s[0] + 1]
            elif name == "sh_type":
                values = [0, SHT_NOBITS, 1, 7, 0xFFFFFFFF]
            elif name == "sh_flags":
                values = [0, SHF_ALLOC, s[2] ^ SHF_ALLOC, 0xFFFFFFFF]
            elif name == "sh_addr":
                values = [0, s[3] + 1, s[3] - 1, 0xFFFFFFFF, s[3] ^ 0x80000000]
            else:
                values = [0, 0xFFFFFFFF]
            for v in values:
                word(at + f * 4, v, label)

    # ---- symbol records: the boot symbols and a sample ----
    for i in sample:
        at = symtab[4] + i * SYMBOL
        name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", base, at)
        for v in [0, 1, strtab[5] - 1, strtab[5], strtab[5] + 1, 0xFFFFFFFF, name + 1]:
            word(at, v, "symbol.st_name")
        section = image.sections[shndx] if shndx < image.shnum else None
        values = [0, value + 1, value - 1, 0xFFFFFFFF, value ^ 0x80000000]
        if section:
            values += [section[3] - 1, section[3] + section[5], section[3] + section[5] - 1,
                       section[3] + 0x80000000]
        for v in values:
            word(at + 4, v, "symbol.st_value")
        for v in [0, 4, 7, 9, 16, 0xFFFFFFFF]:
            word(at + 8, v, "symbol.st_size")
        for v in [0, image.shnum - 1, image.shnum, 0xFFF1, 0xFFFF, image.index(".bss"),
                  symtab_i, strtab_i]:
            half(at + 14, v, "symbol.st_shndx")

    # ---- the string tables ----
    for s in BOOT_SYMBOLS:
        name, = struct.unpack_from("<I", base, symtab[4] + names[s] * SYMBOL)
        patch(strtab[4] + name, b"X", "strtab.boot-name")
        patch(strtab[4] + name + len(s), b"X", "strtab.boot-name-nul")
    patch(strtab[4] + strtab[5] - 1, b"X", "strtab.last-nul")
    patch(strtab[4] + strtab[5] - 64, b"X" * 64, "strtab.tail-unterminated")
    for i in range(shstrtab[5]):
        if base[shstrtab[4] + i] == 0:
            patch(shstrtab[4] + i, b"X", "shstrtab.nul")
    patch(shstrtab[4] + shstrtab[5] - 1, b"X", "shstrtab.last-nul")
    for name in (".symtab", ".strtab"):
        at = image.shstrtab.find(name.encode() + b"\0")
        patch(shstrtab[4] + at + len(name) - 1, b"X", "shstrtab.rename")
    # Every section named ".symtab": the last one wins, and it is not a symbol table.
    symtab_name = image.shstrtab.find(b".symtab\0")
    for i in range(1, image.shnum):
        word(image.shoff + i * SECTION_HEADER, symtab_name, "shstrtab.second-symtab")

    # ---- truncations ----
    for i in range(image.shnum + 1):
        truncate(image.shoff + i * SECTION_HEADER, "truncate.section-header")
        truncate(image.shoff + i * SECTION_HEADER - 1, "truncate.section-header")
    for table, label in ((symtab, "truncate.symtab"), (strtab, "truncate.strtab"),
                         (shstrtab, "truncate.shstrtab")):
        for at in (table[4], table[4] + 1, table[4] + table[5] - 1, table[4] + table[5]):
            truncate(at, label)
    for i in boot:
        truncate(symtab[4] + i * SYMBOL, "truncate.symbol")
        truncate(symtab[4] + i * SYMBOL + 8, "truncate.symbol")
    for i, s in enumerate(image.sections):
        if s[2] & SHF_ALLOC and s[1] != SHT_NOBITS:
            truncate(s[4], "truncate.section-data")
            truncate(s[4] + s[5] - 1, "truncate.section-data")
    for at in [0, 1, 51, 52, 53]:
        truncate(at, "truncate.header")
    for _ in range(truncations):
        truncate(rng.randrange(length), "truncate.random")

    # ---- random bit flips: header, section table, symbol table ----
    regions = [(0, 52, "flip.header"), (image.shoff, image.shnum * SECTION_HEADER, "flip.section-table")]
    boot_records = [(symtab[4] + i * SYMBOL, SYMBOL) for i in boot]
    for n in range(bit_flips):
        kind = n % 4
        if kind == 0:
            at, size, label = regions[0]
        elif kind == 1:
            at, size, label = regions[1]
        elif kind == 2:
            (at, size), label = rng.choice(boot_records), "flip.boot-symbol"
        else:
            at, size, label = symtab[4], symtab[5], "flip.symbol-table"
        offset = at + rng.randrange(size)
        patch(offset, bytes([base[offset] ^ (1 << rng.randrange(8))]), label)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kernel")
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--bit-flips", type=int, default=10000)
    parser.add_argument("--truncations", type=int, default=1000)
    parser.add_argument("--keep-debug", action="store_true",
                        help="keep the bytes of debug and relocation sections")
    args = parser.parse_args()

    with open(args.kernel, "rb") as f:
        kernel = f.read()
    base, added = make_base(kernel, args.keep_debug)
    os.makedirs(args.output, exist_ok=True)
    with open(os.path.join(args.output, "base.elf"), "wb") as f:
        f.write(base)
    lines = mutations(base, random.Random(args.seed), args.bit_flips, args.truncations)
    with open(os.path.join(args.output, "mutations.txt"), "w") as f:
        f.write("# %s: %d bytes, symbols appended: %s\n" % (os.path.basename(args.kernel), len(base),
                                                           ", ".join(added) or "none"))
        f.write("\n".join(lines) + "\n")
    kinds = {}
    for line in lines:
        label = line.rsplit(" ", 1)[1].split(".")[0]
        kinds[label] = kinds.get(label, 0) + 1
    print("%s: base %d bytes, %d mutations (%s)" % (args.output, len(base), len(lines),
                                                    ", ".join("%s %d" % k for k in sorted(kinds.items()))))


if __name__ == "__main__":
    main()
