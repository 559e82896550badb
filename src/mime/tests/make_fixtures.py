#!/usr/bin/env python3
"""Writes the real-world message fixtures of the MIME decoder tests.

Each message imitates the structure one family of mail programs produces (boundaries, header order,
folding, encodings), built with Python's email package so that the encoding is done by an
independent encoder. For message NAME the script writes into fixtures/:

  NAME.eml            the message, CR LF line ends
  NAME.manifest       what decoding must give, one check per line, fields separated by tabs:
                        attachment  STORED-NAME  PAYLOAD-FILE   (in this order in Attachments)
                        body        SNIPPET-FILE                (its bytes occur in the message text)
                        absent      TEXT                        (does not occur in the message text)
                        header      LINE                        (one of the header lines)
  NAME.*.bin / .txt   payloads and body snippets

Everything is deterministic (fixed boundaries, dates and seeded payloads), so running the script
again reproduces the committed files byte for byte. Run: python3 make_fixtures.py
"""

import os
import random
import sys
from email import encoders, policy
from email.generator import BytesGenerator
from email.message import EmailMessage
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.charset import Charset, QP
import io

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def payload(seed, size):
    return random.Random(seed).randbytes(size)


def as_crlf_bytes(msg, pol):
    out = io.BytesIO()
    BytesGenerator(out, policy=pol.clone(linesep="\r\n")).flatten(msg)
    return out.getvalue()


class Fixture:
    def __init__(self, name):
        self.name = name
        self.checks = []
        self.files = {}

    def attachment(self, stored_name, data):
        fname = "%s.%d.bin" % (self.name, len(self.files))
        self.files[fname] = data
        self.checks.append("attachment\t%s\t%s" % (stored_name, fname))

    def body(self, text):
        fname = "%s.%d.txt" % (self.name, len(self.files))
        self.files[fname] = text.replace("\n", "\r\n").encode("utf-8")
        self.checks.append("body\t%s" % fname)

    def absent(self, text):
        self.checks.append("absent\t%s" % text)

    def header(self, line):
        self.checks.append("header\t%s" % line)

    def write(self, message_bytes):
        with open(os.path.join(HERE, self.name + ".eml"), "wb") as f:
            f.write(message_bytes)
        for fname, data in self.files.items():
            with open(os.path.join(HERE, fname), "wb") as f:
                f.write(data)
        with open(os.path.join(HERE, self.name + ".manifest"), "w", newline="\n") as f:
            f.write("\n".join(self.checks) + "\n")


def common_headers(msg, sender, subject, day):
    msg["From"] = sender
    msg["To"] = "Anna Berg <anna@example.org>"
    msg["Subject"] = subject
    msg["Date"] = "Tue, %02d Mar 2024 10:15:00 +0100" % day
    msg["Message-ID"] = "<%s.%d@example.net>" % (subject.replace(" ", "-").lower(), day)


def thunderbird():
    """multipart/mixed, format=flowed 7bit text, a PDF named in both Content-Type and -Disposition."""
    fx = Fixture("thunderbird")
    text = "Hi Anna,\n\nthe invoice is attached.\n\nRegards,\nBob\n"
    pdf = b"%PDF-1.4\n" + payload(1, 5000) + b"\n%%EOF\n"
    msg = MIMEMultipart("mixed", boundary="------------Zx1pQ8kLm3Nb7Vc2Df5Gh9Jk")
    common_headers(msg, "Bob Stone <bob@example.net>", "Invoice 2024", 5)
    msg["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Thunderbird/115.8.0"
    msg["Content-Language"] = "en-US"
    msg.preamble = "This is a multi-part message in MIME format."
    body = MIMEText(text, "plain", "utf-8")
    del body["Content-Transfer-Encoding"]
    body.set_param("format", "flowed")
    body["Content-Transfer-Encoding"] = "7bit"
    body.set_payload(text)
    msg.attach(body)
    att = MIMEBase("application", "pdf", name="invoice-2024.pdf")
    att.add_header("Content-Disposition", "attachment", filename="invoice-2024.pdf")
    att.set_payload(pdf)
    encoders.encode_base64(att)
    msg.attach(att)
    fx.header("Subject: Invoice 2024")
    fx.body("\n" + text)
    fx.attachment("invoice-2024.pdf", pdf)
    fx.write(as_crlf_bytes(msg, policy.compat32))


def outlook():
    """Nested multipart/alternative with quoted-printable text and HTML, then two attachments with
    long folded Content-Disposition fields (size and dates after the file name)."""
    fx = Fixture("outlook")
    text = ("Hello Anna,\n\nplease find the quarterly report attached. The figures = final.\n\n"
            "Kind regards\nCarla\n")
    html = ("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=us-ascii\"></head>"
            "<body><p>Hello Anna,</p><p>please find the quarterly report attached.</p></body></html>\n")
    docx = b"PK\x03\x04" + payload(2, 20000)
    png = b"\x89PNG\r\n\x1a\n" + payload(3, 3000)
    msg = MIMEMultipart("mixed", boundary="_004_DB7PR01MB5432ABCDEFprod_")
    common_headers(msg, "Carla Mendes <carla@example.com>", "Quarterly report", 6)
    msg["Thread-Topic"] = "Quarterly report"
    msg["Thread-Index"] = "AdpuZ3N0b3JlIGEgdGVzdCBtZXNzYWdl"
    msg["Accept-Language"] = "en-US"
    msg["X-MS-Has-Attach"] = "yes"
    alt = MIMEMultipart("alternative", boundary="_000_DB7PR01MB5432ABCDEFprod_")
    qp = Charset("us-ascii")
    qp.body_encoding = QP
    for sub, content in (("plain", text), ("html", html)):
        part = MIMEText("", sub, None)
        del part["Content-Transfer-Encoding"]
        part.set_payload(content, qp)
        alt.attach(part)
    msg.attach(alt)
    for name, data, maintype, subtype in (
        ("Quarterly Report.docx", docx, "application",
         "vnd.openxmlformats-officedocument.wordprocessingml.document"),
        ("image001.png", png, "image", "png"),
    ):
        att = MIMEBase(maintype, subtype, name=name)
        att["Content-Description"] = name
        att.add_header("Content-Disposition", "attachment", filename=name, size=str(len(data)),
                       **{"creation-date": "Tue, 06 Mar 2024 09:00:00 GMT",
                          "modification-date": "Tue, 06 Mar 2024 09:00:00 GMT"})
        att.set_payload(data)
        encoders.encode_base64(att)
        msg.attach(att)
    fx.header("Thread-Topic: Quarterly report")
    # The alternative is not unpacked: its delimiter lines and the still-encoded text stay.
    fx.body("--_000_DB7PR01MB5432ABCDEFprod_\nContent-Type: text/plain; charset=\"us-ascii\"\n")
    fx.body("The figures =3D final.")
    fx.body("--_000_DB7PR01MB5432ABCDEFprod_--\n")
    fx.attachment("Quarterly Report.docx", docx)
    fx.attachment("image001.png", png)
    fx.absent("UEsDB")  # the start of the docx in Base64
    fx.write(as_crlf_bytes(msg, policy.compat32))


def apple_mail():
    """Boundary holding "=", quoted-printable UTF-8 text with long soft-broken lines, an inline
    image whose fields are folded with tabs, and a text part after the image."""
    fx = Fixture("apple_mail")
    text = ("Hi Anna,\n\nhere is the photo from the caf\u00e9 on the lake \u2013 the light was "
            "wonderful that evening and I thought you might like to have it for the calendar "
            "you are making this year.\n\nLove,\nDaniel\n")
    after = "Sent from my phone\n"
    jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF" + payload(4, 12000) + b"\xff\xd9"
    boundary = "Apple-Mail=_8C2F1A3E-4B5D-4E6F-9A7B-1C2D3E4F5A6B"
    head = ("Content-Type: multipart/mixed;\r\n\tboundary=\"%s\"\r\n" % boundary)
    parts = []
    qp = Charset("utf-8")
    qp.body_encoding = QP
    t = MIMEText("", "plain", None)
    del t["Content-Transfer-Encoding"]
    t.set_payload(text, qp)
    parts.append(("Content-Transfer-Encoding: quoted-printable\r\n"
                  "Content-Type: text/plain;\r\n\tcharset=utf-8\r\n\r\n").encode() +
                 t.get_payload().replace("\n", "\r\n").encode())
    b64 = MIMEBase("image", "jpeg")
    b64.set_payload(jpeg)
    encoders.encode_base64(b64)
    parts.append(("Content-Disposition: inline;\r\n\tfilename=photo.jpg\r\n"
                  "Content-Type: image/jpeg;\r\n\tx-unix-mode=0644;\r\n\tname=\"photo.jpg\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n").encode() +
                 b64.get_payload().replace("\n", "\r\n").encode())
    parts.append(("Content-Transfer-Encoding: 7bit\r\nContent-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\n"
                  + after.replace("\n", "\r\n")).encode())
    message = "From: Daniel Roth <daniel@example.net>\r\nMime-Version: 1.0\r\n".encode()
    message += head.encode()
    message += ("Subject: Photo\r\nDate: Thu, 7 Mar 2024 18:40:12 +0100\r\n"
                "To: Anna Berg <anna@example.org>\r\nMessage-Id: <A1B2C3D4-0001@example.net>\r\n"
                "X-Mailer: Apple Mail (2.3774.500.171.1.1)\r\n\r\n\r\n").encode()
    for p in parts:
        message += b"--" + boundary.encode() + b"\r\n" + p
        if not p.endswith(b"\r\n"):
            message += b"\r\n"
        message += b"\r\n"
    message += b"--" + boundary.encode() + b"--\r\n"
    fx.header("X-Mailer: Apple Mail (2.3774.500.171.1.1)")
    fx.body(text.rstrip("\n") + "\n")
    fx.body("\n" + after)
    fx.attachment("photo.jpg", jpeg)
    fx.absent("=C3=A9")
    fx.write(message)


def python_default():
    """The email package's own defaults: "=====" boundaries, a MIME-Version in every part, two
    attachments with the same name, and a long name written as RFC 2231 continuations, which the
    decoder's text rules read as the odd but harmless name below."""
    fx = Fixture("python_default")
    msg = EmailMessage(policy=policy.SMTP)
    common_headers(msg, "Scanner <scanner@example.org>", "Scans", 8)
    text = "Two scans and a long-named file.\n"
    msg.set_content(text)
    scan1 = b"%PDF-1.7\n" + payload(5, 4000)
    scan2 = b"%PDF-1.7\n" + payload(6, 4100)
    longname = "a-very-long-file-name-for-the-quarterly-report-of-the-year-2024-final-version.pdf"
    long_data = payload(7, 999)
    msg.add_attachment(scan1, maintype="application", subtype="pdf", filename="scan.pdf")
    msg.add_attachment(scan2, maintype="application", subtype="pdf", filename="scan.pdf")
    msg.add_attachment(long_data, maintype="application", subtype="pdf", filename=longname)
    msg.set_boundary("===============0123456789012345678==")
    raw = as_crlf_bytes(msg, policy.SMTP)
    assert b"filename*0*=us-ascii''" in raw, "the long name is expected as RFC 2231 continuations"
    fx.header("Subject: Scans")
    fx.body("\n" + text)
    fx.attachment("scan.pdf", scan1)
    fx.attachment("scan(1).pdf", scan2)
    fx.attachment("0*=us-ascii''a-very-long-file-name-for-the-quarterly-report-of-the-", long_data)
    fx.write(raw)


def single_part():
    """Two single-part messages: quoted-printable text, and text sent in Base64 (which becomes a
    time-stamp file, the tests fix the time stamp to 45000.5)."""
    fx = Fixture("single_qp")
    text = ("Dear customer,\n\nyour order #4711 has shipped. Total: 49,90 \u20ac \u2013 thank you for "
            "shopping with us; tracking details follow in a separate message.\n")
    msg = EmailMessage(policy=policy.SMTP)
    common_headers(msg, "Shop <noreply@shop.example>", "Order shipped", 9)
    msg.set_content(text, cte="quoted-printable")
    fx.header("Subject: Order shipped")
    fx.body(text)
    fx.absent("=E2=82=AC")
    fx.write(as_crlf_bytes(msg, policy.SMTP))

    fx = Fixture("single_base64")
    msg = EmailMessage(policy=policy.SMTP)
    common_headers(msg, "Phone <phone@example.org>", "Note", 10)
    note = "A note written on a phone: caf\u00e9 \u00fcber alles.\n"
    msg.set_content(note, cte="base64")
    fx.header("Subject: Note")
    # Text is put into canonical form (CR LF line ends) before it is encoded.
    fx.attachment("45000.5.dat", note.replace("\n", "\r\n").encode("utf-8"))
    fx.write(as_crlf_bytes(msg, policy.SMTP))


def main():
    os.makedirs(HERE, exist_ok=True)
    for make in (thunderbird, outlook, apple_mail, python_default, single_part):
        make()
    return 0


if __name__ == "__main__":
    sys.exit(main())
