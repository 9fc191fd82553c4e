#!/usr/bin/env python3
"""The shapes of reflection lines that files hold, read by every command that reads them.

usage: line_shapes.py BIN_DIR SOURCE_DIR

Each shape of the table fills files of 1, 2, 3, 4, 40, 1025 and 5000 lines (both sides of the
shortcut's batch of 16 lines and of the 64 KiB input buffer), half of them without a line end
on their last line, and seeded random files interleave the shapes. Every line is made from a
reflection of distinct indices whose numbers are written in canonical form, so the records it
must give are known from the line alone: brelk_r, twinpair twin (HKLF 4 and --format classic),
stats, find and convert must each read every reflection once, with its values as written, and
count and report the wrong-format lines (the blank ones) as their rules say.
"""
import concurrent.futures
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

SIZES = (1, 2, 3, 4, 40, 1025, 5000)
SHOWN_WRONG = 20  # twinpair reports this many wrong-format lines one by one, then a count
END_RECORD = "   0   0   0    0.00    0.00"
PRINTABLE = "".join(chr(c) for c in range(32, 127))

# T = diag(1, 1, -1): an integer law, its own inverse, under which every reflection overlaps
# its twin (h, k, -l); the indices drawn have l > 0, so no twin is a reflection of the file.
LAW = "".join("%20.9f%20.9f%20.9f\n" % row for row in ((1, 0, 0), (0, 1, 0), (0, 0, -1)))


class Line:
    """A line of a file: its text without the line end, the line end, and the reflection it
    holds (h, k, l, columns 13-28, intensity, sigma), or None for a blank line."""

    def __init__(self, text, end="\n", refl=None, last=False):
        self.text, self.end, self.refl = text, end, refl
        self.terminator = last  # the terminating record (0 0 0)

    def blank(self):
        return self.text == "" and not self.terminator


class Maker:
    """Reflections of distinct indices, most of them within -15..15 and some far beyond
    (twinpair stats counts those within -128..127 in a table of its own), in canonical form."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        near = [(h, k, l) for h in range(-15, 16) for k in range(-15, 16) for l in range(1, 16)]
        self.rng.shuffle(near)
        self.near = iter(near)
        self.far_seen = set()

    def indices(self):
        if self.rng.random() >= 0.03:
            return next(self.near)
        while True:
            h = self.rng.choice((-1, 1)) * self.rng.randint(16, 999)
            far = (h, self.rng.randint(-999, 999), self.rng.randint(1, 999))
            if far not in self.far_seen:
                self.far_seen.add(far)
                return far

    def columns(self, f80=False):
        """Columns 1-28 and the reflection: 3I4,2F8.2, or 3I4,F8.0,F8.2 with f80. The
        intensities stay within what F8.2 holds, so that convert keeps them unscaled."""
        h, k, l = self.indices()
        sigma = self.rng.randint(1, 99999) / 100
        if f80:
            intensity = self.rng.randint(-9999, 99999)
            fields = "%7d.%8.2f" % (intensity, sigma)
        else:
            intensity = self.rng.randint(-99999, 9999999) / 100
            fields = "%8.2f%8.2f" % (intensity, sigma)
        return "%4d%4d%4d" % (h, k, l) + fields, (h, k, l, fields, intensity, sigma)

    def text(self, n):
        return "".join(self.rng.choice(PRINTABLE) for _ in range(n))

    def cosines(self):
        return "".join("%8.5f" % self.rng.uniform(-0.99999, 0.99999) for _ in range(6))


# The shapes: a parameter drawn for a run of lines of the same kind (the shortcut expects a
# line as long as the one before), and the lines of one reflection made with it.
def plain(m, p):
    cols, r = m.columns()
    return [Line(cols, refl=r)]


def batch(m, p):
    cols, r = m.columns()
    return [Line(cols + "%4d" % p, refl=r)]


def cosines(m, p):  # 3I4,2F8.2,I4,6F8.5: 80 columns, as absorption corrections write them
    cols, r = m.columns()
    return [Line(cols + "%4d" % p + m.cosines(), refl=r)]


def trailing_blanks(m, p):
    cols, r = m.columns()
    return [Line(cols + " " * p, refl=r)]


def text_after(m, p):
    cols, r = m.columns()
    return [Line(cols + m.text(p), refl=r)]


def long_line(m, p):  # 81 to 300 columns, of which the first 80 are read
    cols, r = m.columns()
    return [Line(cols + "%4d" % 1 + m.cosines() + m.text(p - 80), refl=r)]


def dos(m, p):
    cols, r = m.columns(f80=p == 2)
    return [Line(cols + ("%4d" % 3 if p == 1 else ""), "\r\n", r)]


def tabs(m, p):
    cols, r = m.columns()
    return [Line(cols + p, refl=r)]


def f80(m, p):
    cols, r = m.columns(f80=True)
    return [Line(cols + ("%4d" % p if p else ""), refl=r)]


def blank_lines(m, p):  # a reflection, then a blank line
    cols, r = m.columns()
    return [Line(cols, refl=r), Line("")]


SHAPES = {
    "plain": (plain, lambda rng: None),
    "batch": (batch, lambda rng: rng.randint(1, 9999)),
    "cosines": (cosines, lambda rng: rng.randint(1, 9999)),
    "trailing-blanks": (trailing_blanks, lambda rng: rng.randint(1, 60)),
    "text": (text_after, lambda rng: rng.randint(1, 52)),
    "long": (long_line, lambda rng: rng.randint(81, 300)),
    "crlf": (dos, lambda rng: rng.randint(0, 2)),
    "tabs": (tabs, lambda rng: rng.choice(("\t", "\t1", "\t\t", "\t 12\t3.5", " \t"))),
    "f80": (f80, lambda rng: rng.choice((0, 0, 7, 1234))),
    "blank": (blank_lines, lambda rng: None),
}


def runs_of(m, shape, count):
    """`count` reflections of one shape, its parameter drawn anew every 1 to 20 of them."""
    make, draw = SHAPES[shape]
    lines, left = [], 0
    for _ in range(count):
        if left == 0:
            p, left = draw(m.rng), m.rng.randint(1, 20)
        lines += make(m, p)
        left -= 1
    return lines


def cut_last_end(lines):
    """No line end on the last line that holds anything."""
    while lines and lines[-1].blank():
        lines.pop()
    lines[-1].end = ""
    return lines


def shape_file(shape, size):
    which, order = list(SHAPES).index(shape), SIZES.index(size)
    lines = runs_of(Maker(len(SIZES) * which + order), shape, size)
    # Half of each shape's files, and half of each size's, end without a line end.
    return cut_last_end(lines) if (which + order) % 2 else lines


def mixed_file(seed, ending):
    """The shapes interleaved in runs of random length, some thousands of lines, ending in one
    of the ways a file ends."""
    m = Maker(1000 + seed)
    lines = []
    while len(lines) < 3000 + 300 * seed:
        shape = m.rng.choice(list(SHAPES))
        lines += runs_of(m, shape, m.rng.choice((1, 1, 2, 3, 4, 5, 15, 16, 17, 33, 40, 150)))
        if m.rng.random() < 0.15:
            lines += [Line("") for _ in range(m.rng.choice((1, 1, 2, 3, 17)))]
    while lines[-1].blank():  # the last line before the end of the data is a reflection
        lines.pop()
    if ending == "no-end":
        cut_last_end(lines)
    elif ending in ("terminated", "terminated-blanks"):
        lines.append(Line(END_RECORD, last=True))
    if ending in ("terminated-blanks", "blanks"):
        lines += [Line("") for _ in range(3)]
    return lines


def cases():
    for shape in SHAPES:
        for size in SIZES:
            yield "%s-%d.hkl" % (shape, size), (lambda s=shape, z=size: shape_file(s, z))
    for seed, ending in enumerate(("lf", "no-end", "terminated", "terminated-blanks", "blanks")):
        yield "mixed-%s.hkl" % ending, (lambda s=seed, e=ending: mixed_file(s, e))


# ---- what each reading must give, worked out from the lines


def shown(text):
    """A line as twinpair shows it: bytes outside printable ASCII, and backslashes, as \\xHH."""
    return "".join(c if " " <= c <= "~" and c != "\\" else "\\x%02x" % ord(c) for c in text)


def reading(lines, classic):
    """The lines counted as read, the wrong-format ones (line number, text as read), the
    reflections, and the number of lines after the terminating record that are not blank (None
    without one). brelk_r's reading counts every line before the terminating record and takes a
    carriage return for a character; the HKLF 4 reading drops a carriage return before the line
    feed and counts no blank line at the end of the file or after the terminating record."""
    data, after = lines, None
    for i, line in enumerate(lines):
        if line.terminator:
            data, rest = lines[:i], lines[i + 1:]
            after = sum(not r.blank() for r in rest)
            break
    if not classic and after is None:
        while data and data[-1].blank():
            data = data[:-1]
    wrong, refls = [], []
    for number, line in enumerate(data, 1):
        if line.refl is None:
            seen = line.text + ("\r" if classic and line.end == "\r\n" else "")
            wrong.append((number, seen[:80]))
        else:
            refls.append(line.refl)
    return len(data), wrong, refls, after


def twinned(refls):
    """The records of the twinned file: the twin record, then the base record."""
    out = []
    for h, k, l, fields, _, _ in refls:
        out += ["%4d%4d%4d%s  -2" % (h, k, -l, fields), "%4d%4d%4d%s   1" % (h, k, l, fields)]
    return out


def reports(name, read, wrong, after):
    """twinpair's standard error: the wrong-format lines, and the lines after the end."""
    out = ["twinpair: %s:%d: wrong reflection format: %s" % (name, n, shown(t))
           for n, t in wrong[:SHOWN_WRONG]]
    if len(wrong) > SHOWN_WRONG:
        out.append("twinpair: %s: %d more wrong-format lines not shown (%d in all)"
                   % (name, len(wrong) - SHOWN_WRONG, len(wrong)))
    if after:
        out.append("twinpair: warning: %s:%d: %d %s the terminating record (0 0 0) and %s not "
                   "read (--strict makes this an error)"
                   % (name, read + 1, after, "line follows" if after == 1 else "lines follow",
                      "is" if after == 1 else "are"))
    return out


# ---- the runs and their comparisons


class Case:
    def __init__(self, name, folder, bin_dir, orientation):
        self.name, self.folder, self.bin = name, folder, bin_dir
        self.orientation = orientation
        self.failures, self.passes = [], 0

    def run(self, program, *args, stdin=None):
        p = subprocess.run([os.path.join(self.bin, program), *args], cwd=self.folder,
                           input=stdin, capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def read_out(self, name):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return None
        with open(path, encoding="latin-1", newline="") as f:
            return f.read()

    def same(self, what, got, want):
        if got == want:
            self.passes += 1
            return
        if isinstance(want, list) and isinstance(got, list):
            i = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w),
                     min(len(got), len(want)))
            detail = "%sat %d: %r, not %r" % (
                "%d items, not %d; " % (len(got), len(want)) if len(got) != len(want) else "",
                i, got[i] if i < len(got) else "(none)", want[i] if i < len(want) else "(none)")
        else:
            detail = "%r, not %r" % (got, want)
        self.failures.append("%s: %s: %s" % (self.name, what, detail))

    def status(self, what, status, err):
        if status != 0:
            self.failures.append("%s: %s: status %d: %s" % (self.name, what, status,
                                                             err.strip()[-300:]))
            return False
        return True

    def records(self, name):
        """The lines of a written file, each with its line end checked."""
        text = self.read_out(name)
        if text is None:
            return None
        if text and not text.endswith("\n"):
            return text.split("\n") + ["(no line end)"]
        return text.split("\n")[:-1]

    def brelk_r(self, lines):
        read, wrong, refls, _ = reading(lines, classic=True)
        status, out, err = self.run("brelk_r", stdin=("%s\nb.hkl\n\n\n" % self.name).encode())
        if not self.status("brelk_r", status, err):
            return
        self.same("brelk_r: standard error", err, "")
        said = out.split("\n")
        self.same("brelk_r: wrong-format lines",
                  [said[i + 1] for i, s in enumerate(said[:-1])
                   if s == "  WRONG REFLECTION FORMAT : "],
                  [" " + t.ljust(80) for _, t in wrong])
        counts = [re.fullmatch(r"  Number %s:\s+(\d+)" % what, s)
                  for what in ("reflections read from file", "of additional reflections written "
                               "to file") for s in said]
        self.same("brelk_r: counts read and additional",
                  [int(c.group(1)) for c in counts if c], [read, len(refls)])
        self.same("brelk_r: records", self.records("b.hkl"), twinned(refls))

    def twin(self, lines, classic):
        read, wrong, refls, after = reading(lines, classic)
        what = "twin --format classic" if classic else "twin"
        status, out, err = self.run("twinpair", "twin", self.name, "-t", "brelk.dat", "-o",
                                    "t.hkl", "--force", *(["--format", "classic"] if classic
                                                          else []))
        if not self.status(what, status, err):
            return
        said = "%d reflections read from %s" % (read, self.name)
        if wrong:
            said += " (%d of them wrong-format lines)" % len(wrong)
        self.same(what + ": summary", out.split("\n"),
                  [said, "%d additional reflections written to t.hkl" % len(refls), ""])
        got = err.split("\n")[:-1]
        if classic:  # brelk_r does not look past the terminating record: no count to agree with
            got = [g for g in got if "the terminating record" not in g]
        self.same(what + ": standard error", got, reports(self.name, read, wrong,
                                                          None if classic else after))
        self.same(what + ": records", self.records("t.hkl"), twinned(refls) + [END_RECORD + "   0"])

    def json_of(self, what, *args):
        status, out, err = self.run("twinpair", *args, "--json")
        if not self.status(what, status, err):
            return None, None
        try:
            return json.loads(out), err
        except ValueError:
            self.failures.append("%s: %s: no JSON: %r" % (self.name, what, out[:200]))
            return None, None

    def stats_find_convert(self, lines):
        read, wrong, refls, after = reading(lines, classic=False)
        expected_err = reports(self.name, read, wrong, after)
        j, err = self.json_of("stats", "stats", self.name, "-t", "brelk.dat")
        if j is not None:
            r, a = j["reflections"], j["domains"][0]["all"]
            self.same("stats: read, wrong-format, reflections, overlapped",
                      [r["read"], r["wrong_format"], a["reflections"], a["perfect"]],
                      [read, len(wrong), len(refls), len(refls)])
            self.same("stats: standard error", err.split("\n")[:-1], expected_err)
        j, err = self.json_of("find", "find", self.orientation, self.name)
        if j is not None:
            d = j["data"]
            # l > 0 throughout: no two reflections are Friedel mates, so all are unique.
            self.same("find: read, wrong-format, reflections, unique",
                      [d["read"], d["wrong_format"], d["reflections"], d["unique"]],
                      [read, len(wrong), len(refls), len(refls)])
            self.same("find: standard error", err.split("\n")[:-1], expected_err)
        j, err = self.json_of("convert", "convert", self.name, "-o", "v.hkl", "--force")
        if j is not None:
            self.same("convert: read, wrong-format, reflections, scale",
                      [j["input"]["read"], j["input"]["wrong_format"], j["reflections"],
                       j["scale"]],
                      [read, len(wrong), len(refls), 1.0])
            self.same("convert: standard error", err.split("\n")[:-1], expected_err)
            self.same("convert: records", self.records("v.hkl"),
                      ["%4d%4d%4d%8.2f%8.2f" % (h, k, l, i, s) for h, k, l, _, i, s in refls]
                      + [END_RECORD])


def one_case(name, make, work, bin_dir, orientation):
    folder = tempfile.mkdtemp(dir=work)
    lines = make()
    with open(os.path.join(folder, name), "w", encoding="ascii", newline="") as f:
        f.write("".join(line.text + line.end for line in lines))
    with open(os.path.join(folder, "brelk.dat"), "w") as f:
        f.write(LAW)
    case = Case(name, folder, bin_dir, orientation)
    case.brelk_r(lines)
    case.twin(lines, classic=False)
    case.twin(lines, classic=True)
    case.stats_find_convert(lines)
    shutil.rmtree(folder)
    return case


def main():
    bin_dir, src = (os.path.abspath(a) for a in sys.argv[1:3])
    orientation = os.path.join(src, "examples", "domain1.dat")
    work = tempfile.mkdtemp()
    try:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            done = [pool.submit(one_case, name, make, work, bin_dir, orientation)
                    for name, make in cases()]
            results = [d.result() for d in done]
    finally:
        shutil.rmtree(work)
    failures = [f for c in results for f in c.failures]
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (sum(c.passes for c in results), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
