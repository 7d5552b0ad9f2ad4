/* A C program over the installed interface: the header is C, the library
 * links, and calls that need no server answer as documented. */
#include <stdio.h>
#include <string.h>

#include "client/qivclient_c.h"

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
  /* An event of this process: times out unsignalled. */
  uint32_t ev = qiv_event_create();
  CHECK(ev != 0);
  CHECK(qiv_event_wait(ev, 10) == 1);
  CHECK(qiv_event_give(NULL, ev) == 0);
  qiv_event_close(ev);
  printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
