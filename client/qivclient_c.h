/* The client library's C interface, for clients in other languages.
 * Every function returns a status: 0 ok, 1 no server, 2 refused, 3 server
 * gone, 4 failed, 5 time-out, 6 not logged in, 7 the directory of the user's
 * objects is not safe (qiv_status_text(7) then says which, whose and what to
 * do, for this thread's last login), 8 bad argument. */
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
