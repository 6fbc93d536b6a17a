#!/usr/bin/env python3
"""Groups each target's sources into unity batches for a cold build (cmake -DNUVRO_UNITY=ON).

A unity batch compiles several .cpp files as one translation unit, so the templates they share are
instantiated and optimised once. Files of one batch must not define the same name at file scope
(helpers in anonymous namespaces often share names), so two files that both define a name at
column 0 go to different batches. A file-scope `using namespace` line also reaches the files after
it in a batch, so a file joins a batch only when its own directives include every directive of the
files before it: each file then sees the names it sees alone. A file that defines a macro compiles
alone.

A test or fuzz executable's sources may be put in another order (nothing there depends on it): a
file joins a batch when its directives include, or are included in, those of each file of the batch,
and the output lists the target's sources batch by batch, each batch's files by their number of
directives, which gives the same guarantee.

Input: a file of lines `TARGET<TAB>SOURCE-DIR<TAB>FILE;FILE;...`. Output: a CMake file that sets
UNITY_GROUP on the grouped sources; the rest compile on their own.
"""

import os
import re
import sys

BATCH = 8

KEYWORDS = {"return", "if", "for", "while", "switch", "case", "default", "else", "do", "namespace", "using",
            "template", "typename", "sizeof", "decltype", "static_assert", "operator", "co_return", "co_await"}
TYPE_RE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)")
ALIAS_RE = re.compile(r"^using\s+(\w+)\s*=")
FUNC_RE = re.compile(r"^(?:[\w:<>,\*&~]+\s+)+[\*&]*(\w+)\s*\(")
VAR_RE = re.compile(r"^(?:[\w:<>,\*&]+\s+)+[\*&]*(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)")
USING_RE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;", re.M)
DEFINE_RE = re.compile(r"^#\s*define\b", re.M)
HARMLESS = re.compile(r"^std::(?:\w+_)?literals$")
# Lines that name nothing new when two files of a batch both have them: namespace blocks, namespace
# aliases (the same alias twice is allowed; two different ones fail to compile, so cannot slip
# through), and using-directives and using-declarations (the directives must match, see USING_RE).
SHAREABLE = re.compile(r"^(?:(?:inline\s+)?namespace\s+[\w:]+\s*\{|namespace\s+\w+\s*=\s*[\w:]+\s*;|"
                       r"using\s+namespace\s+[\w:]+\s*;|using\s+[\w:]+::\w+\s*;)")


def names_of(text):
    names = set()
    for line in text.splitlines():
        if not line or line[0] in " \t#/}{)" or SHAREABLE.match(line):
            continue
        for rx in (TYPE_RE, ALIAS_RE, VAR_RE, FUNC_RE):
            m = rx.match(line)
            if m and m.group(1) not in KEYWORDS:
                names.add(m.group(1))
                break
    return names


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE_RE = re.compile(r'^#\s*include\s+"([^"]+)"', re.M)
_header_names = {}


def read(path):
    try:
        return open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return None


def includes(path, text):
    for inc in INCLUDE_RE.findall(text):
        for base in (os.path.dirname(path), ROOT):
            candidate = os.path.normpath(os.path.join(base, inc))
            if os.path.isfile(candidate):
                yield candidate
                break


def header_names(path, text):
    """Names defined at file scope by the project headers that `path` includes, directly or not."""
    names, seen, todo = set(), set(), list(includes(path, text))
    while todo:
        header = todo.pop()
        if header in seen:
            continue
        seen.add(header)
        if header not in _header_names:
            htext = read(header) or ""
            _header_names[header] = (names_of(htext), list(includes(header, htext)))
        own, more = _header_names[header]
        names |= own
        todo.extend(more)
    return names


def reorderable(target):
    return target == "fuzz_replay" or (target.startswith("engine_") and target.endswith("_tests"))


def batches(files, reorder=False):
    """A file's own names are those its headers do not declare (a definition of a declared function
    is no clash). Two files clash when one's own names meet the other's own or header names: a
    file-scope helper would otherwise overload or hide what the other file calls from a header.
    With `reorder`, each batch comes back in the order its files must be included."""
    info = []
    for f in files:
        text = read(f)
        if text is None or DEFINE_RE.search(text):
            continue
        using = frozenset(u for u in USING_RE.findall(text) if not HARMLESS.match(u))
        seen = header_names(f, text)
        own = names_of(text) - seen
        info.append((f, using, own, seen | own))

    def fits(f_using, batch_using):
        if reorder:
            return all(u <= f_using or f_using <= u for u in batch_using)
        return all(u <= f_using for u in batch_using)  # f is included after all of them

    out = []  # [files, their directives, own names, own and header names]
    for f, using, own, seen in info:
        for files_, usings, taken_own, taken_seen in out:
            if len(files_) < BATCH and fits(using, usings) and not (own & taken_seen) and not (seen & taken_own):
                files_.append(f)
                usings.append(using)
                taken_own |= own
                taken_seen |= seen
                break
        else:
            out.append([[f], [using], set(own), set(seen)])
    groups = []
    for files_, usings, _, _ in out:
        if len(files_) > 1:
            pairs = sorted(zip(files_, usings), key=lambda p: len(p[1])) if reorder else zip(files_, usings)
            groups.append([f for f, _ in pairs])
    return groups


def main(spec_path, out_path):
    lines = []
    for row in open(spec_path, encoding="utf-8").read().splitlines():
        if not row.strip():
            continue
        target, directory, files = row.split("\t")
        sources = files.split(";")
        reorder = reorderable(target)
        groups = batches([f for f in sources if f.endswith(".cpp")], reorder)
        if reorder:
            grouped = [f for g in groups for f in g]
            ordered = grouped + [f for f in sources if f not in set(grouped)]
            if ordered != sources:
                quoted = " ".join(f'"{f}"' for f in ordered)
                lines.append(f"set_property(TARGET {target} PROPERTY SOURCES {quoted})")
        for i, group in enumerate(groups):
            quoted = " ".join(f'"{f}"' for f in group)
            lines.append(f'set_source_files_properties({quoted} DIRECTORY "{directory}" '
                         f'PROPERTIES UNITY_GROUP "{target}_{i}")')
    with open(out_path, "w", encoding="utf-8") as out:
        out.write("# generated by tools/unity_groups.py\n" + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
