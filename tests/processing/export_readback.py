"""Reads an exported file as other programs do and prints what they saw as
JSON, for the export tests to compare with the recording's text.

  md PATH     cmark's HTML: the tags it made and the text of each block
  docx PATH   python-docx: the paragraphs, their styles, list numbering and
              the styled runs
  office PATH LibreOffice's plain-text conversion (exit 77 without soffice)
  eml PATH    Python's email package: headers, both parts, the HTML's text
  subtitles PATH   ffmpeg's reading, written out again as SRT: the cue texts
  pdf PATH    pdftotext page by page in content order (-raw, which keeps
              lines ending in "-" as they are): the lines of each page; and
              the whole text in reading order
"""

import email
import email.policy
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile


class TextAndTags(html.parser.HTMLParser):
    BLOCKS = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "li", "hr", "pre", "blockquote", "br"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = set()
        self.blocks = []
        self.current = []

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag in self.BLOCKS:
            self.flush()

    def handle_endtag(self, tag):
        if tag in self.BLOCKS:
            self.flush()

    def handle_data(self, data):
        self.current.append(data)

    def flush(self):
        text = "".join(self.current)
        if text.strip():
            self.blocks.append(text)
        self.current = []


def html_text(markup):
    parser = TextAndTags()
    parser.feed(markup)
    parser.close()
    parser.flush()
    return {"tags": sorted(parser.tags), "blocks": parser.blocks}


def read_md(path):
    out = subprocess.run(["cmark", "--to", "html", path], check=True, capture_output=True).stdout.decode()
    return html_text(out)


def read_docx(path):
    import docx
    from docx_check import paragraph_lists

    document = docx.Document(path)
    paragraphs = []
    for p, listed in zip(document.paragraphs, paragraph_lists(document, path)):
        paragraphs.append({
            "list": listed,
            "text": p.text,
            "style": p.style.name if p.style is not None else "",
            "left": p.paragraph_format.left_indent is not None,
            "italic": sum(len(r.text) for r in p.runs if r.italic),
            "bold": sum(len(r.text) for r in p.runs if r.bold),
            "underline": sum(len(r.text) for r in p.runs if r.underline),
        })
    return {"paragraphs": paragraphs}


def read_office(path):
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if soffice is None:
        sys.exit(77)
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, HOME=out)
        subprocess.run([soffice, "--headless", "--norestore", "--convert-to", "txt:Text (encoded):UTF8", "--outdir",
                        out, path], check=True, capture_output=True, env=env, timeout=100)
        name = os.path.splitext(os.path.basename(path))[0] + ".txt"
        with open(os.path.join(out, name), encoding="utf-8-sig") as f:
            return {"text": f.read()}


def read_eml(path):
    with open(path, "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    header_lines = raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    words = [w for line in header_lines for w in line.split() if w.startswith(b"=?")]
    parts = {}
    for part in message.walk():
        if part.get_content_maintype() == "text":
            parts[part.get_content_subtype()] = part.get_content()
    seen = html_text(parts.get("html", ""))
    return {
        "subject": str(message["subject"]),
        "defects": len(message.defects) + sum(len(p.defects) for p in message.walk()),
        "longest_encoded_line": max((len(line) for line in header_lines if b"=?" in line), default=0),
        "longest_encoded_word": max((len(w) for w in words), default=0),
        "encoded_words": len(words),
        "plain": parts.get("plain", ""),
        "html_blocks": seen["blocks"],
        "html_tags": seen["tags"],
    }


def read_subtitles(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "srt", "-"], capture_output=True)
    if out.returncode != 0:
        return {"ok": False, "error": out.stderr.decode(errors="replace"), "cues": []}
    cues = []
    for block in out.stdout.decode().replace("\r\n", "\n").split("\n\n"):
        lines = block.strip("\n").split("\n")
        if len(lines) >= 2 and "-->" in lines[1]:
            cues.append({"time": lines[1], "text": "\n".join(lines[2:])})
    return {"ok": True, "cues": cues}


# The direction marks pdftotext puts around right-to-left text it reordered.
BIDI_MARKS = dict.fromkeys([0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069])


def read_pdf(path):
    info = subprocess.run(["pdfinfo", path], check=True, capture_output=True).stdout.decode()
    pages = int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))
    out = []
    for page in range(1, pages + 1):
        text = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", "-f", str(page), "-l", str(page), path, "-"],
                              check=True, capture_output=True).stdout.decode()
        text = text.translate(BIDI_MARKS)
        out.append([line for line in text.replace("\f", "").split("\n") if line.strip()])
    reading = subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], check=True, capture_output=True).stdout.decode()
    return {"pages": out, "text": reading.translate(BIDI_MARKS)}


if __name__ == "__main__":
    readers = {"md": read_md, "docx": read_docx, "office": read_office, "eml": read_eml,
               "subtitles": read_subtitles, "pdf": read_pdf}
    json.dump(readers[sys.argv[1]](sys.argv[2]), sys.stdout, ensure_ascii=False)
