"""Finds and binds libqivclient.so."""

import ctypes
import ctypes.util
import os

SONAME = "libqivclient.so.1"

_lib = None


def _bind(lib):
    c = ctypes
    sig = {
        "qiv_login": (c.c_int, [c.POINTER(c.c_void_p)]),
        "qiv_block": (c.c_void_p, [c.c_void_p]),
        "qiv_request": (c.c_int, [c.c_void_p, c.c_uint16, c.c_uint16, c.POINTER(c.c_int32), c.c_int]),
        "qiv_end": (c.c_int, [c.c_void_p]),
        "qiv_status_text": (c.c_char_p, [c.c_int]),
        "qiv_event_create": (c.c_uint32, []),
        "qiv_event_give": (c.c_uint32, [c.c_void_p, c.c_uint32]),
        "qiv_event_wait": (c.c_int, [c.c_uint32, c.c_int]),
        "qiv_event_close": (None, [c.c_uint32]),
    }
    for name, (res, args) in sig.items():
        f = getattr(lib, name)
        f.restype = res
        f.argtypes = args
    # The batch read, in libraries that have it.
    try:
        f = lib.qiv_read_records
    except AttributeError:
        pass
    else:
        f.restype = c.c_int
        f.argtypes = [c.c_void_p, c.c_uint16, c.c_uint16, c.c_uint16, c.c_void_p, c.c_uint32,
                      c.POINTER(c.c_uint32), c.POINTER(c.c_uint32), c.POINTER(c.c_int32), c.c_int]
    # Waits that tell the server the client waits (direct ring reads), in
    # libraries that have them.
    try:
        f = lib.qiv_wait_records
    except AttributeError:
        pass
    else:
        f.restype = c.c_int
        f.argtypes = [c.c_void_p, c.c_uint32, c.POINTER(c.c_uint16), c.c_uint32, c.c_int, c.POINTER(c.c_int)]
    # Resuming sessions, in libraries that have them.
    if hasattr(lib, "qiv_login_with"):
        from .resume import LoginOptions, ResumeReport
        lib.qiv_login_options_init.restype = None
        lib.qiv_login_options_init.argtypes = [c.POINTER(LoginOptions)]
        lib.qiv_login_with.restype = c.c_int
        lib.qiv_login_with.argtypes = [c.POINTER(c.c_void_p), c.POINTER(LoginOptions)]
        lib.qiv_resume_report_get.restype = c.c_int
        lib.qiv_resume_report_get.argtypes = [c.c_void_p, c.POINTER(ResumeReport)]
        lib.qiv_read_records_gap.restype = c.c_int
        lib.qiv_read_records_gap.argtypes = [
            c.c_void_p, c.c_uint16, c.c_uint16, c.c_uint16, c.c_void_p, c.c_uint32, c.POINTER(c.c_uint32),
            c.POINTER(c.c_uint32), c.POINTER(c.c_int32), c.POINTER(c.c_int64), c.c_int]
    # Stamped reads and the server's clock, in libraries that have them.
    if hasattr(lib, "qiv_read_records_stamped"):
        lib.qiv_read_records_stamped.restype = c.c_int
        lib.qiv_read_records_stamped.argtypes = [
            c.c_void_p, c.c_uint16, c.c_uint16, c.c_uint16, c.c_void_p, c.c_uint32, c.POINTER(c.c_uint64),
            c.c_uint32, c.POINTER(c.c_uint32), c.POINTER(c.c_uint32), c.POINTER(c.c_int32), c.POINTER(c.c_int64),
            c.c_int]
        lib.qiv_server_clock.restype = c.c_int
        lib.qiv_server_clock.argtypes = [c.c_void_p, c.POINTER(c.c_uint64), c.POINTER(c.c_uint64),
                                         c.POINTER(c.c_int32), c.c_int]
        lib.qiv_clock_ns.restype = c.c_uint64
        lib.qiv_clock_ns.argtypes = []
    # Ring sizes and wake fills, in libraries that have them.
    try:
        f = lib.qiv_set_ring_capacity
    except AttributeError:
        pass
    else:
        f.restype = c.c_int
        f.argtypes = [c.c_void_p, c.c_uint16, c.c_uint16, c.c_uint16, c.c_uint32,
                      c.POINTER(c.c_uint32), c.POINTER(c.c_uint32), c.POINTER(c.c_int32), c.c_int]
    # Latency budgets and filters, in libraries that have them.
    if hasattr(lib, "qiv_set_filters"):
        lib.qiv_set_latency_budget.restype = c.c_int
        lib.qiv_set_latency_budget.argtypes = [c.c_void_p, c.c_uint16, c.c_uint16, c.c_uint16, c.c_uint32,
                                               c.POINTER(c.c_int32), c.c_int]
        lib.qiv_set_filters.restype = c.c_int
        lib.qiv_set_filters.argtypes = [c.c_void_p, c.c_uint16, c.c_uint16, c.c_uint16, c.c_uint32,
                                        c.POINTER(FilterEntry), c.c_uint32, c.POINTER(c.c_int32),
                                        c.POINTER(c.c_uint32), c.c_int]
        lib.qiv_filtered_count.restype = c.c_int
        lib.qiv_filtered_count.argtypes = [c.c_void_p, c.c_uint16, c.c_uint16, c.c_uint16, c.POINTER(c.c_uint64),
                                           c.POINTER(c.c_uint32), c.POINTER(c.c_int32), c.c_int]
    return lib


class FilterEntry(ctypes.Structure):
    """qiv_filter: a field of `width` bytes at `offset`, under `mask`, equal (op 0) or
    not equal (op 1) to `value`."""
    _fields_ = [("offset", ctypes.c_uint16), ("width", ctypes.c_uint8), ("op", ctypes.c_uint8),
                ("mask", ctypes.c_uint32), ("value", ctypes.c_uint32)]


def has_filters():
    return hasattr(library(), "qiv_set_filters")


def library():
    """The bound library: QIVCLIENT_LIBRARY when set, else the loader's."""
    global _lib
    if _lib is None:
        path = os.environ.get("QIVCLIENT_LIBRARY")
        if path:
            lib = ctypes.CDLL(path)
        else:
            try:
                lib = ctypes.CDLL(SONAME)
            except OSError:
                found = ctypes.util.find_library("qivclient")
                if found is None:
                    raise OSError(
                        "libqivclient.so.1 not found: install it, or set QIVCLIENT_LIBRARY to its path")
                lib = ctypes.CDLL(found)
        _lib = _bind(lib)
    return _lib


def has_batch_read():
    return hasattr(library(), "qiv_read_records")


def has_resume():
    return hasattr(library(), "qiv_login_with")


def has_stamps():
    return hasattr(library(), "qiv_read_records_stamped")
