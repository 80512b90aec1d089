#!/usr/bin/env python3
"""Writes a bzip2-compressed tar archive for the model installer's tests.

Usage: make_model_archives.py SPEC.json

SPEC: {"out": path, "format": "pax" | "gnu" | "ustar" (default pax),
       "streams": 1 | 2 (2: the tar bytes split into two bzip2 streams),
       "entries": [entry, ...]}
entry: {"name": text | "name_hex": bytes in hex,
        "kind": "file" (default) | "dir" | "symlink" | "hardlink" | "fifo",
        "data": text, "fill": n (n bytes of a repeating pattern),
        "target": link target,
        "claim": n (the header's size field says n, whatever follows)}
"""

import bz2
import io
import json
import sys
import tarfile

FORMATS = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}
BLOCK = 512


def entry_name(entry):
    if "name_hex" in entry:
        return bytes.fromhex(entry["name_hex"]).decode("utf-8", "surrogateescape")
    return entry["name"]


def entry_data(entry):
    if "fill" in entry:
        pattern = bytes(range(251))
        n = entry["fill"]
        return (pattern * (n // len(pattern) + 1))[:n]
    return entry.get("data", "").encode("utf-8")


def patch_size(raw, header_at, claim):
    """Rewrites a ustar header's size field and its checksum by hand:
    tarfile refuses a size beyond the data that follows."""
    header = bytearray(raw[header_at:header_at + BLOCK])
    header[124:136] = ("%011o" % claim).encode("ascii") + b"\0"
    header[148:156] = b" " * 8
    checksum = sum(header)
    header[148:156] = ("%06o" % checksum).encode("ascii") + b"\0 "
    raw[header_at:header_at + BLOCK] = header


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    buffer = io.BytesIO()
    claims = []
    with tarfile.open(fileobj=buffer, mode="w", format=FORMATS[spec.get("format", "pax")],
                      encoding="utf-8", errors="surrogateescape") as tar:
        for entry in spec["entries"]:
            info = tarfile.TarInfo(entry_name(entry))
            info.mtime = 1700000000
            kind = entry.get("kind", "file")
            data = b""
            if kind == "file":
                data = entry_data(entry)
                info.size = len(data)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = entry["target"]
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = entry["target"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            if "claim" in entry:
                claims.append((buffer.tell(), entry["claim"]))
            tar.addfile(info, io.BytesIO(data) if kind == "file" else None)
    raw = bytearray(buffer.getvalue())
    for header_at, claim in claims:
        patch_size(raw, header_at, claim)
    if spec.get("streams", 1) == 2:
        half = len(raw) // 2
        packed = bz2.compress(bytes(raw[:half])) + bz2.compress(bytes(raw[half:]))
    else:
        packed = bz2.compress(bytes(raw))
    with open(spec["out"], "wb") as f:
        f.write(packed)


if __name__ == "__main__":
    main()
