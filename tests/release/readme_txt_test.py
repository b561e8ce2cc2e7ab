#!/usr/bin/env python3
"""The turning of README.md's marked parts into the zip's README.txt (scripts/readme_txt.py)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts"))
from readme_txt import readme_text  # noqa: E402

BEGIN = "<!-- windows-readme: begin -->"
END = "<!-- windows-readme: end -->"


def marked(*lines):
    return "\n".join([BEGIN, *lines, END]) + "\n"


def lines_of(text):
    assert text.endswith("\r\n")
    return text[:-2].split("\r\n")


class ReadmeText(unittest.TestCase):
    def test_lines(self):
        cases = [
            # (markdown lines, text lines)
            (["# Morvane"], ["Morvane 2.3.4", "============="]),
            (["# A", "# B"], ["A 2.3.4", "=======", "B", "="]),
            (["## Download and check"], ["Download and check", "------------------"]),
            (["Use **Ok** or `plink -pw`."], ["Use Ok or plink -pw."]),
            (["See [LICENSE](LICENSE) and [the list](https://x/y)."],
             ["See LICENSE and the list."]),
            (["a", "![The window](docs/window.png)", "b"], ["a", "b"]),
            (["morvane-VERSION-win32.zip", "VERSIONS stay, VERSION goes"],
             ["morvane-2.3.4-win32.zip", "VERSIONS stay, 2.3.4 goes"]),
            (["    certutil -hashfile morvane-VERSION\\morvane.exe SHA256"],
             ["    certutil -hashfile morvane-2.3.4\\morvane.exe SHA256"]),
            (["", "a", "", "", "", "b  ", ""], ["a", "", "b"]),
            (["- \"Invalid IP address …\""], ["- \"Invalid IP address …\""]),
        ]
        for markdown, expected in cases:
            with self.subTest(markdown=markdown):
                self.assertEqual(lines_of(readme_text(marked(*markdown), "2.3.4")), expected)

    def test_only_the_marked_parts_in_their_order(self):
        markdown = "\n".join(["before", BEGIN, "one", END, "between", BEGIN, "two", END,
                              "after"])
        self.assertEqual(lines_of(readme_text(markdown, "1.0.0")), ["one", "", "two"])

    def test_every_line_ends_with_crlf(self):
        text = readme_text(marked("a\r", "b", "", "c"), "1.0.0")
        self.assertEqual(text, "a\r\nb\r\n\r\nc\r\n")

    def test_faulty_markers_are_refused(self):
        cases = {
            "not closed": f"{BEGIN}\na\n",
            "end without begin": f"a\n{END}\n",
            "begin inside a part": f"{BEGIN}\n{BEGIN}\na\n{END}\n",
            "no marked part": "# Morvane\n",
        }
        for name, markdown in cases.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    readme_text(markdown, "1.0.0")


if __name__ == "__main__":
    unittest.main()
