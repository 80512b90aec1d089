#!/usr/bin/env python3
"""Second implementation of sync blocks, for cross-checks in the tests.

Usage: sync_block_check.py FOLDER

FOLDER/request.json names the epoch key (hex), the block id and epoch, the
chunk files of a block made by the other implementation (in order) and a
data file. This script opens that block into FOLDER/opened.bin and seals
the data file as a new block (id and epoch from "new_block_id" and
"new_epoch") into FOLDER/new-<index>.bin, then prints the chunk count.

Only python3-cryptography is used: HKDF-SHA-256 and AES-256-GCM.
"""

import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SYNC_CONTEXT = b"dovar-sync-v1"
BLOCK = b"block"
MAGIC = b"DUV1"
PIECE = 4 * 1024 * 1024


def block_key(epoch_key, block_id):
    info = BLOCK + b"\0" + block_id.encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SYNC_CONTEXT, info=info).derive(epoch_key)


def bucket(n):
    for size in (4096, 65536, PIECE):
        if n + 4 <= size:
            return size
    return -(-(n + 4) // PIECE) * PIECE


def header(epoch, index, last):
    return MAGIC + struct.pack(">IIB", epoch, index, 1 if last else 0)


def open_block(key, block_id, chunks):
    if not chunks:
        raise ValueError("no chunks")
    joined = b""
    for k, blob in enumerate(chunks):
        if len(blob) < 41 or blob[:4] != MAGIC:
            raise ValueError("bad chunk")
        _, index, last = struct.unpack(">IIB", blob[4:13])
        if index != k or (last == 1) != (k == len(chunks) - 1):
            raise ValueError("chunk out of place")
        joined += AESGCM(key).decrypt(blob[13:25], blob[25:], blob[:13] + block_id.encode())
    (length,) = struct.unpack(">I", joined[:4])
    if len(joined) < 4 + length:
        raise ValueError("length beyond the data")
    return joined[4 : 4 + length]


def seal_block(key, block_id, epoch, data):
    framed = struct.pack(">I", len(data)) + data
    framed += b"\0" * (bucket(len(data)) - len(framed))
    count = len(framed) // PIECE + (1 if len(framed) % PIECE else 0)
    out = []
    for i in range(count):
        head = header(epoch, i, i == count - 1)
        nonce = os.urandom(12)
        piece = framed[i * PIECE : (i + 1) * PIECE]
        out.append(head + nonce + AESGCM(key).encrypt(nonce, piece, head + block_id.encode()))
    return out


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "request.json")) as f:
        request = json.load(f)
    epoch_key = bytes.fromhex(request["epoch_key"])
    chunks = []
    for name in request["chunks"]:
        with open(os.path.join(folder, name), "rb") as f:
            chunks.append(f.read())
    opened = open_block(block_key(epoch_key, request["block_id"]), request["block_id"], chunks)
    with open(os.path.join(folder, "opened.bin"), "wb") as f:
        f.write(opened)
    with open(os.path.join(folder, request["data"]), "rb") as f:
        data = f.read()
    new_id = request["new_block_id"]
    sealed = seal_block(block_key(epoch_key, new_id), new_id, request["new_epoch"], data)
    for i, blob in enumerate(sealed):
        with open(os.path.join(folder, "new-%d.bin" % i), "wb") as f:
            f.write(blob)
    print(len(sealed))


if __name__ == "__main__":
    main()
