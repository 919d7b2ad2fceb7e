#!/usr/bin/env python3
"""Writes the C++ tables that let PCRE2 (whose Unicode tables are of an older
version) split text as OpenAI's tokenizer does (a newer version).

The token patterns only ask whether a character is a letter (and which kind:
Lu, Ll, Lt, Lm, Lo), a mark, a number, white space, or something else. For
every code point whose answer differs between the two versions, the tables
give its group in the newer version; the pre-tokenizer then matches on a copy
of the text in which such a character is replaced by a stand-in: a character
of the same group in both versions with the same UTF-8 length, so that the
pieces' byte offsets stay those of the original text.

  gen-unicode-classes.py <base version> <base package> <target version> <target package> <output .cpp>

The packages are @unicode/unicode-<version> from npm, unpacked.
"""
import os
import re
import sys

B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
DEC = {c: i for i, c in enumerate(B64)}
MAX = 0x110000

# Group numbers as unicode_classes.h declares them; 0 means "unchanged".
GROUPS = ["Other", "Lu", "Ll", "Lt", "Lm", "Lo", "M", "N"]
CATEGORY_DIRS = {
    "Lu": "General_Category/Uppercase_Letter",
    "Ll": "General_Category/Lowercase_Letter",
    "Lt": "General_Category/Titlecase_Letter",
    "Lm": "General_Category/Modifier_Letter",
    "Lo": "General_Category/Other_Letter",
    "M": "General_Category/Mark",
    "N": "General_Category/Number",
}
# Characters a stand-in must never be: the patterns name them literally or
# through case folding of their contractions ('s, 'T, ...).
NOT_STAND_INS = {0x017F, 0x212A, 0x212B}


def decode_ranges(encoded):
    """The package's run-length, base64 form (its decode-ranges.mjs) -> [(first, last)]."""
    deltas, i = [], 0
    while i < len(encoded):
        x = DEC[encoded[i]]
        i += 1
        kind = x & 56
        if kind in (32, 40):
            x = ((x & 15) << 6) | DEC[encoded[i]]
            i += 1
        elif kind == 48:
            x = ((x & 7) << 12) | (DEC[encoded[i]] << 6) | DEC[encoded[i + 1]]
            i += 2
        elif kind == 56:
            x = ((x & 7) << 18) | (DEC[encoded[i]] << 12) | (DEC[encoded[i + 1]] << 6) | DEC[encoded[i + 2]]
            i += 3
        deltas.append(x)
    ranges, end = [], -1
    for k in range(1, len(deltas), 2):
        begin = end + 1 + deltas[k - 1]
        end = begin + 1 + deltas[k]
        ranges.append((begin, end - 1))
    return ranges


def load(package, rel):
    path = os.path.join(package, rel, "ranges.mjs")
    with open(path, encoding="utf-8") as f:
        m = re.search(r"decodeRanges\('([^']*)'\)", f.read())
    if not m:
        sys.exit(f"gen-unicode-classes: unexpected format of {path}")
    return decode_ranges(m.group(1))


def flags(package, rel):
    out = bytearray(MAX)
    for a, b in load(package, rel):
        out[a:b + 1] = b"\x01" * (b - a + 1)
    return out


def groups_of(package):
    g = bytearray(MAX)  # 0 = Other
    for number, name in enumerate(GROUPS[1:], start=1):
        for a, b in load(package, CATEGORY_DIRS[name]):
            g[a:b + 1] = bytes([number]) * (b - a + 1)
    return g


def utf8_length(cp):
    return 1 if cp < 0x80 else 2 if cp < 0x800 else 3 if cp < 0x10000 else 4


def main():
    base_version, base_pkg, target_version, target_pkg, output = sys.argv[1:]
    base, target = groups_of(base_pkg), groups_of(target_pkg)
    base_ws = flags(base_pkg, "Binary_Property/White_Space")
    target_ws = flags(target_pkg, "Binary_Property/White_Space")
    if base_ws != target_ws:
        sys.exit("gen-unicode-classes: White_Space differs between the versions; the pattern translation "
                 "in bpe_pretokenizer.cpp would need the newer set")
    base_unassigned = flags(base_pkg, "General_Category/Unassigned")
    target_unassigned = flags(target_pkg, "General_Category/Unassigned")
    surrogates = flags(target_pkg, "General_Category/Surrogate")

    changed = bytearray(MAX)
    for cp in range(MAX):
        if base[cp] != target[cp] and not surrogates[cp]:
            changed[cp] = target[cp] + 1

    # Stand-ins: the first character of each group and UTF-8 length that both
    # versions class alike, is assigned in both and is not white space.
    needed = {(changed[cp] - 1, utf8_length(cp)) for cp in range(MAX) if changed[cp]}
    stand_ins = {}
    for cp in range(0x80, MAX):
        key = (target[cp], utf8_length(cp))
        if key in needed and key not in stand_ins and base[cp] == target[cp] and not base_unassigned[cp] \
                and not surrogates[cp] and not base_ws[cp] and cp not in NOT_STAND_INS:
            stand_ins[key] = cp
    missing = needed - stand_ins.keys()
    if missing:
        sys.exit(f"gen-unicode-classes: no stand-in for {sorted(missing)}")

    # Two-stage table over blocks of 256 code points; block 0 is all zero.
    blocks, block_ids, block_of = [bytes(256)], {bytes(256): 0}, []
    for start in range(0, MAX, 256):
        block = bytes(changed[start:start + 256])
        if block not in block_ids:
            block_ids[block] = len(blocks)
            blocks.append(block)
        block_of.append(block_ids[block])

    assigned = []
    for cp in range(MAX):
        if base_unassigned[cp] and not target_unassigned[cp]:
            if assigned and assigned[-1][1] == cp - 1:
                assigned[-1][1] = cp
            else:
                assigned.append([cp, cp])

    out = []
    w = out.append
    w("// Generated by scripts/gen-unicode-classes.py from the npm packages")
    w(f"// @unicode/unicode-{base_version} and @unicode/unicode-{target_version}. Do not edit.")
    w('#include "libs/util/tokens/unicode_classes.h"')
    w("")
    w("namespace tavrel::unicode_classes {")
    w("")
    w(f'const char kBaseVersion[] = "{base_version}";')
    w(f'const char kTargetVersion[] = "{target_version}";')
    w("")
    w(f"const std::uint16_t kBlockOf[{len(block_of)}] = {{")
    for i in range(0, len(block_of), 24):
        w("    " + ", ".join(str(x) for x in block_of[i:i + 24]) + ",")
    w("};")
    w("")
    w(f"const std::uint8_t kBlocks[{len(blocks)}][256] = {{")
    for block in blocks:
        w("    {" + ",".join(str(x) for x in block) + "},")
    w("};")
    w("")
    w(f"const char32_t kStandIns[{len(GROUPS)}][5] = {{")
    for number in range(len(GROUPS)):
        row = [f"0x{stand_ins[(number, n)]:X}" if (number, n) in stand_ins else "0" for n in range(5)]
        w(f"    {{{', '.join(row)}}},  // {GROUPS[number]}")
    w("};")
    w("")
    w(f"const CodePointRange kAssignedSinceBase[{len(assigned)}] = {{")
    for a, b in assigned:
        w(f"    {{0x{a:X}, 0x{b:X}}},")
    w("};")
    w(f"const std::size_t kAssignedSinceBaseCount = {len(assigned)};")
    w("")
    w("}  // namespace tavrel::unicode_classes")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
