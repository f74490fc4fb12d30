#!/usr/bin/env python3
"""Renames identifiers across the C++ tree from a table of exact names.

Reads renames.txt beside this file. Each line is

    OLD NEW [PATH ...]

OLD is an identifier, or Q::NAME to rename NAME only where it is spelled right
after Q:: (Q in its old or new spelling) and among the values in the braces of
the declaration "enum class Q", or .NAME for a method: NAME is renamed where
it is spelled Q::NAME (Q a type of ours, UpperCamelCase: never a namespace, a
bare "::" or a type of the standard library; when the line names classes,
written CLASS::, one of those), where a call spells it after
"." or "->", and unqualified where a call or a function's declaration spells
it (when the line names classes, only inside such a class's body or one of
its member functions' bodies, or in the declaration of an override); never
where no "(" follows (a variable or a data member of that name), in
a variable's definition with arguments (Fd fd(...)) or in a member
initializer. A PATH written !NAME leaves calls on a receiver of that name
alone (options.log(...) where log is a callable member; std::ofstream(...).write(...)
is on ofstream); a PATH written .PATH
renames only the spots after ".", "->" and Q:: there (a free function of the
same name is called unqualified). PATHs, when given, limit the line to
files whose path starts with one of them; a PATH ending in .h or .cpp names one
file. Only identifiers in code are renamed: never text inside string or
character literals, never a header name of an #include. In comments a name is
renamed only when it cannot be an ordinary word (it holds a capital, a digit or
an underscore but is not all capitals, or it is written Q::NAME); a method's name only when it is
written Q::NAME( or Q::NAME (Q UpperCamelCase), .NAME(, ->NAME( or NAME().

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
        self.method = old.startswith(".")
        self.skip = {p[1:] for p in paths if p.startswith("!")}
        self.classes = {p[:-2] for p in paths if p.endswith("::")}
        paths = [p for p in paths if not p.endswith("::")]
        self.member_paths = [p[1:] for p in paths if p.startswith(".")]
        paths = [p for p in paths if not p.startswith(("!", "."))]
        if self.method:
            old = old[1:]
            new = new.lstrip(".")
        if "::" in old:
            self.qualifier, old = old.rsplit("::", 1)
            if "::" in new:
                new = new.rsplit("::", 1)[1]
        self.old, self.new, self.paths = old, new, paths
        # An all-capitals OLD in a comment is an acronym (FIN, ACK), not the name.
        self.in_comments = self.qualifier is not None or (
            re.search(r"[A-Z0-9_]", old) is not None and not re.fullmatch(r"[A-Z0-9_]+", old))

    @staticmethod
    def _under(path, places):
        for p in places:
            if p.endswith((".h", ".cpp")):
                if path == p:
                    return True
            elif path.startswith(p.rstrip("/") + "/"):
                return True
        return False

    def covers(self, path):
        """Whether the line applies to the file: False, True, or "member" (a
        method's spots after ".", "->" and Q:: only)."""
        if not self.paths and not self.member_paths:
            return True
        if self._under(path, self.paths):
            return True
        return "member" if self._under(path, self.member_paths) else False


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
        if e.new in olds and not e.paths and not e.qualifier and not e.method:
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


METHOD_AFTER = re.compile(r"\s*\(")
# Words after which NAME( is a call, not a declaration.
CALL_WORDS = {"return", "else", "do", "case", "throw", "co_return", "co_await", "co_yield", "new", "delete",
              "not", "and", "or", "sizeof", "decltype"}
PARAM = re.compile(r"(?:(?:const|volatile|struct|class|unsigned|signed)\s+)*[A-Za-z_][\w:]*(?:<.*>)?"
                   r"(?:\s*const)?(?:[\s&*]+(?:\.\.\.\s*)?(?:const\s+)?[A-Za-z_]\w*(?:\[\w*\])?|\s*[&*]+|\s*\.\.\.)?")


def closing(code, at):
    """The index just past the parenthesis that closes the one at code[at]."""
    depth = 0
    for i in range(at, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def top_level_split(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def parameter_list(args):
    """Whether the text between a declaration's parentheses reads as parameters
    (a function) rather than as a variable's constructor arguments."""
    args = args.strip()
    if not args or args == "void":
        return True
    for piece in top_level_split(args):
        piece = piece.split("=", 1)[0].strip()
        if not PARAM.fullmatch(piece) or re.fullmatch(r"[a-z_][A-Za-z0-9_]*", piece):
            return False
    return True


def receiver_name(before):
    """The name of the receiver ending before "." or "->": x in x.f( and in
    x(...).f(, or None."""
    before = before[:-2] if before.endswith("->") else before[:-1]
    before = before.rstrip()
    if before.endswith(")"):
        depth = 0
        for i in range(len(before) - 1, -1, -1):
            if before[i] == ")":
                depth += 1
            elif before[i] == "(":
                depth -= 1
                if depth == 0:
                    before = before[:i].rstrip()
                    break
    if before.endswith(">"):  # duration<double>(...).count(
        depth = 0
        for i in range(len(before) - 1, -1, -1):
            if before[i] == ">":
                depth += 1
            elif before[i] == "<":
                depth -= 1
                if depth == 0:
                    before = before[:i].rstrip()
                    break
    m = re.search(r"([A-Za-z_][A-Za-z0-9_]*)$", before)
    return m.group(1) if m else None


def method_spot(code, start, end, skip=(), in_comment=False, member_only=False, classes=(), context=None):
    """Whether the name at code[start:end] is a method's call or declaration."""
    after = METHOD_AFTER.match(code, end)
    before = code[:start].rstrip()
    if before.endswith("::"):
        # Q a type of ours (UpperCamelCase): never a namespace (vero::, sim::)
        # nor a type of the standard library (steady_clock::now).
        q = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^<>;{}()]*>)?\s*::$", before)
        return q is not None and q.group(1)[0].isupper() and (not classes or q.group(1) in classes)
    if after is None:
        return False
    if before.endswith(".") or before.endswith("->"):
        return receiver_name(before) not in skip
    if member_only:
        return False
    if in_comment:
        return code.startswith("()", end)
    word = re.search(r"([A-Za-z_][A-Za-z0-9_]*)$", before)
    if before.endswith((">", "&", "*")) or (word and word.group(1) not in CALL_WORDS):
        # A declaration: a function's (parameters) or a variable's (arguments).
        paren = after.end() - 1
        shut = closing(code, paren)
        if not parameter_list(code[paren + 1 : shut - 1]):
            return False
        # An override is renamed with the method it overrides, in any class.
        if re.match(r"[^;{}]*\boverride\b", code[shut:]):
            return True
    if classes and context not in classes:
        return False  # unqualified outside the class and its member functions
    if before.endswith((":", ",")) and re.search(r"\)\s*(?:noexcept\s*)?:[^:;{}]*$", before):
        return False  # a member initializer
    return True


def rename_enum_values(code, table, report, where):
    """Renames the values declared in "enum class Q { ... }" for qualified lines."""
    def body(m):
        q = m.group(1)
        inner_start = m.start(2)

        def value(v):
            name = v.group(0)
            for e, _ in table.get(name, ()):
                if e.qualifier and q in e.qualifier_names:
                    report.append((where(inner_start + v.start()), name, e.new))
                    return e.new
            return name

        return code[m.start(0):m.start(2)] + IDENT.sub(value, m.group(2)) + code[m.end(2):m.end(0)]

    return re.sub(r"\benum\s+(?:class|struct)\s+([A-Za-z_][A-Za-z0-9_]*)[^{;]*\{([^{}]*)\}", body, code)


CLASS_HEAD = re.compile(r"\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?((?:[A-Za-z_]\w*\s*::\s*)*[A-Za-z_]\w*)[^;{}()=]*$")
METHOD_HEAD = re.compile(r"\b([A-Z]\w*)\s*::\s*~?[A-Za-z_]\w*\s*\(")


def class_regions(code):
    """The braces of code (comments and literals blanked) as (start, end, class):
    a class's body, or an out-of-line member function's body with its class;
    other braces with None."""
    regions, stack = [], []
    last = 0  # where the text before the current brace starts
    for i, c in enumerate(code):
        if c == "{":
            head = code[last:i]
            label = None
            m = CLASS_HEAD.search(head)
            if m:
                label = re.split(r"\s*::\s*", m.group(1))[-1]
            else:
                # Qualifier of a member function's definition: Q::name(...) ... {
                heads = list(METHOD_HEAD.finditer(head))
                if heads and not re.search(r"[;{}]", head[heads[-1].start():]):
                    label = heads[-1].group(1)
            stack.append((i, label))
            last = i + 1
        elif c == "}":
            if stack:
                start, label = stack.pop()
                regions.append((start, i, label))
            last = i + 1
        elif c == ";":
            last = i + 1
    return regions


def class_at(regions, at):
    """The class whose body (or member function's body) holds offset at."""
    best = None
    for start, end, label in regions:
        if label and start < at < end and (best is None or start > best[0]):
            best = (start, label)
    return best[1] if best else None


def rename_code(code, table, report, where, regions=(), base=0):
    code = rename_enum_values(code, table, report, where)

    def repl(m):
        name = m.group(0)
        for e, member_only in table.get(name, ()):
            if e.method:
                context = class_at(regions, base + m.start()) if e.classes else None
                if not method_spot(code, m.start(), m.end(), e.skip, member_only=member_only, classes=e.classes,
                                   context=context):
                    continue
            elif e.qualifier:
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
        for e, member_only in table.get(name, ()):
            if e.method:
                if not method_spot(comment, m.start(), m.end(), e.skip, in_comment=True, member_only=member_only,
                                   classes=e.classes):
                    continue
            elif not e.in_comments:
                continue
            elif e.qualifier:
                q = qualifier_before(comment, m.start())
                if q is None or q not in e.qualifier_names:
                    continue
            report.append((where(m.start()), name, e.new + " (comment)"))
            return e.new
        return name

    return IDENT.sub(repl, comment)


def rename_file(path, entries):
    table = {}
    for e in entries:
        covered = e.covers(path)
        if covered:
            table.setdefault(e.old, []).append((e, covered == "member"))
    text = open(path, encoding="utf-8").read()
    if not table:
        return text, text, []
    report = []
    pieces = []
    offset = 0
    parts = segments(text)
    blank = "".join(p if k == "code" else re.sub(r"[^\n]", " ", p) for k, p in parts)
    regions = class_regions(blank) if any(e.method for es in table.values() for e, _ in es) else []
    for kind, piece in parts:
        base = offset

        def where(at, base=base):
            return text.count("\n", 0, base + at) + 1

        if kind == "code":
            pieces.append(rename_code(piece, table, report, where, regions, base))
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
    renamed = {e.old: e.new for e in entries if not e.qualifier and not e.method}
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
