"""Reads a DOCX file as other programs do and prints what they see as JSON:
the archive check, the part names, the paragraphs with their runs and
indents, and the custom properties."""

import json
import sys
import zipfile
import xml.etree.ElementTree as ET

import docx

EMU_PER_TWIP = 635


def twips(length):
    return None if length is None else int(round(length / EMU_PER_TWIP))


def main(path):
    report = {}
    with zipfile.ZipFile(path) as archive:
        report["testzip"] = archive.testzip()
        report["parts"] = archive.namelist()
        report["entries"] = [
            {"name": i.filename, "date": list(i.date_time), "extra": len(i.extra), "comment": len(i.comment),
             "utf8": bool(i.flag_bits & 0x800), "method": i.compress_type}
            for i in archive.infolist()
        ]
        custom = []
        if "docProps/custom.xml" in archive.namelist():
            root = ET.fromstring(archive.read("docProps/custom.xml"))
            for prop in root:
                value = prop[0]
                custom.append({"name": prop.get("name"), "pid": prop.get("pid"), "fmtid": prop.get("fmtid"),
                               "type": value.tag.split("}")[1], "value": value.text})
        report["custom"] = custom
        w = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
        defaults = ET.fromstring(archive.read("word/styles.xml")).find(f"{w}docDefaults/{w}rPrDefault/{w}rPr")
        report["font"] = [defaults.find(f"{w}rFonts").get(f"{w}ascii"), defaults.find(f"{w}sz").get(f"{w}val")]
        report["title"] = ET.fromstring(archive.read("docProps/core.xml")).find(
            "{http://purl.org/dc/elements/1.1/}title").text or ""
    document = docx.Document(path)
    paragraphs = []
    for p in document.paragraphs:
        fmt = p.paragraph_format
        paragraphs.append({
            "text": p.text,
            "style": p.style.name if p.style is not None else "",
            "left": twips(fmt.left_indent),
            "first": twips(fmt.first_line_indent),
            "runs": [{"text": r.text, "bold": bool(r.bold), "italic": bool(r.italic),
                      "underline": bool(r.underline), "pt": r.font.size.pt if r.font.size else None}
                     for r in p.runs],
        })
    report["paragraphs"] = paragraphs
    section = document.sections[0]
    report["page"] = [twips(section.page_width), twips(section.page_height)]
    report["margins"] = [twips(section.top_margin), twips(section.bottom_margin), twips(section.left_margin),
                         twips(section.right_margin), twips(section.header_distance),
                         twips(section.footer_distance)]
    json.dump(report, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
