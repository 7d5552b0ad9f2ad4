"""Resuming sessions: the C structures of libqivclient.so and what they say."""

import ctypes

# Where a resuming session stands (qiv_resume_report.state).
RESUME_OFF = 0        # the session does not resume
RESUME_SERVING = 1    # logged in, the server serves
RESUME_LOST = 2       # the server went away: waiting for one to come back
RESUME_RESTORING = 3  # logged in to the new server: restoring
RESUME_GAVE_UP = 4    # no server came back in time: requests fail with "server gone"

NO_GAP = -2       # qiv_read_records_gap: not the first read since a resume
GAP_UNKNOWN = -1  # resumed; how many records the restart lost is not known


class ResumeReport(ctypes.Structure):
    _fields_ = [
        ("state", ctypes.c_int32),
        ("resumes", ctypes.c_uint32),
        ("lost_server_pid", ctypes.c_uint32),
        ("server_pid", ctypes.c_uint32),
        ("without_server_ms", ctypes.c_uint32),
        ("cards_gone", ctypes.c_uint16),
        ("cards_changed", ctypes.c_uint16),
        ("cards_refused", ctypes.c_uint16),
        ("reserved", ctypes.c_uint16),
        ("streams_not_restored", ctypes.c_uint32),
    ]

    def as_dict(self):
        """The report as a dict; the card masks as lists of card numbers."""
        cards = lambda mask: [c for c in range(16) if mask & (1 << c)]  # noqa: E731
        return {
            "state": self.state, "resumes": self.resumes, "lost_server_pid": self.lost_server_pid,
            "server_pid": self.server_pid, "without_server_ms": self.without_server_ms,
            "cards_gone": cards(self.cards_gone), "cards_changed": cards(self.cards_changed),
            "cards_refused": cards(self.cards_refused), "streams_not_restored": self.streams_not_restored,
        }


RESUME_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ResumeReport))


class LoginOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("answer_timeout_ms", ctypes.c_int32),
        ("lock_timeout_ms", ctypes.c_int32),
        ("refused_retries", ctypes.c_int32),
        ("resume", ctypes.c_int32),
        ("resume_timeout_ms", ctypes.c_int32),
        ("on_resume", RESUME_CALLBACK),
        ("context", ctypes.c_void_p),
    ]


class Records(list):
    """What one read gave: the records, and whether it is the first read of
    the stream since the session resumed. lost: the records the restart lost,
    None when that is not known. stamps: each record's stamp, in order (the
    server's clock, ns; 0: not known, as from a server without stamps)."""

    def __init__(self, items=(), resumed=False, lost=None, stamps=None):
        super().__init__(items)
        self.resumed = resumed
        self.lost = lost
        self.stamps = list(stamps) if stamps is not None else [0] * len(self)
