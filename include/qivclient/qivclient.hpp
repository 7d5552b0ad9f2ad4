// A thin C++ wrapper over the C interface of libqivclient.so, header only,
// for programs built outside this tree (pkg-config --cflags --libs qivclient).
// The shared library's ABI is the C interface; these types only add RAII.
//
//   qivclient::Session s;
//   if (s.login() != 0) ...;                  // qiv_status_text() says why
//   uint8_t* b = s.block();
//   uint16_t card = 0;
//   std::memcpy(b + 524, &card, 2);
//   int32_t result;
//   s.request(0, 11, &result, 5000);          // device information of card 0
//
// A Session is used by one thread at a time; it ends itself when destroyed.
#pragma once

#include <cstdint>
#include <utility>

#include "qivclient_c.h"

namespace qivclient {

class Session {
 public:
  Session() = default;
  ~Session() { end(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Session& operator=(Session&& o) noexcept {
    if (this != &o) {
      end();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }

  // 0 ok, else a status of qivclient_c.h.
  int login() { return s_ != nullptr ? 0 : qiv_login(&s_); }
  // With options (qiv_login_options_init first): a session that resumes by
  // itself when the server goes away, among others.
  int login(const qiv_login_options* opt) { return s_ != nullptr ? 0 : qiv_login_with(&s_, opt); }
  // Where a resuming session stands and what its last resume did.
  int resumeReport(qiv_resume_report* out) const { return qiv_resume_report_get(s_, out); }
  // The 10000-byte request block, null when not logged in.
  uint8_t* block() const { return qiv_block(s_); }
  int request(uint16_t type, uint16_t subtype, int32_t* result, int timeoutMs = -1) {
    return qiv_request(s_, type, subtype, result, timeoutMs);
  }
  // Ends the session; 6 (not logged in) when there is none.
  int end() { return s_ != nullptr ? qiv_end(std::exchange(s_, nullptr)) : 6; }
  // Room for `records` records in one subscription's ring (qiv_set_ring_capacity).
  int setRingCapacity(uint16_t kind, uint16_t card, uint16_t port, uint32_t records,
                      uint32_t* capacity, uint32_t* available, int32_t* result, int timeoutMs = -1) {
    return qiv_set_ring_capacity(s_, kind, card, port, records, capacity, available, result, timeoutMs);
  }
  // Records the ring holds before the event is signalled (qiv_set_wake_fill).
  int setWakeFill(uint16_t kind, uint16_t card, uint16_t port, uint32_t fill, int32_t* result,
                  int timeoutMs = -1) {
    return qiv_set_wake_fill(s_, kind, card, port, fill, result, timeoutMs);
  }
  // How long a record may wait before the client is woken (qiv_set_latency_budget).
  int setLatencyBudget(uint16_t kind, uint16_t card, uint16_t port, uint32_t budgetUs, int32_t* result,
                       int timeoutMs = -1) {
    return qiv_set_latency_budget(s_, kind, card, port, budgetUs, result, timeoutMs);
  }
  // The filters of one subscription (qiv_set_filters).
  int setFilters(uint16_t kind, uint16_t card, uint16_t port, uint32_t mode, const qiv_filter* entries,
                 uint32_t count, int32_t* result, uint32_t* badEntry = nullptr, int timeoutMs = -1) {
    return qiv_set_filters(s_, kind, card, port, mode, entries, count, result, badEntry, timeoutMs);
  }
  // Records kept out by them (qiv_filtered_count).
  int filteredCount(uint16_t kind, uint16_t card, uint16_t port, uint64_t* filtered, uint32_t* entries,
                    int32_t* result, int timeoutMs = -1) {
    return qiv_filtered_count(s_, kind, card, port, filtered, entries, result, timeoutMs);
  }
  // Records of one started subscription with each one's stamp
  // (qiv_read_records_stamped; gap may be null).
  int readRecordsStamped(uint16_t kind, uint16_t card, uint16_t port, void* out, uint32_t outLen,
                         uint64_t* stamps, uint32_t stampsLen, uint32_t* count, int32_t* result,
                         int64_t* gap = nullptr, int timeoutMs = -1) {
    return qiv_read_records_stamped(s_, kind, card, port, out, outLen, stamps, stampsLen, count, nullptr,
                                    result, gap, timeoutMs);
  }
  // The server's clock against the wall clock (qiv_server_clock).
  int serverClock(uint64_t* stampAtStartNs, uint64_t* wallAtStartNs, int32_t* result, int timeoutMs = -1) {
    return qiv_server_clock(s_, stampAtStartNs, wallAtStartNs, result, timeoutMs);
  }
  // The value to put into a request for an Event's handle; 0 on failure.
  uint32_t giveEvent(uint32_t event) { return qiv_event_give(s_, event); }
  bool loggedIn() const { return s_ != nullptr; }
  qiv_session* get() const { return s_; }

 private:
  qiv_session* s_ = nullptr;
};

// An event of this process the server can signal (stream data).
class Event {
 public:
  Event() : h_(qiv_event_create()) {}
  ~Event() {
    if (h_ != 0) qiv_event_close(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return h_ != 0; }
  uint32_t handle() const { return h_; }
  // 0 signalled, 1 time-out, 2 failed.
  int wait(int timeoutMs) const { return qiv_event_wait(h_, timeoutMs); }

 private:
  uint32_t h_;
};

}  // namespace qivclient
