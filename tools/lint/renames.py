#!/usr/bin/env python3
"""Renames identifiers across the C++ tree from a table of exact names.

Reads renames.txt beside this file. Each line is

    OLD NEW [PATH ...]

OLD is an identifier, or Q::NAME to rename NAME only where it is spelled right
after Q:: (Q in its old or new spelling) and among the values in the braces of
the declaration "enum class Q". PATHs, when given, limit the line to
files whose path starts with one of them; a PATH ending in .h or .cpp names one
file. Only identifiers in code are renamed: never text inside string or
character literals, never a header name of an #include. In comments a name is
renamed only when it cannot be an ordinary word (it holds a capital, a digit or
an underscore, or it is written Q::NAME).

Running it twice changes nothing the second time: no NEW is also an OLD.

    renames.py [--check] [--report] FILE...
      --check   change nothing; print the files that would change, exit 1 if any
      --report  print every renamed spot (file:line: old -> new) instead of writing
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


class Entry:
    def __init__(self, old, new, paths):
        self.qualifier = None
        if "::" in old:
            self.qualifier, old = old.rsplit("::", 1)
            if "::" in new:
                new = new.rsplit("::", 1)[1]
        self.old, self.new, self.paths = old, new, paths
        self.in_comments = self.qualifier is not None or re.search(r"[A-Z0-9_]", old) is not None

    def covers(self, path):
        if not self.paths:
            return True
        for p in self.paths:
            if p.endswith((".h", ".cpp")):
                if path == p:
                    return True
            elif path.startswith(p.rstrip("/") + "/"):
                return True
        return False


def load_table(path):
    entries = []
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) < 2:
            sys.exit(f"{path}:{number}: a line needs OLD and NEW")
        entries.append(Entry(line[0], line[1], line[2:]))
    olds = {e.old for e in entries}
    for e in entries:
        if e.new in olds and not e.paths and not e.qualifier:
            sys.exit(f"renames: {e.new} is both a new and an old name; the table would not be idempotent")
    return entries


def segments(text):
    """Splits C++ source into (kind, text) pieces: code, comment, literal, include."""
    out = []
    i, n, start = 0, len(text), 0
    line_start = True

    def flush(upto):
        if upto > start:
            out.append(("code", text[start:upto]))

    while i < n:
        c = text[i]
        if line_start and c == "#":
            m = re.match(r"#\s*include\s*[<\"][^>\"\n]*[>\"]", text[i:])
            if m:
                flush(i)
                out.append(("literal", m.group(0)))
                i += len(m.group(0))
                start = i
                continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            flush(i)
            out.append(("comment", text[i:j]))
            i = start = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            flush(i)
            out.append(("comment", text[i:j]))
            i = start = j
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', i + len(m.group(0)))
            end = n if end < 0 else end + len(m.group(1)) + 2
            flush(i)
            out.append(("literal", text[i:end]))
            i = start = end
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            flush(i)
            out.append(("literal", text[i:j]))
            i = start = j
            continue
        if c.isalpha() or c == "_":
            m = IDENT.match(text, i)
            i = m.end()
            continue
        if c.isdigit():
            m = re.match(r"[0-9][0-9A-Za-z_.']*", text[i:])
            i += len(m.group(0))
            continue
        i += 1
    flush(n)
    return out


def qualifier_before(code, pos):
    """The identifier written just before '::' ending at pos, or None."""
    m = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*::\s*$", code[:pos])
    return m.group(1) if m else None


def rename_enum_values(code, table, report, where):
    """Renames the values declared in "enum class Q { ... }" for qualified lines."""
    def body(m):
        q = m.group(1)
        inner_start = m.start(2)

        def value(v):
            name = v.group(0)
            for e in table.get(name, ()):
                if e.qualifier and q in e.qualifier_names:
                    report.append((where(inner_start + v.start()), name, e.new))
                    return e.new
            return name

        return code[m.start(0):m.start(2)] + IDENT.sub(value, m.group(2)) + code[m.end(2):m.end(0)]

    return re.sub(r"\benum\s+(?:class|struct)\s+([A-Za-z_][A-Za-z0-9_]*)[^{;]*\{([^{}]*)\}", body, code)


def rename_code(code, table, report, where):
    code = rename_enum_values(code, table, report, where)

    def repl(m):
        name = m.group(0)
        for e in table.get(name, ()):
            if e.qualifier:
                q = qualifier_before(code, m.start())
                if q is None or q.split("::")[-1] not in e.qualifier_names:
                    continue
            report.append((where(m.start()), name, e.new))
            return e.new
        return name

    return IDENT.sub(repl, code)


def rename_comment(comment, table, report, where):
    def repl(m):
        name = m.group(0)
        for e in table.get(name, ()):
            if not e.in_comments:
                continue
            if e.qualifier:
                q = qualifier_before(comment, m.start())
                if q is None or q not in e.qualifier_names:
                    continue
            report.append((where(m.start()), name, e.new))
            return e.new
        return name

    return IDENT.sub(repl, comment)


def rename_file(path, entries):
    table = {}
    for e in entries:
        if e.covers(path):
            table.setdefault(e.old, []).append(e)
    text = open(path, encoding="utf-8").read()
    if not table:
        return text, text, []
    report = []
    pieces = []
    offset = 0
    for kind, piece in segments(text):
        base = offset

        def where(at, base=base):
            return text.count("\n", 0, base + at) + 1

        if kind == "code":
            pieces.append(rename_code(piece, table, report, where))
        elif kind == "comment":
            pieces.append(rename_comment(piece, table, report, where))
        else:
            pieces.append(piece)
        offset += len(piece)
    return text, "".join(pieces), report


def main(argv):
    check = "--check" in argv
    show = "--report" in argv
    files = [a for a in argv if not a.startswith("--")]
    entries = load_table(os.path.join(HERE, "renames.txt"))
    # A qualified line matches its qualifier in the old or the new spelling.
    renamed = {e.old: e.new for e in entries if not e.qualifier}
    for e in entries:
        if e.qualifier:
            q = e.qualifier.split("::")[-1]
            e.qualifier_names = {q, renamed.get(q, q)} | {old for old, new in renamed.items() if new == q}
    changed = []
    for path in files:
        before, after, report = rename_file(path, entries)
        if show:
            for line, old, new in report:
                print(f"{path}:{line}: {old} -> {new}")
        elif before != after:
            changed.append(path)
            if not check:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(after)
    if check and changed:
        print("\n".join(changed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
