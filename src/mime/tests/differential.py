#!/usr/bin/env python3
"""Differential test of the full reading against Python's email package (policy default).

Runs mime_read over a corpus (generated messages and the given message files) and compares, for
each message, what Python's parser reads in it under the same rules of what goes where:

- attachments: the names (get_filename(), made safe as the program makes them, or the typed name
  of an unnamed part) and bytes (get_payload(decode=True)), in order;
- the message text: every text/plain part read as text (get_content(), line ends as CR LF), in
  order, where the message has one (HTML renderings are not compared).

With --real-mail it reads the real mail that scripts/fetch-mail-corpus fetched as well (exit
status 77, skipped, when it is not there).

Prints each difference, the tally of each source, then "N passed, M failed", and exits 1 when
fewer than --min-agreement of the messages agree.
"""
import argparse
import email
import email.policy
import os
import random
import re
import subprocess
import sys
import tempfile

from email.message import EmailMessage

def program_extensions():
    """The typed names the program gives unnamed parts, read from its own table."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "full_reading.cc")
    with open(source, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("kExtensions = {"):]
    table = table[:table.index("};")]
    return dict(re.findall(r'\{"([^"]+)", "(\.[^"]+)"\}', table))


EXTENSIONS = program_extensions()
MAX_NAME = 247


def safe_name(name):
    if name is None:
        return ""
    raw = name.encode("utf-8", "surrogateescape")
    for sep in (b"\\", b"/", b":"):
        raw = raw.rsplit(sep, 1)[-1]
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c < 0x20 or c == 0x7F:
            out += b"_"
        elif c == 0xC2 and i + 1 < len(raw) and 0x80 <= raw[i + 1] <= 0x9F:
            out += b"_"
            i += 1
        else:
            out.append(c)
        i += 1
    if out.strip(b".") == b"":
        return ""
    if len(out) > MAX_NAME:
        dot = out.rfind(b".")
        ext = out[dot:] if dot > 0 and len(out) - dot <= 32 else b""
        stem = out[: len(out) - len(ext)][: MAX_NAME - len(ext)]
        while stem and (stem[-1] & 0xC0) == 0x80:
            stem = stem[:-1]
        if stem and stem[-1] >= 0xC0:
            stem = stem[:-1]
        out = stem + ext
    return out.decode("utf-8", "surrogateescape")


def extension(ctype):
    if ctype in EXTENSIONS:
        return EXTENSIONS[ctype]
    if ctype.startswith("text/"):
        return ".txt"
    if ctype.startswith("multipart/"):
        return ".eml"
    return ".bin"


def is_attachment(part):
    return part.get_content_disposition() == "attachment" or safe_name(part.get_filename()) != ""


def leaf_kind(part):
    if is_attachment(part):
        return None
    ctype = part.get_content_type()
    if part.get_content_maintype() == "multipart":
        ctype = "text/plain"  # a multipart that could not be split is read as text
    return {"text/plain": "plain", "text/html": "html"}.get(ctype)


def holds(part, kind):
    if part.is_multipart():
        return any(holds(p, kind) for p in part.iter_parts())
    return leaf_kind(part) == kind


def lines(data):
    """Line ends of a text made alike: a text's line end is CR LF on the wire, whatever each
    reading gives for it."""
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")


def text_of(part):
    """A text part as the program is to give it: converted from its charset, or, where the bytes
    are not text of that charset (or the charset is unknown), the bytes as they are, which the
    program keeps and says so in the index. Python gives U+FFFD for each byte it cannot read
    there; its text is compared where the bytes fit the charset."""
    data = part.get_payload(decode=True) or b""
    charset = part.get_content_charset("us-ascii")
    try:
        data.decode(charset)
    except (LookupError, UnicodeError):
        return crlf(data.decode("utf-8", "surrogateescape"))
    try:
        return crlf(part.get_content())
    except (LookupError, UnicodeError):
        return None


def crlf(text):
    return text.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\r\n")


class Reading:
    def __init__(self):
        self.texts = []
        self.files = []  # (name, bytes or None for a message kept whole)
        self.unnamed = 0
        self.has_plain = False
        self.rendered_html = False  # the program renders it into the message file: text not compared

    def save(self, part, ctype):
        name = safe_name(part.get_filename())
        if not name:
            self.unnamed += 1
            name = "45000.5" + ("-%d" % self.unnamed if self.unnamed > 1 else "") + extension(ctype)
        if ctype.startswith("message/") or part.is_multipart():
            self.files.append((name, None))  # kept as it stands: its bytes are not Python's to give
            return
        data = part.get_payload(decode=True) or b""
        if ctype.startswith("text/"):
            data = lines(data)
        self.files.append((name, data))

    def walk(self, part, for_text, depth=0):
        if part.is_multipart():
            children = list(part.iter_parts())
            if part.get_content_maintype() == "message":
                self.save(part, part.get_content_type())  # a message inside is one file, not opened
                return
            if for_text and part.get_content_subtype() == "alternative":
                chosen = None
                for kind in ("plain", "html"):
                    for i in range(len(children) - 1, -1, -1):
                        if holds(children[i], kind):
                            chosen = i
                            break
                    if chosen is not None:
                        break
                for i, child in enumerate(children):
                    self.walk(child, chosen is None or i == chosen, depth + 1)
                return
            for child in children:
                self.walk(child, for_text, depth + 1)
            return
        kind = leaf_kind(part)
        ctype = part.get_content_type()
        if for_text and kind == "plain":
            self.has_plain = True
            self.texts.append(text_of(part))
        elif for_text and kind == "html":
            self.rendered_html = True
            self.save(part, ctype)
        else:
            self.save(part, ctype)


def compare(path, out):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    ref = Reading()
    ref.walk(msg, True)
    problems = []
    with open(os.path.join(out, "manifest.tsv"), "rb") as f:
        manifest = [line.split(b"\t") for line in f.read().splitlines() if line and not line.startswith(b"#")]
    got_names = [m[0].decode("utf-8", "surrogateescape") for m in manifest]
    want_names = [n for n, _ in ref.files]
    # The program gives a taken name the next free "(n)" variant, going on for each name after
    # the variant it claimed last; Python's names may repeat.
    taken = {"message.txt", "manifest.tsv"}
    next_variant = {}
    want_unique = []
    for n in want_names:
        k = next_variant.get(n, 0)
        while True:
            dot = n.rfind(".")
            candidate = n if k == 0 else (n[:dot] if dot >= 0 else n) + "(%d)" % k + (n[dot:] if dot >= 0 else "")
            if candidate not in taken:
                break
            k += 1
        taken.add(candidate)
        next_variant[n] = k + 1
        want_unique.append(candidate)
    if got_names != want_unique:
        problems.append("names: program %r, python %r" % (got_names, want_unique))
    else:
        for (name, data) in zip(got_names, [d for _, d in ref.files]):
            if data is None:
                continue
            with open(os.path.join(out.encode(), name.encode("utf-8", "surrogateescape")), "rb") as f:
                got = f.read()
            ctype = [m[1] for m in manifest if m[0].decode("utf-8", "surrogateescape") == name][0].decode()
            if ctype.startswith("text/"):
                got = lines(got)
            if got != data:
                problems.append("bytes of %s: program %d bytes, python %d" % (name, len(got), len(data)))
    if ref.has_plain and not ref.rendered_html and None not in ref.texts:
        with open(os.path.join(out, "message.txt"), "rb") as f:
            body = f.read().decode("utf-8", "surrogateescape")
        want = "".join(t if t.endswith("\r\n") or not t else t + "\r\n" for t in ref.texts)
        if body != want:
            problems.append("text: program %r, python %r" % (body[:200], want[:200]))
    return problems


# Generated cases: what real mail lacks in number (depth, charsets, name encodings).
CHARSETS = [("utf-8", "Grüße, 日本語 — ok"), ("iso-8859-1", "café crème"), ("iso-8859-15", "prix: 5 €"),
            ("windows-1252", "“quoted” – dash €"), ("koi8-r", "привет мир"), ("shift_jis", "日本語のテキスト"),
            ("iso-2022-jp", "日本語"), ("euc-kr", "한국어 텍스트"), ("gb2312", "中文文本"), ("big5", "中文"),
            ("iso-8859-7", "ελληνικά"), ("windows-1251", "кириллица"), ("iso-8859-2", "zażółć")]
NAMES = ["report.pdf", "été 2024.pdf", "日本語の資料.pdf", "a" * 300 + ".pdf", "naïve résumé.docx",
         "../../etc/passwd", "tab\tname.txt", "Ünïcödé ñame with a long tail to fold over lines.zip"]


def make_leaf(rng, depth_note):
    kind = rng.choice(["text", "text", "html", "image", "pdf", "named-text"])
    if kind == "text":
        charset, text = rng.choice(CHARSETS)
        part = EmailMessage()
        part.set_content("%s (%s)\nline two\n" % (text, depth_note), charset=charset,
                         cte=rng.choice(["base64", "quoted-printable", None]) if charset not in ("utf-16", "iso-2022-jp") else "base64")
        return part
    if kind == "html":
        part = EmailMessage()
        part.set_content("<p>Hello <b>%s</b></p>" % depth_note, subtype="html")
        return part
    part = EmailMessage()
    data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2000)))
    if kind == "named-text":
        part.set_content("a named text\n", filename="notes.txt", disposition="attachment")
        return part
    maintype, subtype = ("image", "png") if kind == "image" else ("application", "pdf")
    name = rng.choice(NAMES + [None])
    part.set_content(data, maintype=maintype, subtype=subtype, disposition="attachment", filename=name)
    if name and rng.random() < 0.5:
        # RFC 2047 in the quoted name, as many mailers write it, in place of RFC 2231.
        from email.header import Header
        encoded = Header(name, "utf-8").encode()
        del part["Content-Disposition"]
        part["Content-Disposition"] = 'attachment; filename="%s"' % encoded.replace("\n", "")
    return part


def make_tree(rng, depth, max_depth):
    if depth >= max_depth or rng.random() < 0.3:
        return make_leaf(rng, "depth %d" % depth)
    sub = rng.choice(["mixed", "alternative", "related", "mixed"])
    container = EmailMessage()
    container.make_mixed()
    container.set_type("multipart/" + sub)
    for _ in range(rng.randrange(1, 4)):
        container.attach(make_tree(rng, depth + 1, max_depth))
    return container


def generate(folder, count, seed):
    rng = random.Random(seed)
    paths = []
    for i in range(count):
        root = make_tree(rng, 0, rng.choice([1, 2, 3, 5, 8]))
        if not root.is_multipart():
            msg = root
        else:
            msg = root
        msg["Subject"] = rng.choice(["plain subject", "=?utf-8?q?caf=C3=A9?= subject", "Grüße aus Köln"])
        msg["From"] = "Sender <sender@example.org>"
        msg["Message-ID"] = "<gen%d@example.org>" % i
        path = os.path.join(folder, "gen%04d.eml" % i)
        with open(path, "wb") as f:
            f.write(msg.as_bytes(policy=email.policy.default.clone(linesep="\r\n")))
        paths.append(path)
    return paths


def default_corpus():
    if os.environ.get("BRIVEL_MAIL_CORPUS"):
        return os.environ["BRIVEL_MAIL_CORPUS"]
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "brivel", "mail-corpus")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--generate", type=int, default=300)
    ap.add_argument("--seed", type=int, default=27)
    ap.add_argument("--min-agreement", type=float, default=0.98)
    ap.add_argument("--real-mail", action="store_true",
                    help="also read the real-mail corpus that scripts/fetch-mail-corpus fetched")
    ap.add_argument("--corpus", help="the corpus folder (default: where scripts/fetch-mail-corpus puts it)")
    ap.add_argument("--min-real", type=int, default=300, help="messages the real-mail corpus must hold")
    ap.add_argument("messages", nargs="*")
    args = ap.parse_args()
    real = []
    if args.real_mail:
        folder = args.corpus or default_corpus()
        if not os.path.exists(os.path.join(folder, "SOURCES.tsv")):
            print("the real-mail corpus is not fetched (%s): run scripts/fetch-mail-corpus" % folder)
            return 77
        real = sorted(os.path.join(folder, "messages", n) for n in os.listdir(os.path.join(folder, "messages")))
        if len(real) < args.min_real:
            print("the real-mail corpus in %s holds %d messages, fewer than %d" % (folder, len(real), args.min_real))
            return 1
    with tempfile.TemporaryDirectory() as work:
        gen = os.path.join(work, "gen")
        os.mkdir(gen)
        paths = generate(gen, args.generate, args.seed) + args.messages + real
        out = os.path.join(work, "out")
        os.mkdir(out)
        subprocess.run([args.tool, out] + paths, check=True)
        failed = 0
        by_source = {}  # where a message comes from: its package, or the generated set, or given files
        for k, path in enumerate(paths):
            problems = compare(path, os.path.join(out, str(k)))
            name = os.path.basename(path)
            source = name.split("--")[0] if path in real else ("generated" if k < args.generate else "given")
            tally = by_source.setdefault(source, [0, 0])
            tally[0] += 1
            if problems:
                failed += 1
                tally[1] += 1
                print("DIFF %s" % name)
                for p in problems:
                    print("  " + p)
        for source, (count, differ) in sorted(by_source.items()):
            print("  %-45s %5d messages, %3d differ" % (source, count, differ))
        passed = len(paths) - failed
        print("%d passed, %d failed" % (passed, failed))
        return 0 if passed >= args.min_agreement * len(paths) else 1


if __name__ == "__main__":
    sys.exit(main())
