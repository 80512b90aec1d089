#!/usr/bin/env python3
"""Second implementation of the sync key blobs, for cross-checks in the tests.

Reads one JSON request on stdin and writes one JSON answer on stdout (all byte
values as lower-case hex):

- the five derivations (block, chain, key id, wrap, entity) of the given inputs;
- the VUZ1 blob and DAD1 link made by the other implementation, opened;
- a VUZ1 blob and a DAD1 link made here, for the other side to open;
- DUR1 sealed field maps: one made by the other side opened, one made here.

Only python3-cryptography is used: HKDF-SHA-256, X25519 and AES-256-GCM.
"""

import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SYNC_CONTEXT = b"dovar-sync-v1"
BLOCK = b"block"
CHAIN = b"chain"
KEY_ID = b"key-id"
WRAP = b"wrap"
ENTITY = b"entity-v1"


def hkdf(salt, ikm, info, length=32):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def block_key(epoch_key, block_id):
    return hkdf(SYNC_CONTEXT, epoch_key, BLOCK + b"\0" + block_id.encode())


def chain_key(newer_key, older_epoch):
    return hkdf(SYNC_CONTEXT, newer_key, CHAIN + b"\0" + struct.pack(">I", older_epoch))


def key_id(key):
    return hkdf(SYNC_CONTEXT, key, KEY_ID)[:16].hex()


def wrap_key(shared, ephemeral_public, recipient_public):
    return hkdf(ephemeral_public + recipient_public, shared, WRAP)


def entity_key(first_key):
    return hkdf(SYNC_CONTEXT, first_key, ENTITY)


def public_of(secret):
    key = X25519PrivateKey.from_private_bytes(secret)
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def wrap(key, epoch, context, recipient_public):
    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = ephemeral.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(recipient_public))
    header = b"VUZ1" + struct.pack(">I", epoch) + ephemeral_public
    nonce = os.urandom(12)
    sealed = AESGCM(wrap_key(shared, ephemeral_public, recipient_public)).encrypt(
        nonce, key, header + recipient_public + context)
    return header + nonce + sealed


def unwrap(blob, secret, context):
    if len(blob) < 100 or blob[:4] != b"VUZ1":
        raise ValueError("not a VUZ1 blob")
    own_public = public_of(secret)
    ephemeral_public = blob[8:40]
    shared = X25519PrivateKey.from_private_bytes(secret).exchange(
        X25519PublicKey.from_public_bytes(ephemeral_public))
    plain = AESGCM(wrap_key(shared, ephemeral_public, own_public)).decrypt(
        blob[40:52], blob[52:], blob[:40] + own_public + context)
    if len(plain) != 32:
        raise ValueError("not a key")
    return plain, struct.unpack(">I", blob[4:8])[0]


def write_link(newer_key, newer_epoch, older_epoch, older_key, vault_id):
    header = b"DAD1" + struct.pack(">II", newer_epoch, older_epoch)
    nonce = os.urandom(12)
    sealed = AESGCM(chain_key(newer_key, older_epoch)).encrypt(nonce, older_key, header + vault_id)
    return header + nonce + sealed


def open_link(link, newer_key, vault_id):
    if len(link) < 72 or link[:4] != b"DAD1":
        raise ValueError("not a DAD1 link")
    newer, older = struct.unpack(">II", link[4:12])
    plain = AESGCM(chain_key(newer_key, older)).decrypt(link[12:24], link[24:], link[:12] + vault_id)
    if len(plain) != 32:
        raise ValueError("not a key")
    return plain, newer, older


def seal_fields(key, folder_id, plain):
    nonce = os.urandom(12)
    return b"DUR1" + nonce + AESGCM(key).encrypt(nonce, plain, b"DUR1" + folder_id)


def open_fields(blob, key, folder_id):
    if len(blob) < 32 or blob[:4] != b"DUR1":
        raise ValueError("not a DUR1 blob")
    return AESGCM(key).decrypt(blob[4:16], blob[16:], b"DUR1" + folder_id)


def dur1(req):
    h = bytes.fromhex
    key, folder = h(req["dur1_key"]), req["dur1_folder"].encode()
    out = {"our_dur1": seal_fields(key, folder, req["dur1_plain"].encode()).hex()}
    if "their_dur1" in req:
        out["their_dur1_plain"] = open_fields(h(req["their_dur1"]), key, folder).decode()
    return out


def main():
    req = json.load(sys.stdin)
    if "dur1_key" in req:
        json.dump(dur1(req), sys.stdout)
        return
    h = bytes.fromhex
    vault_id = req["vault_id"].encode()
    secret = h(req["device_secret"])
    out = {
        "block_key": block_key(h(req["epoch_key"]), req["block_id"]).hex(),
        "chain_key": chain_key(h(req["epoch_key"]), req["chain_epoch"]).hex(),
        "key_id": key_id(h(req["epoch_key"])),
        "wrap_key": wrap_key(h(req["shared"]), h(req["ephemeral_public"]), h(req["recipient_public"])).hex(),
        "entity_key": entity_key(h(req["epoch_key"])).hex(),
        "device_public": public_of(secret).hex(),
    }
    key, epoch = unwrap(h(req["their_vuz1"]), secret, vault_id)
    out["their_vuz1"] = {"key": key.hex(), "epoch": epoch}
    key, newer, older = open_link(h(req["their_dad1"]), h(req["link_newer_key"]), vault_id)
    out["their_dad1"] = {"key": key.hex(), "newer": newer, "older": older}
    out["our_vuz1"] = wrap(h(req["wrap_key"]), req["wrap_epoch"], vault_id, public_of(secret)).hex()
    out["our_dad1"] = write_link(h(req["link_newer_key"]), req["link_newer_epoch"], req["link_newer_epoch"] - 1,
                                 h(req["link_older_key"]), vault_id).hex()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
