/* The client library's C interface, for clients in other languages.
 * Every function returns a status: 0 ok, 1 no server, 2 refused, 3 server
 * gone, 4 failed, 5 time-out, 6 not logged in, 7 the directory of the user's
 * objects is not safe (qiv_status_text(7) then says which, whose and what to
 * do, for this thread's last login), 8 bad argument, 9 the session is
 * resuming after its server went away and the request was not sent (the
 * caller's time limit passed first). */
#ifndef QIVCLIENT_C_H
#define QIVCLIENT_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qiv_session qiv_session;

int qiv_login(qiv_session** out);
/* The 10000-byte request block, valid until qiv_end. */
uint8_t* qiv_block(qiv_session* s);
/* One request; timeout_ms < 0 waits as long as the server lives. Status 5
 * (no answer in time): the server may still serve it, and the next request
 * waits for that late answer first (within its own time limit). */
int qiv_request(qiv_session* s, uint16_t type, uint16_t subtype, int32_t* result, int timeout_ms);
/* Ends the session and frees s. */
int qiv_end(qiv_session* s);
const char* qiv_status_text(int status);

/* Reads up to out_len / record size records of one started subscription
 * (kind = the request family / stream kind, card, port) into out, in ring
 * order, each record_size bytes, with the overflow mark set as the one-record
 * read sets it. Uses the server's batch read when the server has it, else one
 * record per request. *count gets how many records were read (0: ring empty),
 * *record_size the size of one record, *result the server's last result code.
 * count, record_size and result may be null. An out_len below one record
 * (or a null out) is status 8. timeout_ms (< 0: no limit) applies to each request. */
int qiv_read_records(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port,
                     void* out, uint32_t out_len, uint32_t* count,
                     uint32_t* record_size, int32_t* result, int timeout_ms);

/* Asks for room for `records` records in the ring of one subscription
 * (0: changes nothing, only answers), for a client that cannot read often
 * enough to keep up with a 512-record ring. Unread records stay, in order; a
 * ring made smaller than its unread records keeps the oldest and counts the
 * rest lost. *capacity gets the ring's size afterwards, *available the most
 * records the server would give this ring now, *result the server's answer:
 * 1 done; 46 more than the server gives (nothing changed); 6 no
 * subscription; 5 a pass-through card; 34 ring busy; 25 a server without
 * ring sizes: the ring keeps the size it was made with, *capacity and
 * *available are 0. capacity, available and result may be null. */
int qiv_set_ring_capacity(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port,
                          uint32_t records, uint32_t* capacity, uint32_t* available,
                          int32_t* result, int timeout_ms);

/* Asks the server to signal the client's event for one subscription only
 * once its ring holds `fill` records (1: after every group, as made), or the
 * ring is full or dropped a record: fewer wake-ups for a client that reads
 * everything when woken. Such a client must wait with a time limit of its own
 * and read when it passes: records below the fill raise no signal. 0 only
 * answers. *result: 1 done; 46 above 65535; 6; 5; 34; 25 a server without it
 * (every group signals, as before). result may be null. */
int qiv_set_wake_fill(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint32_t fill,
                      int32_t* result, int timeout_ms);

/* Gives one subscription a latency budget of budget_us microseconds (0:
 * none, as made): while its ring holds fewer records than the wake fill
 * (with a budget and no wake fill: half the ring), the server wakes the
 * client once the oldest record it was not woken for has waited that long,
 * so that records share wake-ups; qiv_wait_records returns by the same rule.
 * *result: 1 done; 46 above 10 000 000; 6; 5; 34; 25 a server without
 * budgets (every group signals, as before). result may be null. */
int qiv_set_latency_budget(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint32_t budget_us,
                           int32_t* result, int timeout_ms);

/* One filter entry on a record's bytes: the field of `width` bytes (1, 2 or
 * 4, little-endian) at `offset`, under `mask`, equal (op 0) or not equal
 * (op 1) to `value` (no bits outside the mask). */
typedef struct qiv_filter {
  uint16_t offset;
  uint8_t width;
  uint8_t op;
  uint32_t mask;
  uint32_t value;
} qiv_filter;
#define QIV_FILTER_EQUAL 0
#define QIV_FILTER_NOT_EQUAL 1
#define QIV_FILTER_ACCEPT 0 /* a record passes when it matches any entry */
#define QIV_FILTER_REJECT 1 /* a record passes when it matches none */

/* Replaces the filters of one subscription (count 0: none) with `entries`:
 * from then on the server stores in its ring only the records that pass.
 * Records kept out are not lost (lostCount does not count them). At most 32
 * entries. *result: 1 taken; 47 a bad entry, count or mode, refused whole
 * (*bad_entry: its index, or count for a bad count or mode); 46 no memory;
 * 6; 5; 34; 25 a server without filters (every record reaches the ring).
 * result and bad_entry may be null. */
int qiv_set_filters(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint32_t mode,
                    const qiv_filter* entries, uint32_t count, int32_t* result, uint32_t* bad_entry, int timeout_ms);

/* The records the filters of one subscription kept out of its ring since the
 * stream was started (*filtered), and the entries in force (*entries).
 * *result as qiv_set_filters answers it. Any out pointer may be null. */
int qiv_filtered_count(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint64_t* filtered,
                       uint32_t* entries, int32_t* result, int timeout_ms);

/* Waits up to timeout_ms (< 0: as long as the server lives) until one of
 * `count` streams has records or `event` (the event given to the server for
 * them) is signalled. streams: count triples of (kind, card, port). Rings the
 * library reads directly are first marked as waited for, so the server
 * signals only a client that waits: use it instead of qiv_event_wait for
 * streams read with qiv_read_records, and keep using it for them. *ready:
 * 1 records may be there, 0 the time passed (ready may be null). At most 64
 * streams; more, or a null streams, is status 8. */
int qiv_wait_records(qiv_session* s, uint32_t event, const uint16_t* streams, uint32_t count,
                     int timeout_ms, int* ready);

/* ---- Resuming sessions ----------------------------------------------------
 * A session logged in with resume on gives itself back to the next server on
 * its own when its server goes away: it waits up to resume_timeout_ms for a
 * server to come back, logs in there and restores the cards, events,
 * streams, ring sizes and wake fills it held. A request in flight when the
 * server went fails once with 3 and is never sent again by the library;
 * requests made while it resumes wait for it. Event values handed out by
 * qiv_event_give stay valid across a resume. */
#define QIV_RESUME_OFF 0       /* the session does not resume */
#define QIV_RESUME_SERVING 1   /* logged in, the server serves */
#define QIV_RESUME_LOST 2      /* the server went away: waiting for one to come back */
#define QIV_RESUME_RESTORING 3 /* logged in to the new server: restoring */
#define QIV_RESUME_GAVE_UP 4   /* no server came back in time: calls answer 3 */

typedef struct qiv_resume_report {
  int32_t state;                 /* QIV_RESUME_* */
  uint32_t resumes;              /* resumes completed since the login */
  uint32_t lost_server_pid;      /* the server that went away last, 0: none */
  uint32_t server_pid;           /* the server now, 0 while lost */
  uint32_t without_server_ms;    /* from the loss to the end of the last resume */
  uint16_t cards_gone;           /* bit per card: not there at the new server */
  uint16_t cards_changed;        /* bit per card: another model at that index */
  uint16_t cards_refused;        /* bit per card: the new server refused to open it */
  uint16_t reserved;
  uint32_t streams_not_restored; /* streams whose event, ring, fill or start was refused */
} qiv_resume_report;

/* Called on the library's own thread at every change of state. Keep it
 * short; requests made from it fail at once with 9. */
typedef void (*qiv_resume_callback)(void* context, const qiv_resume_report* report);

typedef struct qiv_login_options {
  uint32_t size;                 /* sizeof(qiv_login_options), set by qiv_login_options_init */
  int32_t answer_timeout_ms;     /* 3000 */
  int32_t lock_timeout_ms;       /* 10000 */
  int32_t refused_retries;       /* 5 */
  int32_t resume;                /* 0; 1: resume by itself after the server went away */
  int32_t resume_timeout_ms;     /* 30000; < 0: no limit */
  qiv_resume_callback on_resume; /* null */
  void* context;                 /* handed to on_resume */
} qiv_login_options;

/* The defaults above. */
void qiv_login_options_init(qiv_login_options* opt);
/* qiv_login with options; opt may be null (the defaults). */
int qiv_login_with(qiv_session** out, const qiv_login_options* opt);
/* Where the session stands and what its last resume did (state
 * QIV_RESUME_OFF for a session without resume). */
int qiv_resume_report_get(qiv_session* s, qiv_resume_report* out);

/* As qiv_read_records; besides, *gap (may be null) tells whether this is the
 * first read of the stream since the session resumed: QIV_NO_GAP not
 * resumed; QIV_GAP_UNKNOWN resumed, and how many records the restart lost
 * is not known (the server that went away took its ring and the device's
 * queue with it); 0 or more: resumed, and that many records were lost. */
#define QIV_NO_GAP (-2)
#define QIV_GAP_UNKNOWN (-1)
int qiv_read_records_gap(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port,
                         void* out, uint32_t out_len, uint32_t* count,
                         uint32_t* record_size, int32_t* result, int64_t* gap, int timeout_ms);

/* ---- Stamps ----------------------------------------------------------------
 * The server stamps every record when its stream thread reads it from the
 * device library: nanoseconds of the machine's monotonic clock (the same
 * clock in every process of the machine; qiv_clock_ns reads it here). */

/* As qiv_read_records_gap; besides, stamps[i] (stamps_len entries) gets the
 * stamp of record i. At most stamps_len records are read (and at most
 * out_len / record size). A stamp of 0 means "not known": a server without
 * stamps, or a path without them (the one-record read). The same record has
 * the same stamp however it is read. stamps may be null (then as
 * qiv_read_records_gap); stamps_len 0 with stamps is status 8. */
int qiv_read_records_stamped(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port,
                             void* out, uint32_t out_len, uint64_t* stamps, uint32_t stamps_len,
                             uint32_t* count, uint32_t* record_size, int32_t* result, int64_t* gap,
                             int timeout_ms);

/* The server's clock against the wall clock, taken once when the server
 * started: a stamp's wall time is
 *   *wall_at_start_ns + (stamp - *stamp_at_start_ns)
 * in nanoseconds since 1970-01-01 00:00 UTC. *result: 1; 25 a server
 * without stamps (both values 0). Any pointer may be null. */
int qiv_server_clock(qiv_session* s, uint64_t* stamp_at_start_ns, uint64_t* wall_at_start_ns,
                     int32_t* result, int timeout_ms);
/* The stamps' clock now, in this process (nanoseconds, never 0). */
uint64_t qiv_clock_ns(void);

/* Events the server signals (stream data): make one, give it to the server
 * (the returned value goes into a request), wait on it, close it. */
uint32_t qiv_event_create(void);
uint32_t qiv_event_give(qiv_session* s, uint32_t event);
/* 0 signalled, 1 time-out, 2 failed. */
int qiv_event_wait(uint32_t event, int timeout_ms);
void qiv_event_close(uint32_t event);

#ifdef __cplusplus
}
#endif
#endif
