/* A client of the card server written from the documented protocol and the
 * Win32 API alone: it logs in, opens card 0, duplicates an event of its own
 * into the server, starts the card's first stream of kind 1 (port 0), reads
 * 100 records and checks that they come in order, then stops the stream,
 * closes the card and ends its session.
 *
 * Build:  x86_64-w64-mingw32-gcc -O2 -o qiv_read100.exe qiv_read100.c
 * Run:    qiv_read100.exe            (exit 0: 100 records read in order)
 *
 * The objects (docs/channel.md, docs/platform.md):
 *   events "ZTQIVSVR_LOG_REQ", "ZTQIVSVR_LOG_ACK", 4-byte mapping "ZTQIVSVR_LOG_MEM"
 *   per client: "ZTQIVSVR_%08X_REQ", "ZTQIVSVR_%08X_ACK", 10000-byte "ZTQIVSVR_%08X_MEM"
 *   logins of all clients are serialised with the mutex "QIVCLIENT_LOGIN_LOCK"
 * When the environment variable QIV_NAMESPACE is set (test runs), every name
 * gets the prefix "qiv.<QIV_NAMESPACE>.", with bytes other than A-Z a-z 0-9 _ -
 * replaced by '_'.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
  BLOCK_SIZE = 10000,
  OFF_RESULT = 0, OFF_TYPE = 4, OFF_SUBTYPE = 6, OFF_CARD = 524, OFF_PORT = 526, OFF_DATA = 528,
  RECORD_SIZE = 54,          /* kind 1 */
  RECORD_PRESENCE = 4,       /* u32 in the record; 0: no record */
  RECORD_SEQUENCE = 16,      /* u32 in the record of the simulated cards */
  OVERFLOW_MARK = 0x8000,
  WANTED = 100,
  WAIT_MS = 10000
};

static char g_prefix[80];

static void makePrefix(void) {
  const char* ns = getenv("QIV_NAMESPACE");
  size_t i, n = 0;
  g_prefix[0] = '\0';
  if (ns == NULL || ns[0] == '\0') return;
  strcpy(g_prefix, "qiv.");
  n = strlen(g_prefix);
  for (i = 0; ns[i] != '\0' && i < 64; ++i) {
    char c = ns[i];
    int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    g_prefix[n++] = plain ? c : '_';
  }
  g_prefix[n++] = '.';
  g_prefix[n] = '\0';
}

static void objectName(char* out, size_t len, const char* name) { snprintf(out, len, "%s%s", g_prefix, name); }

static HANDLE event(const char* name) {
  char full[256];
  objectName(full, sizeof full, name);
  return CreateEventA(NULL, FALSE, FALSE, full);
}

static void* mapping(const char* name, DWORD size, HANDLE* h) {
  char full[256];
  objectName(full, sizeof full, name);
  *h = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, full);
  return *h != NULL ? MapViewOfFile(*h, FILE_MAP_ALL_ACCESS, 0, 0, 0) : NULL;
}

static uint32_t get32(const unsigned char* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
static void put16(unsigned char* p, uint16_t v) { p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); }
static void put32(unsigned char* p, uint32_t v) { put16(p, (uint16_t)v); put16(p + 2, (uint16_t)(v >> 16)); }

struct Channel {
  HANDLE req, ack, mem;
  unsigned char* block;
};

/* One request: fill the header, signal REQ, wait for ACK; the result, or
 * -9999 when the server did not answer in time. */
static int32_t request(struct Channel* ch, uint16_t type, uint16_t subtype, uint16_t card, uint16_t port) {
  put32(ch->block + OFF_RESULT, 0);
  put16(ch->block + OFF_TYPE, type);
  put16(ch->block + OFF_SUBTYPE, subtype);
  put16(ch->block + OFF_CARD, card);
  put16(ch->block + OFF_PORT, port);
  SetEvent(ch->req);
  if (WaitForSingleObject(ch->ack, WAIT_MS) != WAIT_OBJECT_0) return -9999;
  return (int32_t)get32(ch->block + OFF_RESULT);
}

static int fail(const char* what, long value) {
  fprintf(stderr, "qiv_read100: %s (%ld)\n", what, value);
  return 1;
}

int main(void) {
  HANDLE lock, logReq, logAck, logMem, mine, server;
  volatile uint32_t* slot;
  uint32_t me = GetCurrentProcessId(), serverPid;
  struct Channel ch;
  char name[64];
  HANDLE given = NULL;
  int32_t r;
  uint32_t expect = 0;
  int got = 0;
  DWORD wait;
  ULONGLONG deadline;

  makePrefix();
  /* Login, one client at a time. */
  objectName(name, sizeof name, "QIVCLIENT_LOGIN_LOCK");
  lock = CreateMutexA(NULL, FALSE, name);
  if (lock == NULL) return fail("no login lock", (long)GetLastError());
  wait = WaitForSingleObject(lock, WAIT_MS);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return fail("login lock not obtained", (long)wait);
  logReq = event("ZTQIVSVR_LOG_REQ");
  logAck = event("ZTQIVSVR_LOG_ACK");
  slot = (volatile uint32_t*)mapping("ZTQIVSVR_LOG_MEM", 4, &logMem);
  if (logReq == NULL || logAck == NULL || slot == NULL) return fail("no login channel", (long)GetLastError());
  *slot = me;
  SetEvent(logReq);
  wait = WaitForSingleObject(logAck, WAIT_MS);
  serverPid = *slot;
  UnmapViewOfFile((void*)slot);
  CloseHandle(logMem);
  CloseHandle(logAck);
  CloseHandle(logReq);
  ReleaseMutex(lock);
  CloseHandle(lock);
  if (wait != WAIT_OBJECT_0) return fail("no server answered the login", (long)wait);
  if (serverPid == 0) return fail("the server refused the login", 0);

  /* The private channel, made by the server's session (create-or-open). */
  snprintf(name, sizeof name, "ZTQIVSVR_%08X_REQ", (unsigned)me);
  ch.req = event(name);
  snprintf(name, sizeof name, "ZTQIVSVR_%08X_ACK", (unsigned)me);
  ch.ack = event(name);
  snprintf(name, sizeof name, "ZTQIVSVR_%08X_MEM", (unsigned)me);
  ch.block = (unsigned char*)mapping(name, BLOCK_SIZE, &ch.mem);
  if (ch.req == NULL || ch.ack == NULL || ch.block == NULL) return fail("no private channel", (long)GetLastError());

  r = request(&ch, 0, 10, 0, 0); /* open card 0 */
  if (r != 1) return fail("open card 0", r);

  /* Our event, as a handle of the server's process. */
  mine = CreateEventA(NULL, FALSE, FALSE, NULL);
  server = OpenProcess(PROCESS_DUP_HANDLE, FALSE, serverPid);
  if (mine == NULL || server == NULL ||
      !DuplicateHandle(GetCurrentProcess(), mine, server, &given, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return fail("cannot give the event to the server", (long)GetLastError());
  CloseHandle(server);
  put32(ch.block + OFF_DATA, (uint32_t)(uintptr_t)given);
  r = request(&ch, 1, 27, 0, 0); /* attach the event to stream kind 1, port 0 */
  if (r != 1) return fail("attach the event", r);
  r = request(&ch, 1, 15, 0, 0); /* start */
  if (r != 1) return fail("start the stream", r);

  deadline = GetTickCount64() + 30000;
  while (got < WANTED) {
    if (GetTickCount64() > deadline) return fail("records read before the time limit", got);
    if (WaitForSingleObject(mine, 2000) != WAIT_OBJECT_0) continue;
    for (;;) { /* drain the ring */
      const unsigned char* rec = ch.block + OFF_DATA;
      uint32_t presence, seq;
      r = request(&ch, 1, 19, 0, 0);
      if (r != 1) return fail("read a record", r);
      presence = get32(rec + RECORD_PRESENCE);
      if (presence == 0) break;
      if (presence & OVERFLOW_MARK) return fail("records were lost before record", got);
      seq = get32(rec + RECORD_SEQUENCE);
      if (got > 0 && seq != expect) return fail("record out of order, sequence", (long)seq);
      expect = seq + 1;
      if (++got == WANTED) break;
    }
  }

  r = request(&ch, 1, 17, 0, 0); /* stop */
  if (r != 1) return fail("stop the stream", r);
  r = request(&ch, 0, 12, 0, 0); /* close card 0 */
  if (r != 1) return fail("close card 0", r);
  request(&ch, 0xFFFF, 0, 0, 0); /* end of session; result not written */
  UnmapViewOfFile(ch.block);
  CloseHandle(ch.mem);
  CloseHandle(ch.ack);
  CloseHandle(ch.req);
  CloseHandle(mine);
  printf("read %d records in order, sequence %lu to %lu\n", got, (unsigned long)(expect - WANTED),
         (unsigned long)(expect - 1));
  return 0;
}
