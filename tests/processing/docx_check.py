"""Reads a DOCX file as other programs do and prints what they see as JSON:
the archive check, the part names, the paragraphs with their runs, indents
and list numbering, and the custom properties."""

import json
import sys
import zipfile
import xml.etree.ElementTree as ET

import docx

EMU_PER_TWIP = 635
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def twips(length):
    return None if length is None else int(round(length / EMU_PER_TWIP))


def numbering_levels(path):
    """Each list instance's levels from word/numbering.xml: numId -> ilvl ->
    format, marker text, start (an override in the instance first) and indent."""
    with zipfile.ZipFile(path) as archive:
        if "word/numbering.xml" not in archive.namelist():
            return {}
        root = ET.fromstring(archive.read("word/numbering.xml"))

    def val(element, name):
        found = element.find(f"{W}{name}")
        return None if found is None else found.get(f"{W}val")

    abstract = {}
    for a in root.findall(f"{W}abstractNum"):
        levels = {}
        for lvl in a.findall(f"{W}lvl"):
            ind = lvl.find(f"{W}pPr/{W}ind")
            levels[int(lvl.get(f"{W}ilvl"))] = {
                "format": val(lvl, "numFmt"), "marker": val(lvl, "lvlText"), "start": int(val(lvl, "start") or 0),
                "left": None if ind is None else int(ind.get(f"{W}left") or ind.get(f"{W}start") or 0),
                "hanging": None if ind is None else int(ind.get(f"{W}hanging") or 0)}
        abstract[a.get(f"{W}abstractNumId")] = levels
    instances = {}
    for num in root.findall(f"{W}num"):
        levels = {k: dict(v) for k, v in abstract.get(val(num, "abstractNumId"), {}).items()}
        for override in num.findall(f"{W}lvlOverride"):
            start = override.find(f"{W}startOverride")
            level = int(override.get(f"{W}ilvl"))
            if start is not None and level in levels:
                levels[level]["start"] = int(start.get(f"{W}val"))
        instances[int(num.get(f"{W}numId"))] = levels
    return instances


def paragraph_lists(document, path):
    """Per paragraph of python-docx, its list numbering (numPr) or None: the
    instance, level, format, marker, indent and the number Word shows, counted
    per instance from its start."""
    levels = numbering_levels(path)
    counters = {}
    out = []
    for p in document.paragraphs:
        ppr = p._p.pPr
        numpr = None if ppr is None else ppr.numPr
        if numpr is None or numpr.numId is None or numpr.numId.val == 0:
            out.append(None)
            continue
        num_id = numpr.numId.val
        level = numpr.ilvl.val if numpr.ilvl is not None else 0
        found = levels.get(num_id, {}).get(level)
        if found is None:
            out.append({"num": num_id, "level": level, "format": None})
            continue
        shown = counters.get((num_id, level))
        shown = found["start"] if shown is None else shown + 1
        counters[(num_id, level)] = shown
        out.append(dict(found, num=num_id, level=level, number=shown))
    return out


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
        w = W
        defaults = ET.fromstring(archive.read("word/styles.xml")).find(f"{w}docDefaults/{w}rPrDefault/{w}rPr")
        report["font"] = [defaults.find(f"{w}rFonts").get(f"{w}ascii"), defaults.find(f"{w}sz").get(f"{w}val")]
        report["title"] = ET.fromstring(archive.read("docProps/core.xml")).find(
            "{http://purl.org/dc/elements/1.1/}title").text or ""
    document = docx.Document(path)
    paragraphs = []
    for p, listed in zip(document.paragraphs, paragraph_lists(document, path)):
        fmt = p.paragraph_format
        paragraphs.append({
            "text": p.text,
            "style": p.style.name if p.style is not None else "",
            "left": twips(fmt.left_indent),
            "first": twips(fmt.first_line_indent),
            "list": listed,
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
