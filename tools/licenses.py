#!/usr/bin/env python3
"""The about page's list of libraries, from tools/licenses.txt and the
front-end's lock file. The build fills it into the "licenses.libraries" text
of i18n/{en,de}/shell.json (the core's embedded copy and the page's bundle);
the documents in the checkout never hold it.

  licenses.py render         prints the list
  licenses.py fill IN OUT    writes the text document IN with the list filled in to OUT
  licenses.py check          fails when the licence file and the bootstrap lists
                             disagree (a package named nowhere, a source that is
                             not installed, a component named twice)
"""
import json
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


def shell_document(language):
    return ROOT / "i18n" / language / "shell.json"


def fill(source, target):
    document = json.loads(Path(source).read_text())
    document["licenses"]["libraries"] = render()
    text = json.dumps(document, ensure_ascii=False, indent=2) + "\n"
    target = Path(target)
    # Rewritten only when it changes, so that nothing after it rebuilds for nothing.
    if not target.exists() or target.read_text() != text:
        target.write_text(text)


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
    seen = set()
    for line in render().splitlines():
        name, dash, licence = line.partition(" \u2013 ")
        if not dash or not name or not licence:
            problems.append(f"the list's line {line!r} is not 'name \u2013 licence'")
        elif name in seen:
            problems.append(f"{name} is named twice")
        seen.add(name)
    for language in LANGUAGES:
        if "libraries" in json.loads(shell_document(language).read_text()).get("licenses", {}):
            problems.append(f"i18n/{language}/shell.json: licenses.libraries is made by the build, not kept by hand")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["render"]:
        print(render())
    elif len(sys.argv) == 4 and sys.argv[1] == "fill":
        fill(sys.argv[2], sys.argv[3])
    elif sys.argv[1:] == ["check"]:
        sys.exit(check())
    else:
        sys.exit(__doc__)
