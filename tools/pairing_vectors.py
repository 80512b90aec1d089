#!/usr/bin/env python3
"""Second opinion on the pairing hashes and the shared-folder salt.

Reads lines from standard input and answers one line for each:
  pair <answer key hex> <new key hex>  ->  <commitment of the new key> <code>
  salt <entity key hex> <folder id>    ->  <16-byte HKDF salt hex>
"""
import hashlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

COMMIT_LABEL = b"dovar-pair-commit-v1"
CODE_LABEL = b"dovar-pair-code-v1"
SYNC_CONTEXT = b"dovar-sync-v1"
FOLDER_LABEL = b"dovar-share\x00"


def main() -> None:
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "pair":
            answer, new = bytes.fromhex(parts[1]), bytes.fromhex(parts[2])
            commitment = hashlib.sha256(COMMIT_LABEL + new).hexdigest()
            digest = hashlib.sha256(CODE_LABEL + answer + new).digest()
            code = int.from_bytes(digest[:4], "big") % 1_000_000
            print(f"{commitment} {code:06d}")
        elif parts[0] == "salt":
            entity, folder = bytes.fromhex(parts[1]), parts[2].encode()
            hkdf = HKDF(algorithm=hashes.SHA256(), length=16, salt=SYNC_CONTEXT, info=FOLDER_LABEL + folder)
            print(hkdf.derive(entity).hex())


if __name__ == "__main__":
    main()
