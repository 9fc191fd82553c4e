#!/usr/bin/env python3
"""The twinned records of a reflection file, worked out apart from the engine, and comparisons
of twinned reflection files with them.

usage:
  reference.py records REFL LAWS [MODE]        the twinned file the rules give, on stdout
  reference.py check OUT REFL LAWS [MODE]      OUT against those records, group by group
  reference.py pair A B -t T [--classic C] [MODE]
        A, twinpair's file of the law T, against B, brelk_r's of the law C (default T): the
        same records but for the groups whose reflection lies within 1e-5 of the criterion
  reference.py involution T                    status 0 when T·T = I within 1e-5

  LAWS: -t T2 [-t T3 ...], the twin-matrix files of the domains 2, 3, ... (T_k = O1⁻¹·O_k)
  MODE: nothing for the perfect-overlap test, or --distance D --o1 O1 --o2 O2 [--o3 O3 ...]
  --forward: twin indices T_k·h, brelk_r's rule, instead of T_k⁻¹·h

For every reflection h and domain k: x = T_k⁻¹·h in double (the inverse of the file's matrix,
in double), each component rounded to single precision; n its nearest integers, halves away
from zero. Perfect overlap: the residual sum |x - n|, rounded to single precision, at most the
single-precision 0.01. Distance: |O1·h - O_k·n| at most D. A group: the twin record (n,
component -k) of every overlapping domain, in domain order, then the base record (h, 1), all
with the line's intensity and sigma text. A reflection whose criterion lies within 1e-5 of the
limit may go either way (the rounding of the law decides it): such a group is accepted with or
without that twin record, and listed.
"""
import itertools
import math
import re
import struct
import sys

NEAR = 1e-5
END = "   0   0   0    0.00    0.00   0"  # an end record the output may have


class Failure(Exception):
    pass


def single(x):
    """x rounded to single precision (an infinity beyond its range)."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


LIMIT = single(0.01)


def number(text):
    t = text.strip().replace("d", "e").replace("D", "e")
    return float(t)


def read_matrix(path):
    """Three rows of three numbers, free-form; the rest of a row's last line is ignored."""
    rows, row = [], []
    with open(path) as f:
        for line in f:
            for tok in re.split(r"[ ,\t]+", line.strip()):
                if not tok:
                    continue
                if "*" in tok:
                    count, value = tok.split("*")
                    row += [number(value)] * int(count)
                else:
                    row.append(number(tok))
                if len(row) >= 3:
                    break
            if len(row) >= 3:
                rows.append(row[:3])
                row = []
                if len(rows) == 3:
                    return rows
    raise Failure("%s: fewer than nine numbers" % path)


def inverse(m):
    """The inverse in double, by the adjugate."""
    (a, b, c), (d, e, f), (g, h, i) = m
    adj = [[e * i - f * h, c * h - b * i, b * f - c * e],
           [f * g - d * i, a * i - c * g, c * d - a * f],
           [d * h - e * g, b * g - a * h, a * e - b * d]]
    det = a * adj[0][0] + b * adj[1][0] + c * adj[2][0]
    return [[v / det for v in row] for row in adj]


def row_dot(m, r, v):
    return m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2]


def nearest(x):
    """The nearest integer, halves away from zero; None when it is no 32-bit integer."""
    if math.isnan(x):
        return None
    y = x + math.copysign(0.5, x)
    if not (-2147483649.0 < y < 2147483648.0):
        return None
    return int(y)


def i4(n):
    s = "%4d" % n
    return s if len(s) == 4 else "****"


def canonical(text, decimals):
    """Whether the field reads back as the formatted write of its single-precision value."""
    try:
        v = single(number(text))
    except ValueError:
        return False
    if decimals == 0:
        return text == ("%d." % round(v)).rjust(8)
    return text == "%8.2f" % v


class Reflection:
    def __init__(self, number, line):
        self.number = number  # the line's number in its file
        self.h = [int(line[c:c + 4].replace(" ", "") or "0") for c in (0, 4, 8)]
        self.fields = line[12:28]


def read_reflections(path):
    """The reflections of the file in order: the lines of either layout until a line of zero
    indices; other lines are skipped, as the programs skip them."""
    out = []
    with open(path, encoding="latin-1") as f:
        for number, line in enumerate(f, start=1):
            line = line.rstrip("\n")[:80].ljust(80)
            point = line.find(".")
            if point not in (17, 19):
                continue
            r = Reflection(number, line)
            if r.h == [0, 0, 0]:
                break
            if not (canonical(line[12:20], 2 if point == 17 else 0) and
                    canonical(line[20:28], 2)):
                raise Failure("%s:%d: '%s' is not written back as it stands: the reference "
                              "cannot tell its record" % (path, number, line[12:28]))
            out.append(r)
    return out


class Law:
    """What domain k brings to the test: its index matrix and, in the distance mode, O_k."""

    def __init__(self, k, t, forward, ok):
        self.k = k
        self.m = t if forward else inverse(t)
        self.ok = ok


class Setup:
    def __init__(self, laws, distance=None, o1=None):
        self.laws = laws
        self.distance = distance
        self.o1 = o1

    def decide(self, law, h):
        """(overlaps, twin indices, criterion value, near the limit)."""
        x = [single(row_dot(law.m, q, h)) for q in range(3)]
        n = [nearest(v) for v in x]
        if None in n:
            return False, None, math.inf, False
        if self.distance is None:
            value = abs(x[0] - n[0]) + abs(x[1] - n[1]) + abs(x[2] - n[2])
            return single(value) <= LIMIT, n, value, abs(value - 0.01) <= NEAR
        sq = 0.0
        for q in range(3):
            d = row_dot(self.o1, q, h) - row_dot(law.ok, q, n)
            sq += d * d
        value = math.sqrt(sq)
        return value <= self.distance, n, value, abs(value - self.distance) <= NEAR


def parse(args):
    """Twin laws and mode from the arguments: (Setup, the other arguments, the --classic
    law, the twin-matrix files)."""
    twins, orient, rest = [], {}, []
    distance, forward, classic = None, False, None
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-t":
            twins.append(args[i + 1])
            i += 2
        elif a == "--distance":
            distance = number(args[i + 1])
            i += 2
        elif re.fullmatch(r"--o[0-9]+", a):
            orient[int(a[3:])] = args[i + 1]
            i += 2
        elif a == "--classic":
            classic = args[i + 1]
            i += 2
        elif a == "--forward":
            forward = True
            i += 1
        else:
            rest.append(a)
            i += 1
    if not twins:
        raise Failure("no twin law (-t)")
    o1, oks = None, [None] * len(twins)
    if distance is not None:
        try:
            o1 = read_matrix(orient[1])
            oks = [read_matrix(orient[k]) for k in range(2, len(twins) + 2)]
        except KeyError as e:
            raise Failure("the distance mode needs --o%s" % e.args[0])
    laws = [Law(k, read_matrix(t), forward, ok)
            for k, (t, ok) in enumerate(zip(twins, oks), start=2)]
    return Setup(laws, distance, o1), rest, classic, twins


def record(idx, fields, comp):
    return "".join(i4(v) for v in idx) + fields + "%4d" % comp


def groups(setup, refls):
    """For each reflection: (reflection, allowed groups, near-limit notes); the first allowed
    group is the one the exact rules give."""
    for r in refls:
        choices, notes = [], []  # each domain's possible twin record (None: no record)
        for law in setup.laws:
            over, n, value, near = setup.decide(law, r.h)
            twin = record(n, r.fields, -law.k) if n else None
            if near:
                notes.append("domain %d at %s, criterion %.9f" % (law.k, n, value))
                choices.append([twin, None] if over else [None, twin])
            else:
                choices.append([twin if over else None])
        base = record(r.h, r.fields, 1)
        allowed = []
        for c in itertools.product(*choices):  # the rule's own choice first
            g = [t for t in c if t] + [base]
            if g not in allowed:
                allowed.append(g)
        yield r, allowed, notes


def output_lines(path):
    with open(path, encoding="latin-1") as f:
        lines = [l.rstrip("\n") for l in f]
    if lines and lines[-1] == END:
        lines.pop()
    return lines


def split_groups(lines):
    """The file's records cut after each base record (component 1)."""
    out, g = [], []
    for l in lines:
        g.append(l)
        if l[28:32] == "   1":
            out.append(g)
            g = []
    if g:
        out.append(g)
    return out


def cmd_records(args):
    setup, rest, _, _ = parse(args)
    for r, allowed, notes in groups(setup, read_reflections(rest[0])):
        for n in notes:
            print("near the limit: line %d (%s): %s" % (r.number, " ".join(map(str, r.h)), n),
                  file=sys.stderr)
        print("\n".join(allowed[0]))
    return 0


def cmd_check(args):
    setup, rest, _, _ = parse(args)
    out_path, refl_path = rest
    got = split_groups(output_lines(out_path))
    wrong, near, count = [], 0, 0
    expected = list(groups(setup, read_reflections(refl_path)))
    for i, (r, allowed, notes) in enumerate(expected):
        g = got[i] if i < len(got) else []
        count += 1
        if notes:
            near += 1
            print("%s: line %d (%s) near the limit, either way accepted: %s; written: %s" %
                  (refl_path, r.number, " ".join(map(str, r.h)), "; ".join(notes),
                   " | ".join(g)))
        if g not in allowed:
            wrong.append("%s: line %d (%s):\n  expected:\n    %s\n  written:\n    %s" %
                         (out_path, r.number, " ".join(map(str, r.h)),
                          "\n    ".join(allowed[0]), "\n    ".join(g) or "(nothing)"))
    if len(got) > len(expected):
        wrong.append("%s: %d groups after the last reflection's, from '%s'" %
                     (out_path, len(got) - len(expected), got[len(expected)][0]))
    for w in wrong[:8]:
        print(w)
    if len(wrong) > 8:
        print("... %d groups differ in all" % len(wrong))
    print("%s: %d of %d groups as the reference (%d near the limit)" %
          (out_path, count - len(wrong), count, near))
    return 1 if wrong else 0


def cmd_pair(args):
    setup, rest, classic, twins = parse(args)
    if len(setup.laws) != 1:
        raise Failure("pair compares files of one twin law")
    a_path, b_path = rest
    inv = setup.laws[0]
    fwd = Law(2, read_matrix(classic or twins[0]), True, inv.ok)
    a = split_groups(output_lines(a_path))
    b = split_groups(output_lines(b_path))
    bad = []
    for i in range(max(len(a), len(b))):
        ga = a[i] if i < len(a) else []
        gb = b[i] if i < len(b) else []
        if ga == gb:
            continue
        if not ga or not gb or ga[-1] != gb[-1]:
            bad.append("group %d: %s against %s" % (i + 1, " | ".join(ga), " | ".join(gb)))
            break  # the files no longer keep step
        base = ga[-1]
        h = [int(base[c:c + 4]) for c in (0, 4, 8)]
        _, na, va, near_a = setup.decide(inv, h)
        _, nb, vb, near_b = setup.decide(fwd, h)
        # Near the limit either file may have the twin record or not, but no other one.
        fine = (near_a and near_b and
                ga in ([base], [record(na, base[12:28], -2), base]) and
                gb in ([base], [record(nb, base[12:28], -2), base]))
        text = "%s (criterion %.9f, brelk_r's %.9f): %s against %s" % (
            " ".join(map(str, h)), va, vb, " | ".join(ga), " | ".join(gb))
        if fine:
            print("near the limit, either way accepted: " + text)
        else:
            bad.append(text)
    for w in bad[:8]:
        print("differs: " + w)
    if len(bad) > 8:
        print("... %d groups differ in all" % len(bad))
    return 1 if bad else 0


def cmd_involution(args):
    t = read_matrix(args[0])
    sq = [[row_dot(t, i, [t[0][j], t[1][j], t[2][j]]) for j in range(3)] for i in range(3)]
    off = max(abs(sq[i][j] - (i == j)) for i in range(3) for j in range(3))
    return 0 if off <= NEAR else 1


def main(argv):
    cmds = {"records": cmd_records, "check": cmd_check, "pair": cmd_pair,
            "involution": cmd_involution}
    if len(argv) < 2 or argv[1] not in cmds:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        return cmds[argv[1]](argv[2:])
    except (Failure, OSError, ValueError, ZeroDivisionError) as e:
        print("reference.py: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
