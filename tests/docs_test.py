#!/usr/bin/env python3
"""Checks the documentation against the code:

  1. the settings table of docs/configuration.md against the settings decoder: every key in the
     table is decoded (the server, given a config.yaml with each of them set to a mapping, names
     every one of them as a value of the wrong type), and every key the decoder binds
     (src/config/config.cc) is in the table;
  2. every Error line of the server's code (each logging::Error and logging::ErrorAt call under
     src/) against the table of docs/operations.md, "Error lines": the call's longest text, or
     for a call that logs a text made elsewhere the "Error line:" comment above it, is in the
     table;
  3. every relative link between the project's Markdown pages names a file that exists and, with
     a #fragment, one of its headings.

  tests/docs_test.py SERVER        SERVER: the built monitor-server
Prints what is wrong and ends with status 1, or prints one line and ends with 0.
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
problems = []


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    """The text under the level-2 heading `heading`, up to the next level-2 heading."""
    match = re.search(r"^## " + re.escape(heading) + r"\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    return match.group(1) if match else ""


# 1. Settings.
def documented_settings():
    rows = section(read("docs/configuration.md"), "Every setting")
    return re.findall(r"^\| `([a-z0-9.-]+)` \|", rows, re.M)


def check_settings(server):
    keys = documented_settings()
    if not keys:
        problems.append("docs/configuration.md: no settings table under \"Every setting\"")
        return
    # Each documented key set to a mapping, which no setting takes: the decoder names each one it
    # binds as a value of the wrong type.
    tree = {}
    for key in keys:
        node = tree
        parts = key.split(".")
        for part in parts[:-1]:
            node = node.setdefault(part, {})
            if node is None:
                break
        if node is not None:
            node[parts[-1]] = None
    lines = ["monitor:", "  server:"]

    def emit(node, depth):
        for name, child in node.items():
            if child is None:
                lines.append("  " * depth + name + ": {not-a-value: 1}")
            else:
                lines.append("  " * depth + name + ":")
                emit(child, depth + 1)

    emit(tree, 2)
    with tempfile.TemporaryDirectory() as base:
        with open(os.path.join(base, "config.yaml"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, KELVRA_MONITOR_SERVER_PATH=base)
        try:
            run = subprocess.run([server], env=env, cwd=base, capture_output=True, text=True,
                                 timeout=60)
        except subprocess.TimeoutExpired:
            problems.append("the server did not stop at a config.yaml of bad values")
            return
    output = run.stdout + run.stderr
    if "Error decoding YAML" not in output:
        problems.append("the server took a config.yaml of bad values: " + output[:500])
        return
    for key in keys:
        if not re.search(r"monitor\.server\." + re.escape(key) + r": expected", output):
            problems.append(f"docs/configuration.md documents `{key}`, which the settings "
                            "decoder does not read")
    # The other way: each key the decoder binds is a part of some documented key.
    parts = {part for key in keys for part in key.split(".")} | {"monitor", "server"}
    for name in sorted(set(re.findall(r'\bkey == "([^"]+)"', read("src/config/config.cc")))):
        if name not in parts:
            problems.append(f"src/config/config.cc decodes `{name}`, which the settings table of "
                            "docs/configuration.md does not list")


# 2. Error lines.
def call_arguments(text, start):
    """The text of a call's arguments, from the opening parenthesis at `start`."""
    depth, i, quoted = 0, start, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
        i += 1
    return text[start + 1:]


def normal(text):
    return re.sub(r"\s+", " ", text).strip(" :;,.")


def check_error_lines():
    table = normal(section(read("docs/operations.md"), "Error lines"))
    if not table:
        problems.append("docs/operations.md: no \"Error lines\" section")
        return
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in sorted(files):
            if not name.endswith(".cc") or name.endswith("_test.cc") or "testing" in folder:
                continue
            path = os.path.relpath(os.path.join(folder, name), ROOT)
            text = read(path)
            for call in re.finditer(r"logging::Error(?:At)?\(", text):
                line = text.count("\n", 0, call.start()) + 1
                arguments = call_arguments(text, call.end() - 1)
                # Adjacent literals are one text.
                joined = re.sub(r'"\s*\n?\s*"', "", arguments)
                texts = [normal(t) for t in re.findall(r'"((?:[^"\\]|\\.)*)"', joined)]
                texts = [t for t in texts if len(t) >= 12]
                if texts:
                    wanted = max(texts, key=len)
                else:
                    above = text[:call.start()].rstrip().split("\n")[-3:]
                    comment = re.search(r"// Error line: (.*)$", "\n".join(above), re.M)
                    if not comment:
                        problems.append(f"{path}:{line}: an Error line of a text made elsewhere "
                                        "needs an \"// Error line: <its entry>\" comment above it")
                        continue
                    wanted = normal(comment.group(1))
                if wanted not in table:
                    problems.append(f"{path}:{line}: the Error line \"{wanted}\" is not in "
                                    "docs/operations.md, \"Error lines\"")


# 3. Links.
def slug(heading):
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def check_links():
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "*.md"], cwd=ROOT, capture_output=True, text=True)
    pages = [p for p in listed.stdout.split() if os.path.exists(os.path.join(ROOT, p))]
    for page in pages:
        text = read(page)
        prose = re.sub(r"^(    |\t).*$", "", text, flags=re.M)  # code blocks
        prose = re.sub(r"`[^`\n]*`", "", prose)
        for target in re.findall(r"\]\(([^)\s]+)\)", prose):
            if re.match(r"[a-z]+:", target):
                continue
            file, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
            if not os.path.exists(os.path.join(ROOT, resolved)):
                problems.append(f"{page}: the link ({target}) names no file")
                continue
            if fragment:
                if not resolved.endswith(".md"):
                    continue
                headings = re.findall(r"^#+ (.*)$", read(resolved), re.M)
                if fragment not in {slug(h) for h in headings}:
                    problems.append(f"{page}: the link ({target}) names no heading of {resolved}")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    check_settings(os.path.abspath(sys.argv[1]))
    check_error_lines()
    check_links()
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("documentation: settings, Error lines and links match the code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
