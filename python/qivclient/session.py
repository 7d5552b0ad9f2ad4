"""Sessions, typed request fields, events and stream reading."""

import ctypes
import struct
import time

from . import _lib
from .resume import GAP_UNKNOWN, NO_GAP, RESUME_CALLBACK, RESUME_OFF, LoginOptions, Records, ResumeReport
from .codes import (
    BLOCK_SIZE, ERROR_TEXT_SIZE, OFF_ARGS, OFF_CARD, OFF_ERROR_TEXT, OFF_PORT, OFF_RECORD,
    OVERFLOW_MARK, RES_ALREADY_OPEN, RES_BUSY, RES_FILTER, RES_NOT_OPEN, RES_OK, RES_RING_BUSY,
    RES_STREAM_STATE, RES_UNKNOWN_REQUEST, STATUS_NOT_LOGGED_IN,
)

DEFAULT_TIMEOUT_MS = 10000

_SERVER_RESULTS = {
    RES_NOT_OPEN: "not open: the client does not hold the card open, or has no such stream or subscription",
    RES_STREAM_STATE: "stream state: the stream is already started (start), not started (stop), "
                      "or not subscribed (clear, fill level, read)",
    RES_UNKNOWN_REQUEST: "unknown request: the type is unknown or the subtype lies outside its table",
    RES_ALREADY_OPEN: "already open: this client already holds the card open",
    RES_RING_BUSY: "ring busy: the stream's ring was not free within 500 ms; try again",
    RES_BUSY: "server busy: the card books were not free within 1000 ms; try again",
}


def result_text(result):
    """What a result the server writes itself means; None for 1 and the device's codes."""
    return _SERVER_RESULTS.get(result)


class QivError(Exception):
    """A request that got no answer: no server, server gone, time-out, ..."""

    def __init__(self, status, what=""):
        self.status = status
        text = _lib.library().qiv_status_text(status).decode()
        super().__init__(f"{what}: {text}" if what else text)


# ---- typed fields ------------------------------------------------------------
class Field:
    """A value for the argument area of the request block."""

    def __init__(self, offset, data):
        if not isinstance(offset, int) or offset < OFF_ARGS or offset + len(data) > BLOCK_SIZE:
            raise ValueError(f"field at {offset} of {len(data)} bytes lies outside the argument area "
                             f"({OFF_ARGS} to {BLOCK_SIZE - 1})")
        self.offset = offset
        self.data = bytes(data)


def _packed(fmt, lo, hi, offset, value):
    if not isinstance(value, int) or isinstance(value, bool) or not lo <= value <= hi:
        raise ValueError(f"value {value!r} at {offset} is not a whole number from {lo} to {hi}")
    return Field(offset, struct.pack(fmt, value))


def u8(offset, value):
    return _packed("<B", 0, 0xFF, offset, value)


def u16(offset, value):
    return _packed("<H", 0, 0xFFFF, offset, value)


def u32(offset, value):
    return _packed("<I", 0, 0xFFFFFFFF, offset, value)


def i32(offset, value):
    return _packed("<i", -0x80000000, 0x7FFFFFFF, offset, value)


def text(offset, value, size=None):
    """A NUL-terminated text (UTF-8) in `size` bytes (its length + 1 by default)."""
    data = value.encode() + b"\0"
    if size is not None:
        if len(data) > size:
            raise ValueError(f"text of {len(data)} bytes does not fit {size}")
        data = data.ljust(size, b"\0")
    return Field(offset, data)


def raw(offset, data):
    return Field(offset, data)


# ---- the block ---------------------------------------------------------------
class Block:
    """The session's request block; every access is checked against its size."""

    def __init__(self, address):
        self._view = memoryview((ctypes.c_uint8 * BLOCK_SIZE).from_address(address)).cast("B")

    def _mem(self):
        if self._view is None:
            raise QivError(STATUS_NOT_LOGGED_IN, "the session has ended")
        return self._view

    def _get(self, fmt, offset):
        return struct.unpack_from(fmt, self._mem(), offset)[0] if offset >= 0 else self._bad(offset)

    @staticmethod
    def _bad(offset):
        raise ValueError(f"offset {offset} lies outside the block")

    def u8(self, offset):
        return self._get("<B", offset)

    def u16(self, offset):
        return self._get("<H", offset)

    def u32(self, offset):
        return self._get("<I", offset)

    def i32(self, offset):
        return self._get("<i", offset)

    def bytes(self, offset, size):
        if offset < 0 or size < 0 or offset + size > BLOCK_SIZE:
            self._bad(offset)
        return bytes(self._mem()[offset:offset + size])

    def text(self, offset, size):
        """The NUL-terminated text at offset, at most size bytes."""
        return self.bytes(offset, size).split(b"\0", 1)[0].decode("utf-8", "replace")

    def put(self, *fields):
        mem = self._mem()
        for f in fields:
            mem[f.offset:f.offset + len(f.data)] = f.data

    def clear(self):
        self._mem()[:] = bytes(BLOCK_SIZE)

    def _release(self):
        if self._view is not None:
            self._view.release()
        self._view = None


# ---- events ------------------------------------------------------------------
class Event:
    """An event of this process the server can signal; closed on exit or close()."""

    def __init__(self):
        self.handle = _lib.library().qiv_event_create()
        if self.handle == 0:
            raise OSError("cannot create an event")

    def wait(self, timeout_ms):
        """True when signalled, False after timeout_ms (< 0: no limit)."""
        r = _lib.library().qiv_event_wait(self.handle, timeout_ms)
        if r == 2:
            raise OSError("waiting on the event failed")
        return r == 0

    def close(self):
        if self.handle:
            _lib.library().qiv_event_close(self.handle)
            self.handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


# ---- streams -----------------------------------------------------------------
class StreamKind:
    """A stream kind's request family subtypes and record shape."""

    def __init__(self, kind, set_event, start, stop, read, record_size, presence_at):
        self.kind, self.set_event, self.start, self.stop, self.read = kind, set_event, start, stop, read
        self.record_size, self.presence_at = record_size, presence_at


# Request family N serves stream kind N. Kind 17 carries events, no records.
STREAM_KINDS = {k.kind: k for k in [
    StreamKind(1, 27, 15, 17, 19, 54, 4),
    StreamKind(2, 6, 7, 9, 11, 76, 4),
    StreamKind(3, 5, 6, 10, 12, 48, 4),
    StreamKind(4, 9, 4, 6, 12, 288, 2),
    StreamKind(5, 12, 5, 9, 8, 56, 4),
    StreamKind(6, 12, 5, 9, 8, 110, 4),
    StreamKind(7, 9, 10, 12, 15, 4136, 4),
    StreamKind(18, 8, 2, 7, 6, 32, 2),
    StreamKind(20, 3, 4, 5, 1, 66, 4),
    StreamKind(21, 8, 9, 11, 14, 4130, 4),
]}


class Record:
    """One stream record. card, port, kind and seq are where the simulated
    device library puts them; data is the whole record. stamp: when the
    server read it from the device library (its clock, ns; 0: not known)."""

    def __init__(self, data, presence_at, stamp=0):
        self.data = data
        self.presence = struct.unpack_from("<I", data, presence_at)[0]
        self.overflow = bool(self.presence & OVERFLOW_MARK)
        self.stamp = stamp

    card = property(lambda self: struct.unpack_from("<H", self.data, 8)[0])
    port = property(lambda self: struct.unpack_from("<H", self.data, 10)[0])
    kind = property(lambda self: struct.unpack_from("<I", self.data, 12)[0])
    seq = property(lambda self: struct.unpack_from("<I", self.data, 16)[0])

    def __repr__(self):
        return f"Record(card={self.card}, port={self.port}, kind={self.kind}, seq={self.seq}, overflow={self.overflow})"


class Stream:
    """This client's copy of one stream: started on enter, stopped on exit."""

    def __init__(self, session, card, port, kind):
        if kind not in STREAM_KINDS:
            raise ValueError(f"stream kind {kind} has no records to read")
        self.session, self.card, self.port, self.info = session, card, port, STREAM_KINDS[kind]
        self.event = None
        self.started = False

    def start(self):
        s, k = self.session, self.info
        self.event = Event()
        given = s.give_event(self.event)
        r = s.request(k.kind, k.set_event, u32(OFF_RECORD, given), card=self.card, port=self.port)
        if r == RES_OK:
            r = s.request(k.kind, k.start, card=self.card, port=self.port)
        if r != RES_OK:
            self.event.close()
            raise RuntimeError(f"cannot start card {self.card} port {self.port} kind {k.kind}: "
                               f"{s.describe(r)}")
        self.started = True
        return self

    def stop(self):
        if self.started and self.session.logged_in:
            self.session.request(self.info.kind, self.info.stop, card=self.card, port=self.port)
        self.started = False
        if self.event is not None:
            self.event.close()

    def read(self, max_records=64):
        """The records waiting in this client's ring, at most max_records; [] when empty.

        A Records list: after the session resumed, the first read says so
        (resumed True) and how many records the restart lost (lost; None
        when that is not known)."""
        raw_ = self.session.read_records(self.info.kind, self.card, self.port, max_records)
        return Records([Record(d, self.info.presence_at, t) for d, t in zip(raw_, raw_.stamps)], raw_.resumed,
                       raw_.lost, raw_.stamps)

    def records(self, count, timeout_ms=DEFAULT_TIMEOUT_MS):
        """Yields count records as they arrive; TimeoutError when none came for timeout_ms."""
        got = 0
        while got < count:
            batch = self.read(min(count - got, 256))
            if not batch:
                if not self.session.wait_records([(self.info.kind, self.card, self.port)], self.event,
                                                 timeout_ms):
                    raise TimeoutError(f"no record of card {self.card} port {self.port} "
                                       f"kind {self.info.kind} within {timeout_ms} ms")
                continue
            for r in batch:
                yield r
            got += len(batch)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class _OpenCard:
    def __init__(self, session, card):
        self.session, self.card = session, card

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.session.logged_in:
            self.session.request(0, 12, card=self.card)


# ---- the clock ---------------------------------------------------------------
def clock_ns():
    """The stamps' clock (the machine's monotonic clock) in this process, ns."""
    return _lib.library().qiv_clock_ns()


class ServerClock:
    """The relation of the server's stamps to the wall clock, taken once when it started."""

    def __init__(self, stamp_at_start_ns, wall_at_start_ns):
        self.stamp_at_start_ns, self.wall_at_start_ns = stamp_at_start_ns, wall_at_start_ns

    def wall_ns(self, stamp):
        """A stamp's wall time, ns since 1970-01-01 UTC; None for the stamp 0 (not known)."""
        return None if stamp == 0 else self.wall_at_start_ns + (stamp - self.stamp_at_start_ns)

    def __repr__(self):
        return f"ServerClock(stamp_at_start_ns={self.stamp_at_start_ns}, wall_at_start_ns={self.wall_at_start_ns})"


# ---- sessions ----------------------------------------------------------------
class Session:
    """A login to the server; a context manager that ends the session on exit.

    batch_read: None uses the server's batch read when the library has it,
    False always reads one record per request.
    resume: when the server goes away, wait up to resume_timeout_ms for one to
    come back and give the session back to it (cards, events, streams, ring
    sizes, wake fills); on_resume(report) is called, on the library's own
    thread, at each change (report: a dict, see ResumeReport.as_dict)."""

    def __init__(self, batch_read=None, resume=False, resume_timeout_ms=30000, on_resume=None):
        self._lib = _lib.library()
        self._s = None
        self.block = None
        self.batch_read = _lib.has_batch_read() if batch_read is None else bool(batch_read)
        self.resume = bool(resume)
        self.resume_timeout_ms = resume_timeout_ms
        self._on_resume = on_resume
        self._callback = None  # kept alive while the library may call it

    # login and end
    def login(self):
        if self._s is None:
            s = ctypes.c_void_p()
            if self.resume:
                if not _lib.has_resume():
                    raise OSError("this libqivclient.so has no resuming sessions")
                opt = LoginOptions()
                self._lib.qiv_login_options_init(ctypes.byref(opt))
                opt.resume = 1
                opt.resume_timeout_ms = self.resume_timeout_ms
                if self._on_resume is not None:
                    user = self._on_resume
                    self._callback = RESUME_CALLBACK(lambda _ctx, r: user(r.contents.as_dict()))
                    opt.on_resume = self._callback
                st = self._lib.qiv_login_with(ctypes.byref(s), ctypes.byref(opt))
            else:
                st = self._lib.qiv_login(ctypes.byref(s))
            if st != 0:
                raise QivError(st, "login failed")
            self._s = s
            self.block = Block(self._lib.qiv_block(s))
        return self

    def resume_report(self):
        """Where a resuming session stands and what its last resume did (a dict)."""
        r = ResumeReport()
        if self._s is None or not _lib.has_resume():
            r.state = RESUME_OFF
            return r.as_dict()
        self._lib.qiv_resume_report_get(self._s, ctypes.byref(r))
        return r.as_dict()

    def end(self):
        if self._s is None:
            return
        s, self._s = self._s, None
        self.block._release()
        self._lib.qiv_end(s)

    @property
    def logged_in(self):
        return self._s is not None

    def __enter__(self):
        return self.login()

    def __exit__(self, *exc):
        self.end()

    def __del__(self):
        self.end()

    # requests
    def request(self, type, subtype, *fields, card=None, port=None, timeout_ms=DEFAULT_TIMEOUT_MS):
        """Sends one request with the given fields and returns its result (1:
        ok). Answers stay in self.block until the next request. QivError when
        no answer came."""
        if self._s is None:
            raise QivError(STATUS_NOT_LOGGED_IN)
        put = list(fields)
        if card is not None:
            put.insert(0, u16(OFF_CARD, card))
        if port is not None:
            put.insert(1 if card is not None else 0, u16(OFF_PORT, port))
        self.block.put(*put)
        result = ctypes.c_int32(0)
        st = self._lib.qiv_request(self._s, type, subtype, ctypes.byref(result), timeout_ms)
        if st != 0:
            raise QivError(st, f"request {type}/{subtype}")
        return result.value

    def last_error_text(self):
        """The device library's last error text (card management subtype 13)."""
        self.request(0, 13)
        return self.block.text(OFF_ERROR_TEXT, ERROR_TEXT_SIZE)

    def describe(self, result):
        """A result in words: the server's meaning, or the device's last error text."""
        if result == RES_OK:
            return "result 1 (ok)"
        meaning = result_text(result)
        if meaning is not None:
            return f"result {result} ({meaning})"
        return f"result {result} (device: {self.last_error_text()})"

    def give_event(self, event):
        """The value that names `event` in a request; OSError when it cannot be given."""
        v = self._lib.qiv_event_give(self._s, event.handle) if self._s is not None else 0
        if v == 0:
            raise OSError("cannot give the event to the server")
        return v

    # cards and streams
    def open_card(self, card):
        """Opens the card; as a context manager, closes it again on exit."""
        r = self.request(0, 10, card=card)
        if r not in (RES_OK, RES_ALREADY_OPEN):
            raise RuntimeError(f"cannot open card {card}: {self.describe(r)}")
        return _OpenCard(self, card)

    def stream(self, card, port, kind):
        """This client's copy of a stream of an open card, for a with statement."""
        return Stream(self, card, port, kind)

    def wait_records(self, streams, event, timeout_ms):
        """Waits until one of the streams [(kind, card, port), ...] has records or
        the event is signalled; False when timeout_ms passed. Through the
        library where it has the wait (the server then signals only a waiting
        client), else on the event itself."""
        if not hasattr(self._lib, "qiv_wait_records") or self._s is None or not 0 < len(streams) <= 64:
            return event.wait(timeout_ms)
        ids = (ctypes.c_uint16 * (3 * len(streams)))(*[v for s in streams for v in s])
        ready = ctypes.c_int(0)
        st = self._lib.qiv_wait_records(self._s, event.handle, ids, len(streams), timeout_ms, ctypes.byref(ready))
        if st != 0:
            raise QivError(st, "waiting for records")
        return ready.value != 0

    def read_records(self, kind, card, port, max_records):
        """Up to max_records raw records of a started stream, in ring order."""
        info = STREAM_KINDS[kind]
        if self.batch_read:
            return self._read_batch(info, card, port, max_records)
        out = []
        while len(out) < max_records:
            r = self.request(kind, info.read, card=card, port=port)
            if r != RES_OK:
                if out:
                    break
                raise RuntimeError(f"read of card {card} port {port} kind {kind}: {self.describe(r)}")
            data = self.block.bytes(OFF_RECORD, info.record_size)
            if struct.unpack_from("<I", data, info.presence_at)[0] == 0:
                break  # the ring is empty
            out.append(data)
        return Records(out)  # the one-record read carries no stamps: all 0

    def server_clock(self):
        """The server's clock against the wall clock, taken once when it started: a
        ServerClock (result 1), or None from a server (or library) without stamps."""
        if self._s is None:
            raise QivError(STATUS_NOT_LOGGED_IN)
        if not _lib.has_stamps():
            return None
        at, wall, result = ctypes.c_uint64(0), ctypes.c_uint64(0), ctypes.c_int32(0)
        st = self._lib.qiv_server_clock(self._s, ctypes.byref(at), ctypes.byref(wall), ctypes.byref(result),
                                        DEFAULT_TIMEOUT_MS)
        if st != 0:
            raise QivError(st, "the server's clock")
        return ServerClock(at.value, wall.value) if result.value == RES_OK else None

    def set_ring_capacity(self, kind, card, port, records):
        """Asks for room for `records` records in this client's ring of a stream (0: only asks).

        Returns (result, capacity, available): result 1 done, 46 more than the server gives
        (available says how many it would), 25 a server without ring sizes (the ring keeps
        the size it was made with; capacity and available are 0)."""
        if self._s is None:
            raise QivError(STATUS_NOT_LOGGED_IN)
        if not hasattr(self._lib, "qiv_set_ring_capacity"):
            return RES_UNKNOWN_REQUEST, 0, 0  # a library from before ring sizes
        capacity, available, result = ctypes.c_uint32(0), ctypes.c_uint32(0), ctypes.c_int32(0)
        st = self._lib.qiv_set_ring_capacity(self._s, kind, card, port, records, ctypes.byref(capacity),
                                             ctypes.byref(available), ctypes.byref(result), DEFAULT_TIMEOUT_MS)
        if st != 0:
            raise QivError(st, f"ring size of card {card} port {port} kind {kind}")
        return result.value, capacity.value, available.value

    def set_latency_budget(self, kind, card, port, budget_us):
        """How long (microseconds; 0: none) a record of this client's ring of a stream may
        wait, below the wake fill, before the server wakes the client for it. Returns the
        result: 1 done, 46 above 10 s, 25 a server (or library) without budgets."""
        if self._s is None:
            raise QivError(STATUS_NOT_LOGGED_IN)
        if not _lib.has_filters():
            return RES_UNKNOWN_REQUEST
        result = ctypes.c_int32(0)
        st = self._lib.qiv_set_latency_budget(self._s, kind, card, port, budget_us, ctypes.byref(result),
                                              DEFAULT_TIMEOUT_MS)
        if st != 0:
            raise QivError(st, f"latency budget of card {card} port {port} kind {kind}")
        return result.value

    def set_filters(self, kind, card, port, entries, reject=False):
        """Keeps out of this client's ring of a stream every record that does not pass:
        entries are (offset, width, mask, value) or (offset, width, mask, value, "!=")
        tuples; a record passes when it matches any entry (reject=True: none). [] removes
        the filters. Returns (result, bad_entry): 1 taken; 47 a bad entry (its index),
        count or mode, refused whole; 25 a server (or library) without filters."""
        if self._s is None:
            raise QivError(STATUS_NOT_LOGGED_IN)
        if not _lib.has_filters():
            return RES_UNKNOWN_REQUEST, None
        arr = (_lib.FilterEntry * max(1, len(entries)))()
        for i, e in enumerate(entries):
            op = 1 if len(e) > 4 and e[4] == "!=" else 0
            arr[i] = _lib.FilterEntry(e[0], e[1], op, e[2], e[3])
        result, bad = ctypes.c_int32(0), ctypes.c_uint32(0)
        st = self._lib.qiv_set_filters(self._s, kind, card, port, 1 if reject else 0, arr, len(entries),
                                       ctypes.byref(result), ctypes.byref(bad), DEFAULT_TIMEOUT_MS)
        if st != 0:
            raise QivError(st, f"filters of card {card} port {port} kind {kind}")
        return result.value, bad.value if result.value == RES_FILTER else None

    def filtered_count(self, kind, card, port):
        """Records the filters kept out of this client's ring of a stream since it was
        started (0 from a server without filters)."""
        if self._s is None:
            raise QivError(STATUS_NOT_LOGGED_IN)
        if not _lib.has_filters():
            return 0
        filtered, entries, result = ctypes.c_uint64(0), ctypes.c_uint32(0), ctypes.c_int32(0)
        st = self._lib.qiv_filtered_count(self._s, kind, card, port, ctypes.byref(filtered), ctypes.byref(entries),
                                          ctypes.byref(result), DEFAULT_TIMEOUT_MS)
        if st != 0:
            raise QivError(st, f"filtered count of card {card} port {port} kind {kind}")
        return filtered.value if result.value == RES_OK else 0

    def _read_batch(self, info, card, port, max_records):
        if self._s is None:
            raise QivError(STATUS_NOT_LOGGED_IN)
        buf = ctypes.create_string_buffer(max(1, max_records) * info.record_size)
        count, size, result = ctypes.c_uint32(0), ctypes.c_uint32(0), ctypes.c_int32(0)
        gap = ctypes.c_int64(NO_GAP)
        stamps = None
        if _lib.has_stamps():
            stamps = (ctypes.c_uint64 * max(1, max_records))()
            st = self._lib.qiv_read_records_stamped(self._s, info.kind, card, port, buf, len(buf), stamps,
                                                    len(stamps), ctypes.byref(count), ctypes.byref(size),
                                                    ctypes.byref(result), ctypes.byref(gap), DEFAULT_TIMEOUT_MS)
        elif self.resume:
            st = self._lib.qiv_read_records_gap(self._s, info.kind, card, port, buf, len(buf), ctypes.byref(count),
                                                ctypes.byref(size), ctypes.byref(result), ctypes.byref(gap),
                                                DEFAULT_TIMEOUT_MS)
        else:
            st = self._lib.qiv_read_records(self._s, info.kind, card, port, buf, len(buf), ctypes.byref(count),
                                            ctypes.byref(size), ctypes.byref(result), DEFAULT_TIMEOUT_MS)
        if st != 0:
            raise QivError(st, f"read of card {card} port {port} kind {info.kind}")
        if count.value == 0 and result.value != RES_OK:
            raise RuntimeError(f"read of card {card} port {port} kind {info.kind}: {self.describe(result.value)}")
        n, rs = count.value, size.value
        if n and rs != info.record_size:
            raise RuntimeError(f"record size {rs} of kind {info.kind}, expected {info.record_size}")
        raw_ = buf.raw
        resumed = gap.value != NO_GAP
        return Records([raw_[i * rs:(i + 1) * rs] for i in range(n)], resumed,
                       gap.value if resumed and gap.value != GAP_UNKNOWN else None,
                       list(stamps[:n]) if stamps is not None else None)


__all__ = ["Block", "Event", "QivError", "Record", "ServerClock", "Session", "Stream", "STREAM_KINDS", "StreamKind",
           "clock_ns", "i32", "raw", "result_text", "text", "u8", "u16", "u32"]
