#!/usr/bin/env python3
"""The about page's list of libraries, from tools/licenses.txt and the
front-end's lock file.

  licenses.py write   renders the list into i18n/{en,de}/shell.json
  licenses.py check   fails when the list, the licence file and the bootstrap
                      lists disagree (a package named nowhere, a source that
                      is not installed, a text that fell behind)
"""
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LANGUAGES = ("en", "de")


def read_licences():
    entries, not_contained = [], set()
    for number, line in enumerate((ROOT / "tools/licenses.txt").read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("not-contained:"):
            not_contained.update(line[len("not-contained:"):].split())
            continue
        parts = [p.strip() for p in line.split("|")]
        if len(parts) != 3 or not all(parts):
            sys.exit(f"tools/licenses.txt:{number}: expected 'name | licence | sources'")
        entries.append((parts[0], parts[1], [s.strip() for s in parts[2].split(",")]))
    return entries, not_contained


def debian_packages():
    text = (ROOT / "tools/debian-packages.txt").read_text()
    return {line.strip() for line in text.splitlines() if line.strip() and not line.strip().startswith("#")}


def tarballs():
    out = set()
    for line in (ROOT / "tools/npm-packages.lock").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            spec = line.split()[0]
            out.add(spec[: spec.rindex("@")])
    return out


def frontend_runtime():
    lock = json.loads((ROOT / "frontend/package-lock.json").read_text())
    out = []
    for path, package in lock["packages"].items():
        if not path or package.get("dev") or package.get("devOptional"):
            continue
        out.append((path.rsplit("node_modules/", 1)[-1], package.get("license", "")))
    return sorted(out)


def render():
    entries, _ = read_licences()
    lines = [f"{name} – {licence}" for name, licence, _ in entries]
    lines += [f"{name} – {licence}" for name, licence in frontend_runtime()]
    return "\n".join(lines)


LIBRARIES = re.compile(r'("libraries": )("(?:[^"\\]|\\.)*")')


def shell_document(language):
    return ROOT / "i18n" / language / "shell.json"


def current_text(language):
    return json.loads(shell_document(language).read_text())["licenses"]["libraries"]


def write():
    text = render()
    for language in LANGUAGES:
        path = shell_document(language)
        source = path.read_text()
        replaced, count = LIBRARIES.subn(lambda m: m.group(1) + json.dumps(text, ensure_ascii=False), source)
        if count != 1:
            sys.exit(f"{path}: expected one \"libraries\" text, found {count}")
        path.write_text(replaced)


def check():
    problems = []
    entries, not_contained = read_licences()
    debs, balls = debian_packages(), tarballs()
    named = set()
    for name, _, sources in entries:
        for source in sources:
            kind, _, package = source.partition(":")
            if kind == "deb" and package not in debs:
                problems.append(f"{name}: {package} is not in tools/debian-packages.txt")
            elif kind == "tarball" and package not in balls:
                problems.append(f"{name}: {package} is not in tools/npm-packages.lock")
            elif kind not in ("deb", "tarball"):
                problems.append(f"{name}: unknown source {source}")
            named.add(source)
    for package in sorted(debs):
        if f"deb:{package}" not in named and package not in not_contained:
            problems.append(f"tools/debian-packages.txt: {package} is neither named with its licence nor not-contained")
    for package in sorted(balls):
        if f"tarball:{package}" not in named and f"tarball:{package}" not in not_contained:
            problems.append(f"tools/npm-packages.lock: {package} is neither named with its licence nor not-contained")
    for name, licence in frontend_runtime():
        if not licence:
            problems.append(f"frontend/package-lock.json: {name} states no licence")
    expected = render()
    for language in LANGUAGES:
        if current_text(language) != expected:
            problems.append(f"i18n/{language}/shell.json: licenses.libraries fell behind (run tools/licenses.py write)")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["write"]:
        write()
    elif sys.argv[1:] == ["check"]:
        sys.exit(check())
    else:
        sys.exit(__doc__)
