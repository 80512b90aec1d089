#!/usr/bin/env python3
"""Second opinion on the recovery words: reads hex keys, one per line, on
standard input and prints each key's 24 words, space-separated, one line per
key, computed with hashlib from the committed word list.

    tools/recovery_words_check.py [wordlist] < keys.txt
"""

import hashlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load(path):
    with open(path, encoding="utf-8") as f:
        return [line for line in f.read().split("\n") if line and not line.startswith("#")]


def words_of(key, words):
    bits = int.from_bytes(key + hashlib.sha256(key).digest()[:1], "big")
    return [words[(bits >> (11 * (23 - i))) & 0x7FF] for i in range(24)]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "src/sync/recovery/recovery-words-de.txt")
    words = load(path)
    for line in sys.stdin:
        line = line.strip()
        if line:
            key = bytes.fromhex(line)
            if len(key) != 32:
                sys.exit("a key is 32 bytes")
            print(" ".join(words_of(key, words)))


if __name__ == "__main__":
    main()
