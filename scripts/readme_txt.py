#!/usr/bin/env python3
"""README.txt for the release zip: the parts of README.md meant for the Windows user.

Those parts lie between the lines "<!-- windows-readme: begin -->" and
"<!-- windows-readme: end -->" (there may be several); they are taken in order and
turned into plain text for Notepad: headings underlined, emphasis, code marks,
pictures and link targets dropped, the word VERSION replaced by the release's
version, CRLF line ends, UTF-8 with a byte order mark (so that every Notepad
reads the few characters beyond ASCII right).

    readme_txt.py README.md VERSION > README.txt
"""
import re
import sys

BEGIN = "<!-- windows-readme: begin -->"
END = "<!-- windows-readme: end -->"


def marked_lines(markdown):
    """The lines of the marked parts, in order; a part left open is an error."""
    lines = []
    inside = False
    for number, line in enumerate(markdown.splitlines(), 1):
        if line.strip() == BEGIN:
            if inside:
                raise ValueError(f"line {number}: a begin marker inside a marked part")
            inside = True
        elif line.strip() == END:
            if not inside:
                raise ValueError(f"line {number}: an end marker outside a marked part")
            inside = False
            lines.append("")
        elif inside:
            lines.append(line)
    if inside:
        raise ValueError("a marked part is not closed")
    if not lines:
        raise ValueError("no marked part")
    return lines


def plain(line, version):
    line = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", line)  # pictures
    line = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", line)  # links: their text
    line = re.sub(r"\*\*([^*]+)\*\*", r"\1", line)
    line = line.replace("`", "")
    return re.sub(r"\bVERSION\b", version, line)


def readme_text(markdown, version):
    out = []
    title_done = False
    for line in marked_lines(markdown):
        heading = re.match(r"^(#+)\s+(.*)$", line)
        if heading:
            text = plain(heading.group(2), version)
            if heading.group(1) == "#" and not title_done:
                text = f"{text} {version}"
                title_done = True
            underline = "=" if heading.group(1) == "#" else "-"
            out += [text, underline * len(text)]
            continue
        text = plain(line, version)
        if text.strip() == "" and line.strip() != "":
            continue  # a line that held only a picture
        out.append(text.rstrip())
    # No runs of blank lines, none at either end.
    text = re.sub(r"\n{3,}", "\n\n", "\n".join(out)).strip("\n")
    return text.replace("\n", "\r\n") + "\r\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: readme_txt.py README.md VERSION")
    with open(sys.argv[1], encoding="utf-8") as f:
        markdown = f.read()
    sys.stdout.buffer.write(readme_text(markdown, sys.argv[2]).encode("utf-8-sig"))


if __name__ == "__main__":
    main()
