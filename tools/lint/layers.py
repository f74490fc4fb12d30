#!/usr/bin/env python3
"""Checks every #include "..." of src/ against the layer table of docs/HACKING.md.

The table (the first Markdown table under "## Layers") is the one source: each
row names a library and its folder, "Library (folder)", and the folders of
ours it links, "Links (ours)". A folder may include its own headers, those of
the folders it links and, through them, of what those link in turn. A link
written "base (only `base/fd.h`, `base/thread.h`)" allows just those headers
and nothing behind them; other words in parentheses ("gate (and so link)",
"systray (its sd-bus holders)") are remarks.

    layers.py [ROOT]   ROOT: the checkout (default: the one holding this script)

Prints one sentence per include that breaks the table and exits 1; exits 2
when the table cannot be read.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def split_top(text):
    """Splits at commas that are not inside parentheses."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def read_table(hacking):
    """{folder: [(linked folder, set of allowed headers or None for all)]}."""
    lines = open(hacking, encoding="utf-8").read().splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == "## Layers")
    except StopIteration:
        raise ValueError(f'{hacking} has no "## Layers" section')
    rows = []
    for line in lines[start + 1 :]:
        if line.startswith("## "):
            break
        if line.lstrip().startswith("|"):
            rows.append(cells(line))
        elif rows:
            break  # the end of the first table
    if len(rows) < 3:
        raise ValueError(f"{hacking}: no layer table under ## Layers")
    header = [h.lower() for h in rows[0]]
    try:
        lib_col = next(i for i, h in enumerate(header) if h.startswith("library"))
        link_col = next(i for i, h in enumerate(header) if "links" in h and "ours" in h)
    except StopIteration:
        raise ValueError(f'{hacking}: the layer table needs the columns "Library (folder)" and "Links (ours)"')
    table = {}
    for row in rows[2:]:  # rows[1] is the |---| line
        if len(row) <= max(lib_col, link_col):
            continue
        m = re.search(r"\(\s*`?([a-z][a-z0-9_-]*)`?", row[lib_col])
        if not m:
            raise ValueError(f"{hacking}: cannot find the folder in the row {row[lib_col]!r}")
        folder = m.group(1)
        links = []
        text = row[link_col].strip()
        if text not in ("", "—", "-", "–"):
            for item in split_top(text):
                name = re.match(r"`?([a-z][a-z0-9_-]*)`?", item)
                if not name:
                    raise ValueError(f"{hacking}: cannot read the link {item!r} of {folder}")
                only = None
                remark = re.search(r"\((.*)\)", item)
                if remark and remark.group(1).strip().startswith("only"):
                    only = set(re.findall(r"`([^`]+)`", remark.group(1)))
                links.append((name.group(1), only))
        table[folder] = links
    return table


def allowed(table, folder, seen=None):
    """The folders a folder may include whole, and the single headers it may include."""
    seen = set() if seen is None else seen
    folders, headers = {folder}, set()
    if folder in seen:
        return folders, headers
    seen.add(folder)
    for linked, only in table.get(folder, []):
        if only is not None:
            headers |= only
            continue
        f, h = allowed(table, linked, seen)
        folders |= f
        headers |= h
    return folders, headers


def rule(table, folder):
    links = table[folder]
    if not links:
        return f"{folder} links nothing of ours"
    words = []
    for linked, only in links:
        words.append(f"{linked} (only {', '.join(sorted(only))})" if only is not None else linked)
    return f"{folder} links {', '.join(words)}"


def check(root):
    hacking = os.path.join(root, "docs", "HACKING.md")
    table = read_table(hacking)
    src = os.path.join(root, "src")
    problems = []
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        if folder not in table:
            problems.append(f"src/{folder}/ is not in the layer table of docs/HACKING.md; add its row")
            continue
        folders, headers = allowed(table, folder)
        for dirpath, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                for number, line in enumerate(open(path, encoding="utf-8"), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    included = m.group(1)
                    if "/" not in included:
                        continue  # a header beside the file
                    target = included.split("/", 1)[0]
                    if target in folders or included in headers:
                        continue
                    if target not in table:
                        why = f"{target} is not a folder of the layer table"
                    else:
                        why = f"the layer table of docs/HACKING.md says {rule(table, folder)}"
                    problems.append(f'{rel}:{number}: includes "{included}", but {why}')
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    try:
        problems = check(os.path.abspath(root))
    except (OSError, ValueError) as e:
        print(f"layers: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
