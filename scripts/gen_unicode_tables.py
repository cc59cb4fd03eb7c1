#!/usr/bin/env python3
"""Generates base/unicode_tables.cpp from Python's unicodedata.

Run by hand after a Python upgrade brings a newer Unicode version:
    python3 scripts/gen_unicode_tables.py > base/unicode_tables.cpp

Tables:
  print ranges  code points of the categories L, M, N, P, S (plus U+0020), as sorted
                inclusive [lo, hi] pairs; 16-bit pairs below U+10000, 32-bit pairs above.
  space ranges  the category Zs (what IsGraphic adds to IsPrint).
  case ranges   simple upper/lower case mappings as [lo, hi, delta_upper, delta_lower];
                a delta of 0x110000 marks a run that alternates upper, lower, upper, ...
  fold ranges   simple case folding (what EqualFold compares) as [lo, hi, delta, stride].
  class ranges  letters (L), decimal digits (Nd) and punctuation (P) as [lo, hi, class] with the
                classes 1, 2 and 3 (what ClassOf answers).
"""
import sys
import unicodedata

MAX_RUNE = 0x10FFFF
UPPER_LOWER = MAX_RUNE + 1


def printable(cp):
    if cp == 0x20:
        return True
    return unicodedata.category(chr(cp))[0] in "LMNPS"


def ranges_of(pred):
    out = []
    start = None
    for cp in range(MAX_RUNE + 2):
        ok = cp <= MAX_RUNE and pred(cp)
        if ok and start is None:
            start = cp
        elif not ok and start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def simple_upper(cp):
    c = chr(cp)
    u = c.upper()
    if len(u) == 1:
        return ord(u)
    # Where the full mapping expands (iota subscripts), the simple mapping is the titlecase one.
    t = c.title()
    if len(t) == 1:
        return ord(t)
    return cp


def simple_lower(cp):
    c = chr(cp)
    lo = c.lower()
    if len(lo) == 1:
        return ord(lo)
    if cp == 0x0130:  # capital I with dot above: the full mapping adds a combining dot
        return 0x69
    return cp


def case_ranges():
    entries = []
    for cp in range(MAX_RUNE + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        du = simple_upper(cp) - cp
        dl = simple_lower(cp) - cp
        if du or dl:
            entries.append((cp, du, dl))
    out = []  # [lo, hi, du, dl]
    i = 0
    while i < len(entries):
        cp, du, dl = entries[i]
        # Alternating run: upper at even offsets (0, +1), lower at odd offsets (-1, 0).
        if du == 0 and dl == 1:
            j = i
            expect = cp
            while (j < len(entries) and entries[j][0] == expect and
                   entries[j][1:] == ((0, 1) if (expect - cp) % 2 == 0 else (-1, 0))):
                j += 1
                expect += 1
            if j - i >= 4:
                hi = entries[j - 1][0]
                out.append([cp, hi, UPPER_LOWER, UPPER_LOWER])
                i = j
                continue
        j = i + 1
        while j < len(entries) and entries[j][0] == entries[j - 1][0] + 1 and entries[j][1:] == (du, dl):
            j += 1
        out.append([cp, entries[j - 1][0], du, dl])
        i = j
    return out


def simple_fold(cp):
    # The simple case folding: the full one where it is a single rune, else the lower case.
    c = chr(cp)
    f = c.casefold()
    if len(f) == 1:
        return ord(f)
    lo = c.lower()
    if len(lo) == 1:
        return ord(lo)
    return cp


def fold_ranges():
    entries = []
    for cp in range(MAX_RUNE + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        d = simple_fold(cp) - cp
        if d:
            entries.append((cp, d))
    out = []  # [lo, hi, delta, stride]
    i = 0
    while i < len(entries):
        cp, d = entries[i]
        best = (i + 1, 1)
        for stride in (1, 2):
            j = i + 1
            while j < len(entries) and entries[j][0] == entries[j - 1][0] + stride and entries[j][1] == d:
                j += 1
            if j > best[0]:
                best = (j, stride)
        j, stride = best
        out.append([cp, entries[j - 1][0], d, stride])
        i = j
    return out


def rune_class(cp):
    cat = unicodedata.category(chr(cp))
    if cat[0] == "L":
        return 1
    if cat == "Nd":
        return 2
    if cat[0] == "P":
        return 3
    return 0


def class_ranges():
    out = []  # [lo, hi, class]
    start, cur = None, 0
    for cp in range(MAX_RUNE + 2):
        c = rune_class(cp) if cp <= MAX_RUNE else 0
        if c != cur:
            if cur:
                out.append([start, cp - 1, cur])
            start, cur = cp, c
    return out


def emit_pairs(name, ctype, pairs, per_line):
    lines = []
    flat = [f"0x{v:04X}" for p in pairs for v in p]
    for k in range(0, len(flat), per_line):
        lines.append("    " + ", ".join(flat[k:k + per_line]) + ",")
    body = "\n".join(lines)
    return (f"extern const {ctype} {name}[] = {{\n{body}\n}};\n"
            f"extern const size_t {name}Len = sizeof({name}) / sizeof({name}[0]);\n")


def main():
    prints = ranges_of(printable)
    p16 = [r for r in prints if r[1] < 0x10000]
    p32 = [r for r in prints if r[0] >= 0x10000]
    straddle = [r for r in prints if r[0] < 0x10000 <= r[1]]
    for lo, hi in straddle:
        p16.append((lo, 0xFFFF))
        p32.insert(0, (0x10000, hi))
    spaces = ranges_of(lambda cp: unicodedata.category(chr(cp)) == "Zs")
    cases = case_ranges()

    w = sys.stdout.write
    w("// Generated by scripts/gen_unicode_tables.py from Unicode "
      f"{unicodedata.unidata_version}. Do not edit.\n")
    w("#include <cstddef>\n#include <cstdint>\n\n")
    w("namespace base::utf8::tables {\n\n")
    w(f"extern const char kUnicodeVersion[] = \"{unicodedata.unidata_version}\";\n\n")
    w("// Printable runes (L, M, N, P, S and U+0020): inclusive [lo, hi] pairs.\n")
    w(emit_pairs("kPrint16", "uint16_t", p16, 12))
    w("\n")
    w(emit_pairs("kPrint32", "uint32_t", p32, 8))
    w("\n// Space separators (Zs): inclusive [lo, hi] pairs.\n")
    w(emit_pairs("kSpaceSep", "uint32_t", spaces, 8))
    w("\n// Simple case mappings: [lo, hi, delta to upper, delta to lower]; a delta of\n"
      f"// 0x{UPPER_LOWER:X} marks a run alternating upper and lower case letters.\n")
    lines = []
    for lo, hi, du, dl in cases:
        lines.append(f"    0x{lo:04X}, 0x{hi:04X}, {du}, {dl},")
    w("extern const int32_t kCase[] = {\n" + "\n".join(lines) + "\n};\n")
    w("extern const size_t kCaseLen = sizeof(kCase) / sizeof(kCase[0]);\n")
    w("\n// Simple case folding: [lo, hi, delta, stride]; with a stride of 2 only every other rune\n"
      "// from lo on folds.\n")
    lines = [f"    0x{lo:04X}, 0x{hi:04X}, {d}, {st}," for lo, hi, d, st in fold_ranges()]
    w("extern const int32_t kFold[] = {\n" + "\n".join(lines) + "\n};\n")
    w("extern const size_t kFoldLen = sizeof(kFold) / sizeof(kFold[0]);\n")
    w("\n// Rune classes: [lo, hi, class] with 1 letter (L), 2 decimal digit (Nd), 3 punctuation (P).\n")
    flat = [f"0x{lo:04X}, 0x{hi:04X}, {c}," for lo, hi, c in class_ranges()]
    lines = ["    " + " ".join(flat[k:k + 4]) for k in range(0, len(flat), 4)]
    w("extern const uint32_t kClass[] = {\n" + "\n".join(lines) + "\n};\n")
    w("extern const size_t kClassLen = sizeof(kClass) / sizeof(kClass[0]);\n")
    w("\n}  // namespace base::utf8::tables\n")


if __name__ == "__main__":
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(__doc__.strip())
        sys.exit(0)
    if sys.argv[1:]:
        print("gen_unicode_tables.py: unexpected argument %s (it takes none)\n" % sys.argv[1], file=sys.stderr)
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    main()
