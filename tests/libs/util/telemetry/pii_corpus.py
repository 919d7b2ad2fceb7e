"""Seeded generator of text lines mixing personal data of every kind the
scrubber knows, code, and non-ASCII text (odd white space, letters that fold
to ASCII, digits of other scripts). Shared by the property test and the
benchmark."""
import random

TLDS = ["kiwi", "sk", "is", "com", "org", "io", "py", "do", "co", "uk", "de", "info", "museum", "xyz", "local",
        "international", "c", "js", "rs", "go", "md", "sh", "ts", "zone", "int"]
WORDS = ["hello", "world", "main", "edit", "please", "file", "user", "data", "test", "value",
         "john", "doe", "Street", "Main", "park", "drive", "of", "March", "mar", "jan", "May",
         "ext", "Box", "PO", "the", "and", "in", "is", "it", "to", "Ave", "st", "rd", "x"]
ODD_SPACE = ["\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\xa0",
             "\u1680", "\u180e", "\u2000", "\u2009", "\u200a", "\u200b", "\u2028", "\u2029",
             "\u202f", "\u205f", "\u3000", "\ufeff"]
ODD_LETTERS = ["\u0130", "\u0131", "\u017f", "\u212a", "\u00df", "\u00e9", "\u00c9", "\u0391",
               "\u03c3", "\u0416", "\u65e5\u672c", "\U0001f600", "\u0301", "_", "\u00b2",
               "\u2460", "\u0663", "\uff11", "\u0967", "\u2163", "\u00bd", "\u02b0", "\u3005"]
DIGITS_OTHER = ["\u0660\u0661\u0662\u0663\u0664", "\uff11\uff12\uff13\uff14\uff15",
                "\u0966\u0967\u0968\u0969\u096a", "\u0661\u0662:\u0663\u0664"]
MONTHS = ["jan", "Jan.", "january", "feb", "February", "mar", "March", "APR", "april", "may",
          "jun", "June", "jul.", "july", "aug", "August", "sep", "September", "oct", "october",
          "nov", "November", "dec", "December", "\u0130an", "M\u0131y"]


def _digits(r, n):
    return "".join(r.choice("0123456789") for _ in range(n))


def _word(r):
    w = r.choice(WORDS)
    if r.random() < 0.2:
        w = w.upper()
    if r.random() < 0.1:
        w = w.replace("i", r.choice(["\u0130", "\u0131"])).replace("k", "\u212a").replace("s", "\u017f")
    return w


def _email(r):
    local = "".join(r.choice("abcdefghijklmnopqrstuvwxyz0123456789._%+-!#'") for _ in range(r.randint(1, 12)))
    domain = ".".join("".join(r.choice("abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(r.randint(1, 8)))
                      for _ in range(r.randint(1, 3)))
    e = local + "@" + domain + "." + r.choice(TLDS)
    return e.upper() if r.random() < 0.15 else e


def _link(r):
    host = ".".join(r.choice(["example", "my-site", "a", "x1", "www", "docs", "github"])
                    for _ in range(r.randint(1, 3)))
    s = r.choice(["", "", "http://", "https://", "www.", "www2.", "HTTPS://"]) + host + "." + r.choice(TLDS)
    if r.random() < 0.5:
        s += "/" + "/".join(r.choice(["path", "to", "x.html", "q?a=1&b=2", "(x)", "a.b", "\u00e9t\u00e9"])
                            for _ in range(r.randint(1, 3)))
        s += r.choice(["", ".", ",", ")", "!", "'", "\u00bb", "\u201d", "`", "/", "x"])
    if r.random() < 0.1:
        s = (s.replace("i", r.choice(["\u0130", "\u0131", "I"])).replace("k", "\u212a")
             .replace("s", "\u017f"))
    return s


def _unix_path(r):
    segs = [r.choice(["usr", "a", "b", "home", "me", "project", "src", "x", "\u00e9", "1", "__init__.py",
                      "main.c", ".git", "a.b.c"]) for _ in range(r.randint(0, 7))]
    return "/" + "/".join(segs) + r.choice(["", "/", "!", " ", "/x", ".", "/ab"])


def _win_path(r):
    head = r.choice(["C:", "c:", "D:", "\\\\server\\share", "\\\\srv.local\\c$", "\u0130:"])
    segs = [r.choice(["Users", "me", "Program Files", "x", "a.b", "dir_1"]) for _ in range(r.randint(0, 4))]
    return head + "\\" + "\\".join(segs) + r.choice(["", "\\", "\\file.txt", "\\ab"])


def _date(r):
    day = str(r.randint(0, 39)) + r.choice(["", "", "st", "nd", "rd", "th"])
    mon = r.choice(MONTHS)
    year = r.choice(["", " 2021", ", 1999", " 12345", ",2020"])
    forms = [day + " " + mon + year, day + " of " + mon + year, mon + " " + day + year,
             f"{r.randint(0, 39)}{r.choice('-./')}{r.randint(0, 39)}{r.choice('-./')}{_digits(r, r.randint(1, 5))}",
             "at 10:" + day + " " + mon]
    return r.choice(forms)


def _time(r):
    return r.choice([f"{r.randint(0, 29)}:{_digits(r, 2)}", f"{r.randint(0, 12)}:{_digits(r, 2)} pm",
                     f"{r.randint(0, 9)}a.m.", f"{r.randint(0, 9)}PM", f"{r.randint(0, 9)}:{_digits(r, 2)}a.M"])


def _phone(r):
    return r.choice([
        f"{_digits(r, 3)}-{_digits(r, 3)}-{_digits(r, 4)}", f"({_digits(r, 3)}) {_digits(r, 3)}-{_digits(r, 4)}",
        f"+1 {_digits(r, 3)} {_digits(r, 3)} {_digits(r, 4)}", f"+{_digits(r, 2)} {_digits(r, 2)} {_digits(r, 3)} {_digits(r, 4)}",
        f"(+{_digits(r, 2)}){_digits(r, 2)} {_digits(r, 3)}{_digits(r, 4)}", f"{_digits(r, 3)}.{_digits(r, 4)}",
        f"{r.choice('23456789')}{_digits(r, 2)}-{r.choice('23456789')}{_digits(r, 2)}-{_digits(r, 4)} "
        + r.choice(["ext. 12", "x123", "#4", "extension 7", "EXT", "x."]),
        f"1-{r.choice('23456789')}{_digits(r, 2)}-{_digits(r, 3)}-{_digits(r, 4)}x{_digits(r, 3)}",
        _digits(r, r.randint(7, 12)), f"{_digits(r, 3)}*{_digits(r, 3)}*{_digits(r, 4)}"])


def _ipv4(r):
    return ".".join(str(r.choice([r.randint(0, 255), r.randint(250, 299), 0, 1])) for _ in range(r.randint(3, 5)))


def _ipv6(r):
    groups = [format(r.randint(0, 65535), r.choice(["x", "X", "04x"])) for _ in range(8)]
    forms = [":".join(groups), ":".join(groups[:3]) + "::" + ":".join(groups[6:]), "::1", "fe80::1",
             "::", "::ffff:192.168.1." + str(r.randint(0, 300)), ":".join(groups[:6]) + ":10.0.0.1",
             "a::b::c", "1:2:3:4:5:6:7", ":::", "::::", "std::vector<int>", "x::y::z", "a:b", "::" + groups[0]]
    return r.choice(forms)


def _misc(r):
    b58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    return r.choice([
        "$" + r.choice(["", " ", " +", "-"]) + r.choice([_digits(r, r.randint(1, 7)), "1,234", "12,345.67", "3.5"]),
        "#" + "".join(r.choice("0123456789abcdefABCDEFg") for _ in range(r.choice([3, 4, 6, 8, 9]))),
        " ".join(_digits(r, 4) for _ in range(4)), "-".join(_digits(r, 4) for _ in range(4)), _digits(r, r.choice([15, 16, 17])),
        r.choice("13") + "".join(r.choice(b58) for _ in range(r.randint(24, 35))),
        f"{r.randint(1, 99999)} {_word(r)} {r.choice(['Street', 'st', 'AVE', 'road', 'Blvd', 'dr.', 'Court', 'parkway'])}"
        + r.choice(["", ",", " ", "\n", "x"]),
        _digits(r, 5) + r.choice(["", "-" + _digits(r, 4), " " + _digits(r, 4), "0"]),
        r.choice(["P.O. Box ", "po box ", "PO Box ", "P O Box ", "p.o.box "]) + _digits(r, r.randint(1, 5)),
        f"{_digits(r, 3)}{r.choice('- ')}{_digits(r, 2)}{r.choice('- ')}{_digits(r, 4)}",
        r.choice(["000-12-3456", "666-12-3456", "123-00-4567", "123-45-0000", "0078-05-1120"]),
    ])


def _code(r):
    return r.choice([
        "def foo(x): return x.bar.baz()", "a.b.c.d.e", "import os.path", "std::vector<int> v;",
        "obj.method().field", "if (a::b) { return c; }", "x = {'k': [1, 2.5, None]}",
        "SELECT * FROM t WHERE id=42;", "console.log(`${a}`)", "print('caf\u00e9')", "self.x.y.z.py",
        "Traceback (most recent call last):", "  File \"/home/me/x.py\", line 3", "ValueError: bad",
        "0x1F600", "1e-05", "a:b:c:d", "arr[1:2]", "http://", "mailto:", "@decorator", "\\n\\t",
    ])


def _noise(r):
    alphabet = "ab1:./@$#-_ \t" + "".join(ODD_SPACE) + "".join(ODD_LETTERS) + "".join(DIGITS_OTHER)
    return "".join(r.choice(alphabet) for _ in range(r.randint(1, 30)))


GENERATORS = [_email, _link, _date, _time, _phone, _ipv4, _ipv6, _misc, _code, _noise,
              lambda r: _word(r), lambda r: r.choice(DIGITS_OTHER), lambda r: r.choice(ODD_LETTERS)]


def line(r):
    parts = []
    if r.random() < 0.15:
        parts.append(r.choice([_unix_path, _win_path])(r))
    for _ in range(r.randint(1, 8)):
        parts.append(r.choice(GENERATORS)(r))
    seps = [" ", " ", " ", ", ", "\t", "\n", "", ": ", " (", ") "] + ODD_SPACE
    out = parts[0]
    for p in parts[1:]:
        out += r.choice(seps) + p
    if r.random() < 0.1:
        out += r.choice(["\n", " ", "\u3000", "\x1c"])
    return out


def corpus(seed, count):
    r = random.Random(seed)
    return [line(r) for _ in range(count)]
