"""Every C, C++ and CMake block in README.md and docs/ must be cut from a file
under examples/ (which CI builds and runs against a staged install), named
on the line before the block as <!-- example: examples/FILE -->, and its
lines must stand in that file as they stand in the block. A block that is
edited in the docs only, or an example edited without its docs, fails.

Usage: check_code_blocks.py SOURCE_DIR
"""
import pathlib
import re
import sys

FENCE = re.compile(r"^```(c|cpp|c\+\+|cmake)\s*$")
MARKER = re.compile(r"^<!-- example: (examples/[^ ]+) -->$")


def blocks(path):
    """(line number, language, marker path or None, block lines) of each block."""
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        before = [l for l in lines[:i] if l.strip()]
        marker = MARKER.match(before[-1]) if before else None
        end = lines.index("```", i + 1)
        yield i + 1, m.group(1), marker.group(1) if marker else None, lines[i + 1:end]
        i = end + 1


def contains(haystack, needle):
    n = len(needle)
    return any(haystack[k:k + n] == needle for k in range(len(haystack) - n + 1))


def main(source):
    docs = [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    problems = []
    count = 0
    for doc in docs:
        for line, language, example, body in blocks(doc):
            count += 1
            where = f"{doc.relative_to(source)}:{line}"
            if example is None:
                problems.append(f"{where}: {language} block names no example file")
                continue
            file = source / example
            if not file.is_file():
                problems.append(f"{where}: {example} does not exist")
            elif not body or not contains(file.read_text(encoding="utf-8").splitlines(), body):
                problems.append(f"{where}: block is not a verbatim part of {example}")
    for problem in problems:
        print(problem)
    print(f"code blocks: {count} checked, {len(problems)} not from an example")
    return 1 if problems or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
