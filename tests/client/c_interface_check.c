/* A C program over the installed interface: the header is C, the library
 * links, and calls that need no server answer as documented. */
#include <stdio.h>
#include <string.h>

#include "qivclient/qivclient_c.h"

static int failures = 0;
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  /* Every status has a text. */
  CHECK(strcmp(qiv_status_text(0), "ok") == 0);
  CHECK(strcmp(qiv_status_text(1), "no server running") == 0);
  CHECK(strcmp(qiv_status_text(6), "not logged in") == 0);
  /* No session: refused, never a crash. */
  int32_t result = 0;
  CHECK(qiv_request(NULL, 0, 11, &result, 100) == 6);
  CHECK(qiv_end(NULL) == 6);
  CHECK(qiv_block(NULL) == NULL);
  CHECK(qiv_login(NULL) == 4);
  uint32_t capacity = 9, available = 9;
  CHECK(qiv_set_ring_capacity(NULL, 4, 0, 0, 1000, &capacity, &available, &result, 100) == 6);
  CHECK(capacity == 0 && available == 0);
  result = 9;
  CHECK(qiv_set_wake_fill(NULL, 4, 0, 0, 10, &result, 100) == 6);
  CHECK(result == 0);
  /* Login options: the documented defaults; a session-less report. */
  qiv_login_options opt;
  memset(&opt, 0x55, sizeof opt);
  qiv_login_options_init(&opt);
  CHECK(opt.size == sizeof opt);
  CHECK(opt.answer_timeout_ms == 3000 && opt.lock_timeout_ms == 10000 && opt.refused_retries == 5);
  CHECK(opt.resume == 0 && opt.resume_timeout_ms == 30000 && opt.on_resume == NULL && opt.context == NULL);
  CHECK(qiv_login_with(NULL, &opt) == 4);
  qiv_session* none = (qiv_session*)&opt;
  opt.size = 0; /* no structure at all */
  CHECK(qiv_login_with(&none, &opt) == 8);
  CHECK(none == NULL);
  qiv_resume_report report;
  memset(&report, 0x55, sizeof report);
  CHECK(qiv_resume_report_get(NULL, &report) == 6);
  CHECK(report.state == QIV_RESUME_OFF && report.resumes == 0);
  CHECK(qiv_resume_report_get(NULL, NULL) == 8);
  int64_t gap = 0;
  uint32_t count = 9;
  CHECK(qiv_read_records_gap(NULL, 1, 0, 0, &report, sizeof report, &count, NULL, &result, &gap, 100) == 6);
  CHECK(gap == QIV_NO_GAP && count == 0);
  CHECK(strcmp(qiv_status_text(9), "the session is resuming after the server went away; nothing was sent") == 0);
  /* Stamps: no session, nothing read; the clock runs and never reads 0. */
  uint64_t stamps[4] = {9, 9, 9, 9};
  gap = 0;
  count = 9;
  CHECK(qiv_read_records_stamped(NULL, 1, 0, 0, &report, sizeof report, stamps, 4, &count, NULL, &result, &gap,
                                 100) == 6);
  CHECK(gap == QIV_NO_GAP && count == 0 && stamps[0] == 9);
  uint64_t at = 9, wall = 9;
  result = 9;
  CHECK(qiv_server_clock(NULL, &at, &wall, &result, 100) == 6);
  CHECK(at == 0 && wall == 0 && result == 0);
  CHECK(qiv_server_clock(NULL, NULL, NULL, NULL, 100) == 6);
  uint64_t t0 = qiv_clock_ns(), t1 = qiv_clock_ns();
  CHECK(t0 != 0 && t1 >= t0);
  /* An event of this process: times out unsignalled. */
  uint32_t ev = qiv_event_create();
  CHECK(ev != 0);
  CHECK(qiv_event_wait(ev, 10) == 1);
  CHECK(qiv_event_give(NULL, ev) == 0);
  qiv_event_close(ev);
  printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
