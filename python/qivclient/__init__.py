"""Python client of QIVServer over libqivclient.so (ctypes, standard library only).

    import qivclient
    with qivclient.Session() as s:                      # logs in; ends on exit
        s.request(0, 11, card=0)                        # device information
        print(s.block.u32(540))                         # the card's model code
        with s.open_card(0), s.stream(0, 0, 1) as st:   # opens, starts; stops, closes
            for r in st.records(10):
                print(r.card, r.port, r.kind, r.seq)

The library is QIVCLIENT_LIBRARY when set, else libqivclient.so.1 through the
loader path. A Session is used by one thread at a time.
"""

from ._lib import library
from .session import (
    Block, Event, QivError, Record, ServerClock, Session, Stream, STREAM_KINDS, StreamKind,
    clock_ns, i32, raw, result_text, text, u8, u16, u32,
)
from .resume import (
    GAP_UNKNOWN, NO_GAP, RESUME_GAVE_UP, RESUME_LOST, RESUME_OFF, RESUME_RESTORING, RESUME_SERVING, Records,
)
from .codes import *  # noqa: F401,F403  result and status codes, offsets

__all__ = [
    "Block", "Event", "QivError", "Record", "Records", "ServerClock", "Session", "Stream", "STREAM_KINDS",
    "StreamKind", "clock_ns",
    "RESUME_OFF", "RESUME_SERVING", "RESUME_LOST", "RESUME_RESTORING", "RESUME_GAVE_UP", "NO_GAP", "GAP_UNKNOWN",
    "i32", "library", "raw", "result_text", "text", "u8", "u16", "u32",
]
