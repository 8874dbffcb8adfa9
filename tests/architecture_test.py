#!/usr/bin/env python3
"""Checks docs/architecture.md against the tree: every name it gives in backticks (outside its
code blocks) is there.

  - a path (it has a slash or a file's ending): the file or folder exists, from the root of the
    repository or from src/; `a/b.{h,cc}` names both, `a/b_*.cc` at least one;
  - a name of code (`Pool`, `Pool::Warm`, `intake::Report`): the last part is a word of the
    sources; with a class before it, a file that declares the class has it (or `Class::Name`
    stands in one); with a folder of src/ before it (a namespace), a file of that folder has it;
    names of the standard library (`std::`) are not looked for;
  - anything else (a setting, a thread's name, `monitor-load`): it stands in a file of the tree.

  tests/architecture_test.py [PAGE]       (default docs/architecture.md)
Prints what is missing and ends with status 1, or prints one line and ends with 0.
"""

import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_ENDINGS = (".cc", ".h", ".proto", ".sql", ".py", ".sh", ".gp", ".txt", ".cmake")
PATH_ENDINGS = (".cc", ".h", ".md", ".sql", ".proto", ".py", ".sh", ".yaml", ".txt", ".svg")
IDENTIFIER = re.compile(r"^[A-Za-z_]\w*(::~?[A-Za-z_]\w*)*(\(\))?$")


def tree_files():
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT, check=True, capture_output=True, text=True).stdout.split("\n")
    return [f for f in listed if f and os.path.isfile(os.path.join(ROOT, f))]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def named(page_text):
    """The texts in backticks, outside fenced code blocks, in order, once each."""
    outside = re.sub(r"^```.*?^```", "", page_text, flags=re.M | re.S)
    seen = []
    for name in re.findall(r"`([^`\n]+)`", outside):
        if name not in seen:
            seen.append(name)
    return seen


def expand_braces(path):
    match = re.search(r"\{([^{}]*)\}", path)
    if not match:
        return [path]
    return [expanded for choice in match.group(1).split(",")
            for expanded in expand_braces(path[:match.start()] + choice + path[match.end():])]


def path_exists(name):
    for path in expand_braces(name):
        found = False
        for base in ("", "src/"):
            candidate = os.path.join(ROOT, base + path)
            if glob.glob(candidate) if "*" in path else os.path.exists(candidate):
                found = True
        if not found:
            return False
    return True


class Sources:
    def __init__(self, files, page):
        self.files = files
        self.text = {f: read(f) for f in files if f.endswith(SOURCE_ENDINGS)}
        self.everything = {f: read(f) for f in files if f != page}
        self.namespaces = {os.path.basename(d) for d in glob.glob(os.path.join(ROOT, "src", "*"))
                           if os.path.isdir(d)}

    def has_word(self, word, files=None):
        pattern = re.compile(r"(?<![\w])" + re.escape(word) + r"(?![\w])")
        return any(pattern.search(self.text[f]) for f in (files or self.text) if f in self.text)

    def code_name_exists(self, name):
        parts = name.removesuffix("()").split("::")
        if parts[0] == "std":
            return True
        last = parts[-1]
        if len(parts) == 1:
            return self.has_word(last)
        owner = parts[-2]
        if owner in self.namespaces:
            return self.has_word(last, [f for f in self.text if f.startswith(f"src/{owner}/")])
        if any(f"{owner}::{last}" in text for text in self.text.values()):
            return True
        declaring = [f for f, text in self.text.items()
                     if re.search(r"\b(class|struct)\s+" + re.escape(owner) +
                               r"\b(\s+final)?\s*(:[^;{]*)?\{", text)]
        return bool(declaring) and self.has_word(last, declaring)

    def stands_somewhere(self, text):
        return any(text in content for content in self.everything.values())


def main():
    page = sys.argv[1] if len(sys.argv) > 1 else "docs/architecture.md"
    sources = Sources(tree_files(), page)
    missing = []
    names = named(read(page))
    for name in names:
        if ("/" in name or name.endswith(PATH_ENDINGS)) and " " not in name:
            ok, what = path_exists(name), "no such file"
        elif IDENTIFIER.match(name):
            ok, what = sources.code_name_exists(name), "no such name in the sources"
        else:
            ok, what = sources.stands_somewhere(name), "stands nowhere in the tree"
        if not ok:
            missing.append(f"{page}: `{name}`: {what}")
    if missing:
        print("\n".join(missing))
        return 1
    print(f"{page}: the {len(names)} names in backticks are in the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
