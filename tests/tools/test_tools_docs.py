"""The README and docs/ as a reader follows them: every link to a file of
the repository or to a heading lands somewhere, and the README stays a
page a newcomer reads at once."""
import os
import re

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PAGES = ["README.md"] + sorted(os.path.join("docs", f) for f in os.listdir(os.path.join(ROOT, "docs"))
                               if f.endswith(".md"))


def text_of(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as fh:
        return fh.read()


def anchors(page):
    """The anchors a Markdown renderer gives the page's headings."""
    found, code = set(), False
    for line in text_of(page).splitlines():
        if line.startswith("```"):
            code = not code
        elif not code and re.match(r"#{1,6} ", line):
            heading = line.split(" ", 1)[1].strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", heading).replace(" ", "-"))
    return found


@pytest.mark.parametrize("page", PAGES)
def test_every_link_lands(page):
    for target in re.findall(r"\]\(([^)\s]+)\)", text_of(page)):
        if re.match(r"[a-z]+://", target):
            continue
        path, _, anchor = target.partition("#")
        landing = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        assert os.path.exists(os.path.join(ROOT, landing)), "%s links to %s, which does not exist" % (page, target)
        if anchor:
            assert landing.endswith(".md") and anchor in anchors(landing), \
                "%s links to %s, a heading %s does not have" % (page, target, landing)


def test_the_readme_is_read_at_once():
    lines = text_of("README.md").splitlines()
    assert len(lines) <= 250, len(lines)
    for page in PAGES[1:]:
        assert "(%s)" % page in text_of("README.md"), "the README does not lead to %s" % page
