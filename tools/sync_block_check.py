#!/usr/bin/env python3
"""Second implementation of sync blocks and pushed records, for cross-checks
in the tests.

Usage: sync_block_check.py FOLDER

FOLDER/request.json names the epoch key (hex), the block id and epoch, the
chunk files of a block made by the other implementation (in order) and a
data file. This script opens that block into FOLDER/opened.bin and seals
the data file as a new block (id and epoch from "new_block_id" and
"new_epoch") into FOLDER/new-<index>.bin, then prints the chunk count.

With a "record" member instead, request.json holds the epoch key (hex), the
vault id, a pushed log entry as "record" (id, epoch, ciphertext, signature,
devicePublicKey) and what to seal ("seal": entry id, epoch, the payload
file and the hex Ed25519 seed that signs it). The script checks the entry's
signature over its signing text, writes the opened payload to
FOLDER/opened.json, and prints a JSON object: {"verified": true, "entry":
the new entry, sealed and signed as a device would push it}.

Only python3-cryptography is used: HKDF-SHA-256, AES-256-GCM and Ed25519.
"""

import base64
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SYNC_CONTEXT = b"dovar-sync-v1"
BLOCK = b"block"
MAGIC = b"DUV1"
PIECE = 4 * 1024 * 1024
RECORD = b"record"
RECORD_MAGIC = b"ZOZ1"
ENTRY_LINE = b"dz-entry\n"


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


def url64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def from_url64(text):
    if "=" in text:
        raise ValueError("padded base64")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def record_key(epoch_key, entry_id):
    info = RECORD + b"\0" + entry_id.encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SYNC_CONTEXT, info=info).derive(epoch_key)


def signing_text(vault_id, entry_id, epoch, signed_bytes):
    lines = [vault_id, entry_id, str(epoch), hashlib.sha256(signed_bytes).hexdigest()]
    return ENTRY_LINE + "\n".join(lines).encode()


def open_record(epoch_key, entry_id, blob):
    if len(blob) < 36 or blob[:4] != RECORD_MAGIC:
        raise ValueError("no record")
    framed = AESGCM(record_key(epoch_key, entry_id)).decrypt(blob[8:20], blob[20:], blob[:8] + entry_id.encode())
    (length,) = struct.unpack(">I", framed[:4])
    if len(framed) < 4 + length:
        raise ValueError("length beyond the data")
    return framed[4 : 4 + length]


def seal_record(epoch_key, entry_id, epoch, text):
    if len(text) + 4 > 65536:
        raise ValueError("too long for a record")
    framed = struct.pack(">I", len(text)) + text
    framed += b"\0" * (bucket(len(text)) - len(framed))
    head = RECORD_MAGIC + struct.pack(">I", epoch)
    nonce = os.urandom(12)
    return head + nonce + AESGCM(record_key(epoch_key, entry_id)).encrypt(nonce, framed, head + entry_id.encode())


def check_records(folder, request):
    epoch_key = bytes.fromhex(request["epoch_key"])
    vault_id = request["vault_id"]
    entry = request["record"]
    blob = from_url64(entry["ciphertext"])
    public = Ed25519PublicKey.from_public_bytes(from_url64(entry["devicePublicKey"]))
    # Raises InvalidSignature when the signature does not hold.
    public.verify(from_url64(entry["signature"]), signing_text(vault_id, entry["id"], entry["epoch"], blob))
    with open(os.path.join(folder, "opened.json"), "wb") as f:
        f.write(open_record(epoch_key, entry["id"], blob))

    seal = request["seal"]
    with open(os.path.join(folder, seal["payload"]), "rb") as f:
        text = f.read()
    record = seal_record(epoch_key, seal["id"], seal["epoch"], text)
    signer = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seal["signing_seed"]))
    signature = signer.sign(signing_text(vault_id, seal["id"], seal["epoch"], record))
    new_entry = {
        "id": seal["id"],
        "epoch": seal["epoch"],
        "ciphertext": url64(record),
        "signature": url64(signature),
        "devicePublicKey": url64(signer.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)),
    }
    print(json.dumps({"verified": True, "entry": new_entry}))


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "request.json")) as f:
        request = json.load(f)
    if "record" in request:
        check_records(folder, request)
        return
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
