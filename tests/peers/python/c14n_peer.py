#!/usr/bin/python3
"""Exclusive canonical form (without comments) of every element of each
given document, by lxml: one line per element in document order,
"<file>\t<index>\t<base64 of the bytes>". A leading comment
"<!-- inclusive: a b #default -->" gives the inclusive prefix list."""
import base64
import re
import sys

from lxml import etree


def main():
    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        m = re.match(rb"\s*<!-- inclusive: ([^-]*) -->", data)
        inclusive = m.group(1).decode().split() if m else None
        root = etree.fromstring(data, parser)
        for i, el in enumerate(root.iter(tag=etree.Element)):
            out = etree.tostring(el, method="c14n", exclusive=True, with_comments=False,
                                 inclusive_ns_prefixes=inclusive)
            print(f"{path}\t{i}\t{base64.b64encode(out).decode()}")


if __name__ == "__main__":
    main()
