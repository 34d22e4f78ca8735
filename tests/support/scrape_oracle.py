"""Reference answers for the scraping tests: Beautiful Soup over html5lib.

Reads a JSON list of cases ({"html", "selector", "extract"}) from the file
named by the first argument and prints a JSON list of result lists. Text is
every text node below the element (script and style text included, comments
not); "html" is the inner HTML; anything else is an attribute value ("" when
absent).
"""
import json
import sys

from bs4 import BeautifulSoup
from bs4.element import Comment, Declaration, Doctype, NavigableString, ProcessingInstruction

SKIPPED = (Comment, Declaration, Doctype, ProcessingInstruction)


def text_of(element):
    return "".join(s for s in element.descendants if isinstance(s, NavigableString) and not isinstance(s, SKIPPED))


def extract(element, what):
    if what == "text":
        return text_of(element)
    if what == "html":
        return element.decode_contents(formatter="html5")
    value = element.get(what)
    return "" if value is None else value


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    answers = []
    for case in cases:
        soup = BeautifulSoup(case["html"], "html5lib", multi_valued_attributes=None)
        answers.append([extract(e, case["extract"]) for e in soup.select(case["selector"])])
    json.dump(answers, sys.stdout)


if __name__ == "__main__":
    main()
