"""Numbers of the request block and the results the server writes itself."""

# Layout of the 10000-byte little-endian request block.
BLOCK_SIZE = 10000
OFF_RESULT = 0       # i32
OFF_TYPE = 4         # u16
OFF_SUBTYPE = 6      # u16
OFF_ERROR_TEXT = 10  # 514 bytes, NUL-terminated
ERROR_TEXT_SIZE = 514
OFF_ARGS = 524       # the argument area, to the end of the block
OFF_CARD = 524       # u16
OFF_PORT = 526       # u16
OFF_RECORD = 528     # a stream record read answers here

# Results. 1 is success for the server and the device library alike; the
# codes below come from the server itself, every other value is the device's.
RES_OK = 1
RES_NOT_OPEN = 5
RES_STREAM_STATE = 6
RES_UNKNOWN_REQUEST = 25
RES_ALREADY_OPEN = 29
RES_RING_BUSY = 34
RES_BUSY = 45
RES_RING_SIZE = 46  # only the ring-size request answers it
RES_FILTER = 47  # only the filter request answers it: a bad entry, count or mode

OVERFLOW_MARK = 0x8000  # in a record's presence field: records were lost before it

# Statuses of the client library (not results: these say the request did not
# get an answer at all).
STATUS_OK = 0
STATUS_NO_SERVER = 1
STATUS_REFUSED = 2
STATUS_SERVER_GONE = 3
STATUS_FAILED = 4
STATUS_TIMEOUT = 5
STATUS_NOT_LOGGED_IN = 6
STATUS_UNSAFE = 7          # the directory of this user's named objects is not safe to use
STATUS_BAD_ARGUMENT = 8
STATUS_RESUMING = 9        # the session is resuming; the request was not sent
