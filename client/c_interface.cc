// The client library's C interface (include/qivclient/qivclient_c.h), the
// ABI of libqivclient.so and what other languages call: each qiv_* function
// is a thin shell over the C++ Session (session.cc), which does the work.
//
// Invariants: a qiv_session owns its Session and is freed by qiv_end only
// (or by the login that made it, when that fails). A null session is never
// touched: a call on it answers status 6 (not logged in), or null / 0 where
// it returns a pointer or a value. Every status is a Status value as an int,
// 0 for ok. The caller's login options are read only as far as their `size`
// says. Nothing but qiv_* is exported (exports.map).
#include <cstdint>
#include <cstring>
#include <new>

#include "client/qivclient.h"
#include "core/families/record_reads.h"
#include "qivclient/qivclient_c.h"

// Login hands the address of this structure to the Session as the callback's context, so it has to
// stay at one place on the heap until it is deleted.
struct qiv_session {
  qiv::client::Session s;
  qiv_resume_callback onResume = nullptr;
  void* context = nullptr;
};

namespace {

// Clears the whole C structure before filling it, so a field that has no source here reads as zero
// and not as whatever the caller had in it.
void toC(const qiv::client::ResumeReport& r, qiv_resume_report* out) {
  *out = qiv_resume_report{};
  out->state = static_cast<int32_t>(r.state);
  out->resumes = r.resumes;
  out->lost_server_pid = r.lostServerPid;
  out->server_pid = r.serverPid;
  out->without_server_ms = r.withoutServerMs;
  out->cards_gone = r.cardsGone;
  out->cards_changed = r.cardsChanged;
  out->cards_refused = r.cardsRefused;
  out->streams_not_restored = r.streamsNotRestored;
}

// Bridges the C++ callback to the C one. The context that arrives here is the qiv_session; the
// caller's own context is kept inside it and passed on. The report lives on this stack frame, so
// the callback must copy what it wants to keep.
void resumeToC(void* context, const qiv::client::ResumeReport& report) {
  auto* s = static_cast<qiv_session*>(context);
  qiv_resume_report r;
  toC(report, &r);
  s->onResume(s->context, &r);
}

}  // namespace

extern "C" {

void qiv_login_options_init(qiv_login_options* opt) {
  if (opt == nullptr) return;
  // The defaults are taken from a fresh C++ LoginOptions, so both interfaces start from the same
  // values and a default is changed in one place.
  const qiv::client::LoginOptions d;
  *opt = qiv_login_options{};
  // Tells qiv_login_with how many bytes of the structure the caller knows.
  opt->size = sizeof *opt;
  opt->answer_timeout_ms = d.answerTimeoutMs;
  opt->lock_timeout_ms = d.lockTimeoutMs;
  opt->refused_retries = d.refusedRetries;
  opt->resume = d.resume ? 1 : 0;
  opt->resume_timeout_ms = d.resumeTimeoutMs;
}

// Lays the caller's options over the defaults, turns them into the C++ form and logs in. When *out
// can be written it is null on every failure, so the caller has nothing to free then.
int qiv_login_with(qiv_session** out, const qiv_login_options* given) {
  if (out == nullptr) return static_cast<int>(qiv::client::Status::Failed);
  *out = nullptr;
  // The caller's options over the defaults, as far as its structure goes
  // (a caller built against an older, shorter one leaves the rest default).
  qiv_login_options opt;
  qiv_login_options_init(&opt);
  if (given != nullptr) {
    // The size field has to cover at least itself; a structure left at size 0 is refused rather
    // than taken as all defaults.
    if (given->size < sizeof(uint32_t)) return static_cast<int>(qiv::client::Status::BadArgument);
    // The smaller of the two sizes bounds the copy both ways: a shorter structure is not read past
    // its end, and a longer one does not overrun opt. With size 12, the first 12 bytes come from
    // the caller and the rest keep their defaults.
    size_t n = given->size < sizeof opt ? given->size : sizeof opt;
    std::memcpy(&opt, given, n);
  }
  // The nothrow form turns a failed allocation into a status; an exception must not cross into a C
  // caller.
  auto* s = new (std::nothrow) qiv_session;
  if (s == nullptr) return static_cast<int>(qiv::client::Status::Failed);
  qiv::client::LoginOptions o;
  o.answerTimeoutMs = opt.answer_timeout_ms;
  o.lockTimeoutMs = opt.lock_timeout_ms;
  o.refusedRetries = opt.refused_retries;
  o.resume = opt.resume != 0;
  o.resumeTimeoutMs = opt.resume_timeout_ms;
  // Without a callback the context is dropped as well. Both are stored before login starts, so
  // they are in place whenever the Session first reports.
  if (opt.on_resume != nullptr) {
    s->onResume = opt.on_resume;
    s->context = opt.context;
    o.onResume = resumeToC;
    o.resumeContext = s;
  }
  qiv::client::Status st = s->s.login(o);
  // The caller never sees the half-made session: it is deleted here and *out stays null.
  if (st != qiv::client::Status::Ok) {
    delete s;
    return static_cast<int>(st);
  }
  *out = s;
  return 0;
}

int qiv_login(qiv_session** out) { return qiv_login_with(out, nullptr); }

int qiv_resume_report_get(qiv_session* s, qiv_resume_report* out) {
  if (out == nullptr) return static_cast<int>(qiv::client::Status::BadArgument);
  // Even without a session the report is filled, with the values of a default ResumeReport, so the
  // caller does not read uninitialised memory.
  if (s == nullptr) {
    toC(qiv::client::ResumeReport{}, out);
    return static_cast<int>(qiv::client::Status::NotLoggedIn);
  }
  toC(s->s.resumeReport(), out);
  return 0;
}

// The pointer leads into memory that the session owns; it must not be used after qiv_end.
uint8_t* qiv_block(qiv_session* s) { return s ? s->s.block().base : nullptr; }

int qiv_request(qiv_session* s, uint16_t type, uint16_t subtype, int32_t* result, int timeout_ms) {
  if (s == nullptr) return static_cast<int>(qiv::client::Status::NotLoggedIn);
  return static_cast<int>(s->s.request(type, subtype, result, timeout_ms));
}

// The session is freed whatever end() answers, so after an error status too the pointer must not
// be used or ended again.
int qiv_end(qiv_session* s) {
  if (s == nullptr) return static_cast<int>(qiv::client::Status::NotLoggedIn);
  int st = static_cast<int>(s->s.end());
  delete s;
  return st;
}

const char* qiv_status_text(int status) {
  return qiv::client::statusText(static_cast<qiv::client::Status>(status));
}

int qiv_read_records(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, void* out,
                     uint32_t out_len, uint32_t* count, uint32_t* record_size, int32_t* result,
                     int timeout_ms) {
  // The null gap pointer means that a caller of this form is not told of records lost over a
  // resume.
  return qiv_read_records_gap(s, kind, card, port, out, out_len, count, record_size, result, nullptr,
                              timeout_ms);
}

int qiv_read_records_gap(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, void* out,
                         uint32_t out_len, uint32_t* count, uint32_t* record_size, int32_t* result,
                         int64_t* gap, int timeout_ms) {
  // Starts with default values, so the outputs below are well defined when there is no session.
  // Each output pointer may be null on its own.
  qiv::client::RecordsRead got;
  qiv::client::Status st = s == nullptr
                               ? qiv::client::Status::NotLoggedIn
                               : s->s.readRecords(kind, card, port, out, out_len, &got, timeout_ms);
  if (count != nullptr) *count = got.count;
  if (record_size != nullptr) *record_size = got.recordSize;
  if (result != nullptr) *result = got.result;
  // Three cases share one number: no resume gives QIV_NO_GAP, a resume with a known loss gives
  // that count (0 included), and a resume with an unknown loss gives QIV_GAP_UNKNOWN.
  if (gap != nullptr)
    *gap = !got.resumed ? QIV_NO_GAP : got.gapKnown ? static_cast<int64_t>(got.gapLost) : QIV_GAP_UNKNOWN;
  return static_cast<int>(st);
}

// Works as qiv_read_records_gap does, but also fills one stamp for each record. stamps_len counts
// stamps while out_len counts bytes, so the two limits are first brought to the same unit.
int qiv_read_records_stamped(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, void* out,
                             uint32_t out_len, uint64_t* stamps, uint32_t stamps_len, uint32_t* count,
                             uint32_t* record_size, int32_t* result, int64_t* gap, int timeout_ms) {
  qiv::client::RecordsRead got;
  qiv::client::Status st = qiv::client::Status::NotLoggedIn;
  if (s != nullptr) {
    // No more records than the stamps have room for: what is read has its stamp.
    uint32_t len = out_len;
    if (stamps != nullptr) {
      const qiv::RecordRead* kindRead = qiv::recordReadOf(kind);
      // The product is made in 64 bits so that a large stamps_len cannot wrap to a small limit.
      // With 10 stamps, records of 100 bytes and out_len 4096, the read is cut to 1000 bytes. An
      // unknown kind has no size to multiply, so out_len stays and readRecords answers for it.
      const uint64_t most = kindRead != nullptr ? uint64_t{stamps_len} * kindRead->recordSize : out_len;
      if (most < len) len = static_cast<uint32_t>(most);
    }
    // A stamp array without room is refused before any request is made; null stamps just mean that
    // none are wanted, and then stamps_len is ignored.
    st = stamps != nullptr && stamps_len == 0 ? qiv::client::Status::BadArgument
                                              : s->s.readRecords(kind, card, port, out, len, stamps, &got, timeout_ms);
  }
  if (count != nullptr) *count = got.count;
  if (record_size != nullptr) *record_size = got.recordSize;
  if (result != nullptr) *result = got.result;
  if (gap != nullptr)
    *gap = !got.resumed ? QIV_NO_GAP : got.gapKnown ? static_cast<int64_t>(got.gapLost) : QIV_GAP_UNKNOWN;
  return static_cast<int>(st);
}

int qiv_server_clock(qiv_session* s, uint64_t* stamp_at_start_ns, uint64_t* wall_at_start_ns,
                     int32_t* result, int timeout_ms) {
  qiv::client::ServerClock got;
  qiv::client::Status st = s == nullptr ? qiv::client::Status::NotLoggedIn : s->s.serverClock(&got, timeout_ms);
  if (stamp_at_start_ns != nullptr) *stamp_at_start_ns = got.stampAtStart;
  if (wall_at_start_ns != nullptr) *wall_at_start_ns = got.wallAtStart;
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

// Needs no session: it reads this process's monotonic clock.
uint64_t qiv_clock_ns(void) { return qiv::port::monotonicNs(); }

int qiv_set_ring_capacity(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port,
                          uint32_t records, uint32_t* capacity, uint32_t* available, int32_t* result,
                          int timeout_ms) {
  qiv::client::RingCapacity got;
  qiv::client::Status st = s == nullptr ? qiv::client::Status::NotLoggedIn
                                        : s->s.setRingCapacity(kind, card, port, records, &got, timeout_ms);
  if (capacity != nullptr) *capacity = got.capacity;
  if (available != nullptr) *available = got.available;
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

// The request answers with a whole RingCapacity, of which just the result is handed on.
int qiv_set_wake_fill(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint32_t fill,
                      int32_t* result, int timeout_ms) {
  qiv::client::RingCapacity got;
  qiv::client::Status st = s == nullptr ? qiv::client::Status::NotLoggedIn
                                        : s->s.setWakeFill(kind, card, port, fill, &got, timeout_ms);
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

int qiv_set_latency_budget(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint32_t budget_us,
                           int32_t* result, int timeout_ms) {
  qiv::client::RingCapacity got;
  qiv::client::Status st = s == nullptr ? qiv::client::Status::NotLoggedIn
                                        : s->s.setLatencyBudget(kind, card, port, budget_us, &got, timeout_ms);
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

int qiv_set_filters(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint32_t mode,
                    const qiv_filter* entries, uint32_t count, int32_t* result, uint32_t* bad_entry, int timeout_ms) {
  // Both outputs are cleared first because the refusals below return before any answer exists.
  if (result != nullptr) *result = 0;
  if (bad_entry != nullptr) *bad_entry = 0;
  if (s == nullptr) return static_cast<int>(qiv::client::Status::NotLoggedIn);
  // The limit has to be checked before the copy, as e has a fixed number of places. No entries at
  // all is allowed, and entries may be null then.
  if (count > qiv::filter::kMaxFilterEntries || (count != 0 && entries == nullptr))
    return static_cast<int>(qiv::client::Status::BadArgument);
  qiv::filter::Entry e[qiv::filter::kMaxFilterEntries];
  for (uint32_t i = 0; i < count; ++i)
    e[i] = qiv::filter::Entry{entries[i].offset, entries[i].width, entries[i].op, entries[i].mask, entries[i].value};
  qiv::client::FilterResult got;
  qiv::client::Status st = s->s.setFilters(kind, card, port, mode, e, count, &got, timeout_ms);
  if (result != nullptr) *result = got.result;
  if (bad_entry != nullptr) *bad_entry = got.badEntry;
  return static_cast<int>(st);
}

// Asks for the stream's filter state without sending entries; without a session the outputs get
// the default FilterResult.
int qiv_filtered_count(qiv_session* s, uint16_t kind, uint16_t card, uint16_t port, uint64_t* filtered,
                       uint32_t* entries, int32_t* result, int timeout_ms) {
  qiv::client::FilterResult got;
  qiv::client::Status st = s == nullptr ? qiv::client::Status::NotLoggedIn
                                        : s->s.queryFilters(kind, card, port, &got, timeout_ms);
  if (filtered != nullptr) *filtered = got.filtered;
  if (entries != nullptr) *entries = got.entries;
  if (result != nullptr) *result = got.result;
  return static_cast<int>(st);
}

int qiv_wait_records(qiv_session* s, uint32_t event, const uint16_t* streams, uint32_t count,
                     int timeout_ms, int* ready) {
  if (ready != nullptr) *ready = 0;
  if (s == nullptr) return static_cast<int>(qiv::client::Status::NotLoggedIn);
  // The upper limit is the size of ids below. streams must hold 3 * count numbers, three for each
  // stream, which cannot be checked from here.
  if (streams == nullptr || count == 0 || count > 64) return static_cast<int>(qiv::client::Status::BadArgument);
  qiv::client::StreamId ids[64];
  // Stream i starts at place 3 * i: for i = 2 the numbers 6, 7 and 8 are read.
  for (uint32_t i = 0; i < count; ++i) ids[i] = {streams[3 * i], streams[3 * i + 1], streams[3 * i + 2]};
  bool got = false;
  qiv::client::Status st = s->s.waitRecords(event, ids, static_cast<int>(count), timeout_ms, &got);
  if (ready != nullptr) *ready = got ? 1 : 0;
  return static_cast<int>(st);
}

// The event belongs to no session, so qiv_end does not close it; the caller does, with
// qiv_event_close.
uint32_t qiv_event_create(void) { return qiv::port::createEvent(nullptr); }
// 0 means that the event was not given, as when there is no session.
uint32_t qiv_event_give(qiv_session* s, uint32_t event) { return s ? s->s.giveEvent(event) : 0; }
// Returns the port layer's wait result, not a Status, so qiv_status_text does not apply to it. A
// negative timeout waits without end.
int qiv_event_wait(uint32_t event, int timeout_ms) {
  return static_cast<int>(qiv::port::waitEvent(event, timeout_ms < 0 ? qiv::port::kInfinite : timeout_ms));
}
void qiv_event_close(uint32_t event) { qiv::port::closeHandle(event); }

}  // extern "C"
