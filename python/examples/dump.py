#!/usr/bin/env python3
"""dump.py CARD PORT KIND COUNT: prints COUNT records of one stream of a card."""
import sys

import qivclient

if len(sys.argv) != 5:
    sys.exit("usage: dump.py CARD PORT KIND COUNT")
card, port, kind, count = map(int, sys.argv[1:5])
with qivclient.Session() as s, s.open_card(card), s.stream(card, port, kind) as stream:
    for r in stream.records(count):
        print(f"card {r.card} port {r.port} kind {r.kind} seq {r.seq}" + (" OVERFLOW" if r.overflow else ""))
