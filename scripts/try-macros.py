#!/usr/bin/env python3
"""Rewrites hand-written error propagation as NTA_TRY (platform/error/error.h).

    scripts/try-macros.py [--dry-run] [--wrap] [--root SRC] [--exclude PREFIX]... PATH...

Only these statements are rewritten, each alone on its line(s) and not followed by an
`else`:

    if (!x) return Fail(x.error());                        ->  NTA_TRY(x);
    if (!x) return std::unexpected(x.error());             ->  NTA_TRY(x);
    if (auto s = Expr(...); !s) return Fail(s.error());    ->  NTA_TRY(Expr(...));

and the same with the return on the next line, in braces or not. With --wrap, the same
statements returning a wrapped error become the forms with context:

    if (!x) return Fail(Wrap(x.error(), "what {}", a));    ->  NTA_TRY_WRAP(x, "what {}", a);
    if (auto s = F(); !s) return std::unexpected(Wrap(s.error(), "what"));
                                                           ->  NTA_TRY_WRAP(F(), "what");

where the text and its arguments are balanced, and for the if-with-initialiser do not
name its variable. `F()` becomes the macro's first argument, so an expression holding a
comma outside brackets is left alone. `x` is a name or a member
chain (a.b, a->b) and must be the same in the test and in the error; the variable of the
if-with-initialiser is scoped to the statement, so dropping it changes nothing. Every
other shape (another text, a wrapped error, a moved error, a call in the test, a
continued macro line, a comment inside the braces) is left as it is. The rewrite is the
same code: NTA_TRY tests the value once and returns std::unexpected of its error, which
is what Fail(const Error&) returns. A file that sees a Fail of its own (declared in it or
in a project header it includes, found below --root) keeps its unqualified Fail(x.error())
lines: that Fail may do something else.

PATHs are files or directories (.h, .hpp, .cpp, .cc, .inc below them); --exclude drops
paths that start with PREFIX. --dry-run prints the diff and changes nothing. The exit
status is 0 in both modes; the rewrites per file and their total go to stderr.
"""
import argparse
import difflib
import os
import re
import sys

SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")

NAME = r"[A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*)*"
RETURN = r"return\s+(?P<fn>Fail|std::unexpected)\(\s*(?P<err>" + NAME + r")\.error\(\)\s*\)\s*;"
# return Fail(Wrap(x.error(), <what>));   (<what> checked for balance by wrapped_what)
WRAPPED = (r"return\s+(?P<fn>Fail|std::unexpected)\(\s*Wrap\(\s*(?P<err>" + NAME +
           r")\.error\(\)\s*,\s*(?P<what>.*\S)\s*\)\s*\)\s*;")
COMMENT = r"(?P<comment>\s*//.*?)?\s*"



class Shapes:
    """The statement patterns for one form of return: the plain error or the wrapped one."""

    def __init__(self, ret):
        # if (!x) return Fail(x.error());
        self.plain_one = re.compile(r"^(?P<indent>\s*)if\s*\(\s*!\s*(?P<var>" + NAME + r")\s*\)\s*" + ret +
                                    COMMENT + r"$")
        # return Fail(x.error());   (the body on a line of its own)
        self.body = re.compile(r"^\s*" + ret + r"\s*$")
        self.init_tail_one = re.compile(r"^;\s*!\s*(?P<var>[A-Za-z_]\w*)\s*\)\s*" + ret + COMMENT + r"$")


PLAIN = Shapes(RETURN)
WRAP = Shapes(WRAPPED)
# if (!x) {   or   if (!x)   with the return on the next line
PLAIN_OPEN = re.compile(r"^(?P<indent>\s*)if\s*\(\s*!\s*(?P<var>" + NAME + r")\s*\)\s*(?P<brace>\{?)\s*$")
CLOSE = re.compile(r"^\s*\}\s*$")
# if (<decl> s = <expr>; !s) ...
INIT_HEAD = re.compile(r"^(?P<indent>\s*)if\s*\(\s*(?P<decl>(?:const\s+)?auto\s*&{0,2}|Status|Result<.*?>)\s*"
                       r"(?P<var>[A-Za-z_]\w*)\s*=\s*")
INIT_TAIL_OPEN = re.compile(r"^;\s*!\s*(?P<var>[A-Za-z_]\w*)\s*\)\s*(?P<brace>\{?)\s*$")
ELSE = re.compile(r"^\s*else\b")
# A function, member or name `Fail` of its own (not the error model's): where one is in
# sight, an unqualified Fail(x.error()) may not be nta::Fail.
OWN_FAIL = re.compile(r"\b(?!(?:return|co_return|else|case|throw)\b)[A-Za-z_][\w:<>,]*[&*]?\s+Fail\s*\("
                      r"|\busing\b.*::Fail\s*;|\bFail\s*=(?!=)")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
ERROR_HEADER = os.path.join("platform", "error", "error.h")
OPENERS, CLOSERS = "([{", ")]}"


def top_level_semicolon(text, stop=";"):
    """Index of the first `stop` outside brackets and literals, or None when the text is unbalanced."""
    depth = 0
    i = 0
    while i < len(text):
        c = text[i]
        if c in "\"'":
            # Skip a string or character literal, escapes included. Raw strings are refused.
            if c == '"' and i > 0 and text[i - 1] == "R":
                return None
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            if j >= len(text):
                return None
            i = j + 1
            continue
        if c == "/" and text[i + 1:i + 2] in ("/", "*"):
            return None
        if c in OPENERS:
            depth += 1
        elif c in CLOSERS:
            depth -= 1
            if depth < 0:
                return None
        elif c in stop and depth == 0:
            return i
        i += 1
    return len(text) if stop == "" and depth == 0 else None


def comma_outside_parentheses(text):
    """True when the preprocessor would split `text` at a comma: one outside parentheses
    (braces, brackets and angle brackets do not protect it), or text it cannot be sure of."""
    depth = 0
    i = 0
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == "," and depth == 0:
            return True
        i += 1
    return depth != 0


def arguments(text):
    """True when `text` reads as a macro's trailing arguments: brackets and literals
    balanced, no comment, no raw string and no ';' outside them."""
    return top_level_semicolon(text, ";") is None and top_level_semicolon(text, "") == len(text)


def split_init(line):
    """(indent, expression, the rest from ';') of `if (<decl> s = <expr>; ...`, or None."""
    head = INIT_HEAD.match(line)
    if not head:
        return None
    rest = line[head.end():]
    semi = top_level_semicolon(rest)
    if semi is None:
        return None
    expr = rest[:semi].strip()
    var = head.group("var")
    # The variable would be in scope in its own initialiser; such code is left to a person.
    if not expr or re.search(r"\b" + re.escape(var) + r"\b", expr):
        return None
    return head.group("indent"), var, expr, rest[semi:]


def continued(line):
    return line.rstrip("\n").endswith("\\")


def next_code_line(lines, start):
    for k in range(start, len(lines)):
        text = lines[k].strip()
        if text and not text.startswith("//"):
            return lines[k]
    return ""


def body_lines(lines, i, brace, var, shapes, own_fail=False):
    """(lines taken, the body's match) for an if at line i whose body is the shapes' return
    of `var`'s error alone on the next line, then a lone '}' when the body is braced;
    (0, None) when the body is anything else."""
    need = 3 if brace else 2
    if i + need > len(lines) or any(continued(lines[k]) for k in range(i, i + need)):
        return 0, None
    body = shapes.body.match(lines[i + 1])
    if not body or body.group("err") != var or (own_fail and body.group("fn") == "Fail"):
        return 0, None
    if brace and not CLOSE.match(lines[i + 2]):
        return 0, None
    return need, body


def macro_call(shapes, target, m, scoped_var=None):
    """The macro statement for a matched return, or None when its wrap text cannot go into
    the macro (unbalanced, or naming the if's own variable, which the macro drops)."""
    if shapes is PLAIN:
        return f"NTA_TRY({target});"
    what = m.group("what")
    if not arguments(what):
        return None
    if scoped_var and re.search(r"\b" + re.escape(scoped_var) + r"\b", what):
        return None
    return f"NTA_TRY_WRAP({target}, {what});"


def rewrite(text, own_fail=False, wrap=False):
    """(new text, number of rewrites). With `own_fail` the unqualified Fail spelling is
    left alone: another Fail is in sight of the file. With `wrap` the wrapped returns
    become NTA_TRY_WRAP as well."""
    def ours(m):
        return not (own_fail and m.group("fn") == "Fail")

    lines = text.split("\n")
    out = []
    count = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        prev = lines[i - 1] if i else ""
        made = None  # (replacement line, lines consumed)
        for shapes in (PLAIN, WRAP) if wrap else (PLAIN,):
            if made or continued(line) or continued(prev):
                break
            m = shapes.plain_one.match(line)
            if m and m.group("var") == m.group("err") and ours(m):
                call = macro_call(shapes, m.group("var"), m)
                if call:
                    made = (f"{m.group('indent')}{call}{m.group('comment') or ''}", 1)
            m = None if made else PLAIN_OPEN.match(line)
            if m:
                taken, body = body_lines(lines, i, m.group("brace"), m.group("var"), shapes, own_fail)
                call = macro_call(shapes, m.group("var"), body) if taken else None
                if call:
                    made = (f"{m.group('indent')}{call}", taken)
            init = None if made else split_init(line)
            if init:
                indent, var, expr, tail = init
                if shapes is WRAP and comma_outside_parentheses(expr):
                    continue  # the macro would split the expression at its comma
                one = shapes.init_tail_one.match(tail)
                if one and one.group("var") == var and one.group("err") == var and ours(one):
                    call = macro_call(shapes, expr, one, var)
                    if call:
                        made = (f"{indent}{call}{one.group('comment') or ''}", 1)
                opened = None if made else INIT_TAIL_OPEN.match(tail)
                if opened and opened.group("var") == var:
                    taken, body = body_lines(lines, i, opened.group("brace"), var, shapes, own_fail)
                    call = macro_call(shapes, expr, body, var) if taken else None
                    if call:
                        made = (f"{indent}{call}", taken)
        if made and ELSE.match(next_code_line(lines, i + made[1])):
            made = None
        if made:
            out.append(made[0])
            i += made[1]
            count += 1
        else:
            out.append(line)
            i += 1
    return "\n".join(out), count


class Includes:
    """Which files see a Fail of their own, through the project headers they include."""

    def __init__(self, root):
        self.root = root
        self.seen = {}

    def resolve(self, including, target):
        for base in (os.path.dirname(including), self.root):
            path = os.path.normpath(os.path.join(base, target))
            if os.path.isfile(path):
                return path
        return None

    def own_fail(self, path):
        """True when the file or a project header it includes, directly or not, declares a
        Fail other than the error model's."""
        todo, done = [os.path.normpath(path)], set()
        while todo:
            current = todo.pop()
            if current in done:
                continue
            done.add(current)
            if current not in self.seen:
                with open(current, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                mine = not current.endswith(ERROR_HEADER) and bool(OWN_FAIL.search(text))
                self.seen[current] = (mine, [self.resolve(current, t) for t in INCLUDE.findall(text)])
            mine, included = self.seen[current]
            if mine:
                return True
            todo += [p for p in included if p]
        return False


def files_under(paths, excludes):
    for path in paths:
        if os.path.isfile(path):
            candidates = [path]
        else:
            candidates = []
            for dirpath, dirnames, filenames in os.walk(path):
                dirnames.sort()
                candidates += [os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(SUFFIXES)]
        for c in candidates:
            norm = os.path.normpath(c)
            if not any(norm.startswith(os.path.normpath(e)) for e in excludes):
                yield norm


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--exclude", action="append", default=[])
    parser.add_argument("--dry-run", action="store_true")
    parser.add_argument("--wrap", action="store_true", help="also rewrite wrapped returns as NTA_TRY_WRAP")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"),
                        help="where included project headers are found (default: the tree's src/)")
    args = parser.parse_args(argv)
    includes = Includes(args.root)
    total = 0
    changed = 0
    for path in files_under(args.paths, args.exclude):
        with open(path, encoding="utf-8") as f:
            old = f.read()
        new, count = rewrite(old, includes.own_fail(path), args.wrap)
        if not count:
            continue
        total += count
        changed += 1
        if args.dry_run:
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True), path, path))
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)
        print(f"{path}: {count}", file=sys.stderr)
    print(f"{total} statements in {changed} files", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
