// The platform layer over Linux: shared files mapped with mmap, futexes and
// record locks.
//
// Every event, mapping and inbox is one file in the user's object directory
// (a directory only that user can write, checked before each use) that
// starts with a 4096-byte ObjectHeader (docs/platform.md gives the byte
// layout). An event is a futex word in that header; a mapping's content
// follows the header. Setting up and tearing down an object runs under
// flock() on the object, which the kernel drops when its holder dies;
// signalling and waiting take no cross-process lock at all, so a peer killed
// at any instant can't wedge us.
//
// Handles name slots of a fixed table. A handle value carries the slot's
// generation, so a closed value is rejected after its slot is reused. Values
// with the top bit set name entries of this process's inbox: events that other
// processes gave us.
#include "port/port.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace qiv::port {
namespace {

// ---- Shared object layout (must match docs/platform.md). ------------------
constexpr uint32_t kObjectMagic = 0x4F564951;  // "QIVO"
constexpr uint32_t kLayoutVersion = 1;
enum ObjectKind : uint32_t { kKindEvent = 1, kKindMapping = 2, kKindInbox = 3 };
constexpr size_t kHeaderSize = 4096;
constexpr uint32_t kHolderSlots = 252;
constexpr size_t kMaxNameLen = 150;   // object names, without the namespace prefix
constexpr size_t kMaxPathLen = 256;

struct Holder {  // pid 0: free. start 0: liveness is checked by pid alone.
  std::atomic<uint32_t> pid;
  uint32_t reserved;
  std::atomic<uint64_t> start;
};

struct ObjectHeader {
  std::atomic<uint32_t> magic;  // written last when the object is set up
  std::atomic<uint32_t> kind;
  std::atomic<uint32_t> version;
  std::atomic<uint32_t> holderSlots;
  std::atomic<uint64_t> contentSize;
  uint64_t reserved0;
  std::atomic<uint32_t> eventState;    // 1 signalled, 0 not
  std::atomic<uint32_t> eventWaiters;  // threads inside waitEvent; setEvent wakes only if > 0
  uint8_t reserved1[24];
  Holder holders[kHolderSlots];
};
static_assert(sizeof(ObjectHeader) == kHeaderSize);
static_assert(offsetof(ObjectHeader, eventState) == 32);
static_assert(offsetof(ObjectHeader, holders) == 64);

constexpr uint32_t kInboxEntries = 1024;
constexpr uint32_t kInboxFree = 0;
constexpr uint32_t kInboxGiven = 1;
constexpr uint32_t kInboxWriting = 0x80000000u;  // | giver pid, while the giver fills the entry

struct InboxEntry {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> gen;  // generation of the latest gift in this entry
  std::atomic<uint32_t> giverPid;
  uint32_t reserved;
  std::atomic<uint64_t> giverStart;
  char name[232];  // the event's object name, NUL-terminated, without prefix
};
static_assert(sizeof(InboxEntry) == 256);

struct Inbox {
  std::atomic<uint32_t> entryCount;
  std::atomic<uint32_t> entrySize;
  std::atomic<uint64_t> ownerStart;  // 0 until the owner has finished accepting
  uint8_t reserved[48];
  InboxEntry entries[kInboxEntries];
};
static_assert(offsetof(Inbox, entries) == 64);

// ---- Handle values. --------------------------------------------------------
constexpr uint32_t kGivenBit = 0x80000000u;
constexpr uint32_t kIndexBits = 12;
constexpr uint32_t kSlots = 1u << kIndexBits;
constexpr uint32_t kGenLimit = (kGivenBit - 1) >> kIndexBits;  // generations 1..kGenLimit
constexpr uint32_t kGivenIndexBits = 10;
static_assert((1u << kGivenIndexBits) == kInboxEntries);
constexpr uint32_t kGivenGenLimit = (kGivenBit - 1) >> kGivenIndexBits;

// ---- Small helpers. ---------------------------------------------------------
int futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts) {
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts,
                                  nullptr, 0));
}

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Relative time left until deadlineNs, false when it has passed.
bool timeLeft(int64_t deadlineNs, timespec* out) {
  int64_t rem = deadlineNs - monotonicNs();
  if (rem <= 0) return false;
  out->tv_sec = rem / 1000000000;
  out->tv_nsec = rem % 1000000000;
  return true;
}

bool lockFile(int fd) {
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

// A user-given object name: 1..kMaxNameLen bytes, no '/', not starting with
// '#' (the layer's own objects use that).
bool validName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '#') return false;
  size_t n = strnlen(name, kMaxNameLen + 1);
  return n <= kMaxNameLen && memchr(name, '/', n) == nullptr;
}

// The file of an object in the object directory is named as the object.
bool shmName(const char* objName, char* out) {
  int n = snprintf(out, kMaxPathLen, "%s", objName);
  return n > 0 && static_cast<size_t>(n) < kMaxPathLen;
}

// ---- The object directory. ----------------------------------------------------
// Objects are files in a directory that only their user can make names in, so
// no other account can take a name first: $XDG_RUNTIME_DIR/qiv when the
// runtime directory is sound, else /dev/shm/qiv-<uid> (memory-backed, and the
// sticky /dev/shm keeps others from removing or renaming it once it is ours).
// QIV_NAMESPACE adds a subdirectory. Each use opens and checks the directory
// and opens the object relative to that descriptor, so nothing can be swapped
// in between the check and the use.
constexpr size_t kMaxDirLen = 512;

struct Place {
  char base[kMaxDirLen];        // the user's directory, without a trailing '/'
  char ns[72];                  // QIV_NAMESPACE as a file name, "" when unset
  char dir[kMaxDirLen + 80];    // where the objects are, with a trailing '/'
  bool runtime;                 // base is in XDG_RUNTIME_DIR
  Place();
};

// The runtime directory is used when it is an absolute path of a directory,
// not a link, that is ours with mode 0700.
bool soundRuntimeDir(const char* path) {
  if (path == nullptr || path[0] != '/' || strlen(path) + 8 > kMaxDirLen) return false;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 0777) == 0700;
  if (fd >= 0) close(fd);
  return ok;
}

Place::Place() {
  ns[0] = '\0';
  const char* env = getenv("QIV_NAMESPACE");
  size_t n = 0;
  for (; env != nullptr && env[n] != '\0' && n < 64; ++n) {
    char c = env[n];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    ns[n] = plain ? c : '_';  // never '.', '/': the name stays one level down
  }
  ns[n] = '\0';
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  runtime = soundRuntimeDir(xdg);
  if (runtime)
    snprintf(base, sizeof base, "%s/qiv", xdg);
  else
    snprintf(base, sizeof base, "/dev/shm/qiv-%u", static_cast<unsigned>(geteuid()));
  snprintf(dir, sizeof dir, ns[0] != '\0' ? "%s/%s/" : "%s/", base, ns);
}

const Place& place() {
  static const Place p;
  return p;
}

// "nobody (uid 65534)", or "uid 4321" for an id without an account.
void describeUser(uid_t uid, char* out, size_t len) {
  struct passwd pw, *found = nullptr;
  char buf[2048];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    snprintf(out, len, "%s (uid %u)", found->pw_name, static_cast<unsigned>(uid));
  else
    snprintf(out, len, "uid %u", static_cast<unsigned>(uid));
}

// The message for a directory we can't use: which, what is wrong, what to do.
// `taken`: another account made the name (or a link or file in its place);
// `missing`: there is nothing to remove, the directory could not be made.
void explain(char* why, size_t len, const char* path, const char* fault, bool taken,
             bool missing = false) {
  if (why == nullptr || len == 0) return;
  const char* other = place().runtime
                          ? ""
                          : ", or set XDG_RUNTIME_DIR to a directory of your own with mode 0700";
  char todo[1024];
  if (missing)
    snprintf(todo, sizeof todo, "Make sure its parent exists and you may write in it");
  else
    snprintf(todo, sizeof todo, "Remove it (rm -rf %s, as its owner or root) and start again", path);
  snprintf(why, len, "the object directory %s can't be used safely: %s.%s %s%s.", path, fault,
           taken ? " Another user may have made it to keep this user's server and clients from "
                   "starting."
                 : "",
           todo, other);
}

// Opens the directory `name` of `parent` (making it, mode 0700, when missing)
// and checks that only we can make names in it: a directory, not a link, ours,
// closed to group and others. -1 on failure, with the reason in why.
int openOwnDir(int parent, const char* name, const char* path, char* why, size_t len) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, name, 0700) == 0) {
      fchmodat(parent, name, 0700, 0);  // whatever the umask; the name is ours now
    } else if (errno != EEXIST) {
      char fault[160];
      snprintf(fault, sizeof fault, "it can't be made (%s)", strerror(errno));
      explain(why, len, path, fault, false, true);
      return -1;
    }
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  struct stat st = {};
  char fault[256], owner[96], me[96];
  int err = errno;
  bool opened = fd >= 0 && fstat(fd, &st) == 0;
  if (!opened && fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_mode = 0;
  describeUser(st.st_uid, owner, sizeof owner);
  bool taken = st.st_mode != 0 && st.st_uid != geteuid();
  if (st.st_mode != 0 && !S_ISDIR(st.st_mode)) {
    snprintf(fault, sizeof fault, "it is %s owned by %s, not a directory",
             S_ISLNK(st.st_mode) ? "a symbolic link" : "a file", owner);
  } else if (taken) {
    describeUser(geteuid(), me, sizeof me);
    snprintf(fault, sizeof fault, "it belongs to %s, not to %s", owner, me);
  } else if (st.st_mode != 0 && (st.st_mode & 077) != 0) {
    // Others may have made names in it already; tightening it would keep them.
    snprintf(fault, sizeof fault, "it is yours but open to other users (mode %04o, not 0700)",
             static_cast<unsigned>(st.st_mode & 07777));
  } else if (!opened) {
    snprintf(fault, sizeof fault, "it can't be opened (%s)", strerror(err));
  } else {
    if ((st.st_mode & 0700) != 0700) fchmod(fd, 0700);  // ours and closed: just usable again
    return fd;
  }
  if (fd >= 0) close(fd);
  explain(why, len, path, fault, taken);
  return -1;
}

// The checked object directory, opened; -1 when it is not safe.
int openObjectDir(char* why = nullptr, size_t len = 0) {
  const Place& p = place();
  int base = openOwnDir(AT_FDCWD, p.base, p.base, why, len);
  if (base < 0 || p.ns[0] == '\0') return base;
  char path[sizeof p.dir];
  snprintf(path, sizeof path, "%s/%s", p.base, p.ns);
  int fd = openOwnDir(base, p.ns, path, why, len);
  close(base);
  return fd;
}

// Opens the object file `name` of the object directory (O_NOFOLLOW: a link is
// never followed); -1 on failure.
int openObjectFile(const char* name, int flags) {
  int dir = openObjectDir();
  if (dir < 0) return -1;
  int fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  return fd;
}

void unlinkObjectFile(const char* name) {
  int dir = openObjectDir();
  if (dir < 0) return;
  unlinkat(dir, name, 0);
  close(dir);
}

// ---- Process identity. -------------------------------------------------------
std::mutex g_setupMu;  // every object set-up and tear-down; held around the flock sections

// Our own start time, looked up again after a fork. Requires g_setupMu.
uint64_t selfStart() {
  static uint32_t pid = 0;
  static uint64_t start = 0;
  uint32_t now = static_cast<uint32_t>(getpid());
  if (pid != now) {
    pid = now;
    start = processStartTime(now);
  }
  return start;
}

bool holderAlive(uint32_t pid, uint64_t start) {
  if (pid == static_cast<uint32_t>(getpid())) return start == 0 || start == selfStart();
  uint64_t now = processStartTime(pid);
  return now != 0 && (start == 0 || start == now);
}

// ---- Holder tables; callers hold the object's flock. -------------------------
// Clears the entries of dead holders; returns how many live ones remain.
uint32_t purgeHolders(ObjectHeader* h) {
  uint32_t live = 0;
  for (Holder& e : h->holders) {
    uint32_t pid = e.pid.load();
    if (pid == 0) continue;
    if (holderAlive(pid, e.start.load())) {
      ++live;
    } else {
      e.start.store(0);
      e.pid.store(0);
    }
  }
  return live;
}

bool addHolder(ObjectHeader* h, uint32_t pid, uint64_t start) {
  for (Holder& e : h->holders) {
    uint32_t zero = 0;
    if (e.pid.compare_exchange_strong(zero, pid)) {
      e.start.store(start);
      return true;
    }
  }
  return false;
}

void removeHolder(ObjectHeader* h, uint32_t pid, uint64_t start) {
  for (Holder& e : h->holders) {
    if (e.pid.load() == pid && e.start.load() == start) {
      e.start.store(0);
      e.pid.store(0);
      return;
    }
  }
}

// ---- Shared objects. ----------------------------------------------------------
// One per object mapped in this process, however many handles use it, so that
// all threads here see one event word at one address.
struct Shared {
  Shared* next;
  int users;  // handles (and gifts) of this process using the mapping
  dev_t dev;
  ino_t ino;
  uint32_t kind;
  ObjectHeader* hdr;
  size_t mapped;  // bytes mapped at hdr
  char name[kMaxPathLen];
  char objName[kMaxNameLen + 32];
};
Shared* g_shared = nullptr;  // requires g_setupMu

// Releases the object's flock and the descriptor. The lock belongs to the
// open file description, which a mapping keeps alive: closing alone would
// leave the object locked for ever.
void unlockClose(int fd) {
  flock(fd, LOCK_UN);
  close(fd);
}

// Opens the object's file with its flock held, refusing objects that aren't
// ours; retries when the name was unlinked while we waited. -1 on failure.
int openLocked(const char* name, bool create, struct stat* st) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = openObjectFile(name, O_RDWR | (create ? O_CREAT : 0));
    if (fd < 0) return -1;
    if (!lockFile(fd) || fstat(fd, st) != 0 || st->st_uid != geteuid() ||
        !S_ISREG(st->st_mode)) {
      unlockClose(fd);
      return -1;
    }
    if (st->st_nlink > 0) {
      if ((st->st_mode & 0777) != 0600) fchmod(fd, 0600);
      return fd;
    }
    unlockClose(fd);  // its last holder unlinked it meanwhile: the name is free again
  }
  return -1;
}

// Create-or-open (or, without create, open) of a named object of `kind` with
// at least `content` bytes after the header. Registers this process as a
// holder when `hold`. A stale object (no live holder) is reset first. With
// keepFd, *fdOut gets an unlocked descriptor. Requires g_setupMu.
Shared* openShared(const char* objName, uint32_t kind, size_t content, bool create, bool hold,
                   int* fdOut = nullptr) {
  char name[kMaxPathLen];
  struct stat st;
  if (!shmName(objName, name) || content > SIZE_MAX / 2) return nullptr;
  int fd = openLocked(name, create, &st);
  if (fd < 0) return nullptr;
  Shared* s = g_shared;
  while (s != nullptr && !(s->dev == st.st_dev && s->ino == st.st_ino)) s = s->next;
  Shared* made = nullptr;
  size_t want = kHeaderSize + content;
  size_t mapLen = kind == kKindInbox ? kHeaderSize + sizeof(Inbox) : kHeaderSize;
  bool ok = create || st.st_size >= static_cast<off_t>(mapLen);
  if (ok && s == nullptr) {
    bool fresh = st.st_size < static_cast<off_t>(kHeaderSize);
    if (static_cast<size_t>(st.st_size) < want) ok = ftruncate(fd, static_cast<off_t>(want)) == 0;
    size_t len = kHeaderSize;  // bytes mapped at p
    void* p = ok ? mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ObjectHeader* h = static_cast<ObjectHeader*>(p);
    ok = p != MAP_FAILED;
    if (ok && h->magic.load() == 0) {  // new, or its creator died while setting it up
      fresh = true;
      h->kind.store(kind);
      h->version.store(kLayoutVersion);
      h->holderSlots.store(kHolderSlots);
      h->magic.store(kObjectMagic);
    }
    ok = ok && h->magic.load() == kObjectMagic && h->kind.load() == kind &&
         h->version.load() == kLayoutVersion && h->holderSlots.load() == kHolderSlots;
    if (ok && purgeHolders(h) == 0 && !fresh) {
      // Stale: every holder died without closing. Start from a clean state.
      h->eventState.store(0);
      h->eventWaiters.store(0);
      if (kind != kKindEvent) {
        size_t size = static_cast<size_t>(st.st_size) > want ? st.st_size : want;
        ok = ftruncate(fd, kHeaderSize) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
      }
    }
    if (ok && kind == kKindInbox) {
      munmap(p, len);
      len = mapLen;
      p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      h = static_cast<ObjectHeader*>(p);
      ok = p != MAP_FAILED;
    }
    if (ok) made = new (std::nothrow) Shared{};
    if (made == nullptr) {
      if (p != MAP_FAILED) munmap(p, len);
      unlockClose(fd);
      return nullptr;
    }
    made->dev = st.st_dev;
    made->ino = st.st_ino;
    made->kind = kind;
    made->hdr = h;
    made->mapped = mapLen;
    memcpy(made->name, name, sizeof name);
    snprintf(made->objName, sizeof made->objName, "%s", objName);
    s = made;
  } else if (ok) {
    ok = s->kind == kind &&
         (static_cast<size_t>(st.st_size) >= want || ftruncate(fd, static_cast<off_t>(want)) == 0);
  }
  if (ok && hold) ok = addHolder(s->hdr, static_cast<uint32_t>(getpid()), selfStart());
  if (!ok) {
    if (made != nullptr) {
      munmap(made->hdr, made->mapped);
      delete made;
    }
    unlockClose(fd);
    return nullptr;
  }
  uint64_t size = want - kHeaderSize;
  if (s->hdr->contentSize.load() < size) s->hdr->contentSize.store(size);
  if (made != nullptr) {
    made->next = g_shared;
    g_shared = made;
  }
  ++s->users;
  if (fdOut != nullptr) {
    flock(fd, LOCK_UN);
    *fdOut = fd;
  } else {
    unlockClose(fd);
  }
  return s;
}

// Drops one use. With `holder`, also removes one holder entry of this process
// and unlinks the name when no live holder remains. Requires g_setupMu.
void closeShared(Shared* s, bool holder) {
  struct stat st;
  int fd = holder ? openLocked(s->name, false, &st) : -1;
  if (fd >= 0) {
    if (st.st_dev == s->dev && st.st_ino == s->ino) {
      removeHolder(s->hdr, static_cast<uint32_t>(getpid()), selfStart());
      if (purgeHolders(s->hdr) == 0) unlinkObjectFile(s->name);
    }
    unlockClose(fd);
  }
  if (--s->users > 0) return;
  Shared** p = &g_shared;
  while (*p != s) p = &(*p)->next;
  *p = s->next;
  munmap(s->hdr, s->mapped);
  delete s;
}

// Whether this process maps the object with this identity. Requires g_setupMu.
bool mappedHere(const struct stat& st) {
  for (Shared* s = g_shared; s != nullptr; s = s->next)
    if (s->dev == st.st_dev && s->ino == st.st_ino) return true;
  return false;
}

// A giver registers the target as a holder of the event before it marks the
// inbox entry given; a giver killed in between leaves a holder entry of ours
// that no gift accounts for, and it would keep the event until we end. Drops
// such entries of an event `objName` that we don't map: those beyond the given
// entries of our inbox `in` (null once it is closed) that name it. While a live
// giver is filling an entry, its registration may already be in, so nothing is
// dropped. Requires g_givenMu, g_setupMu and the event's flock.
void dropUnaccountedHolds(ObjectHeader* h, const Inbox* in, const char* objName) {
  uint32_t me = static_cast<uint32_t>(getpid());
  uint64_t start = selfStart();
  uint32_t ours = 0, given = 0;
  for (const Holder& e : h->holders) ours += e.pid.load() == me && e.start.load() == start;
  for (uint32_t i = 0; ours > 0 && in != nullptr && i < kInboxEntries; ++i) {
    const InboxEntry& e = in->entries[i];
    uint32_t st = e.state.load(std::memory_order_acquire);
    if ((st & kInboxWriting) != 0 && holderAlive(st & ~kInboxWriting, 0)) return;
    given += st == kInboxGiven && strncmp(e.name, objName, sizeof e.name) == 0;
  }
  for (; ours > given; --ours) removeHolder(h, me, start);
}

// Removes the objects whose names begin with `prefix` that no live process
// holds: by default the layer's own ('#' names: unnamed events, inboxes),
// which nobody can name again, so they would otherwise stay for good; or the
// named objects of a prefix (sweepUnheldObjects). Once per process, and again
// (`again`) when the process stops accepting gifts or sweeps for departed
// peers. With
// `unaccounted`, the inbox owner also drops its holds that no gift accounts
// for (dropUnaccountedHolds; `in` is its inbox, null once closed, and
// g_givenMu is required). An object whose header was never finished is one
// whose creator died while setting it up: the creator holds the object's
// flock for the whole set-up, and we hold it while we look. Requires
// g_setupMu.
void sweepLeftovers(bool again = false, bool unaccounted = false, const Inbox* in = nullptr,
                    const char* prefix = "#") {
  static bool swept = false;
  if (swept && !again) return;
  swept = true;
  int dir = openObjectDir();
  DIR* d = dir >= 0 ? fdopendir(dir) : nullptr;
  if (d == nullptr && dir >= 0) close(dir);
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    struct stat st;
    if (strncmp(e->d_name, prefix, strlen(prefix)) != 0 || strlen(e->d_name) >= kMaxPathLen) continue;
    int fd = openLocked(e->d_name, false, &st);
    if (fd < 0) continue;
    void* p = st.st_size >= static_cast<off_t>(kHeaderSize)
                  ? mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    auto* h = static_cast<ObjectHeader*>(p);
    bool unfinished = st.st_size < static_cast<off_t>(kHeaderSize) ||
                      (p != MAP_FAILED && h->magic.load() == 0);
    bool ours = p != MAP_FAILED && h->magic.load() == kObjectMagic &&
                h->holderSlots.load() == kHolderSlots;
    if (ours && unaccounted && h->kind.load() == kKindEvent && !mappedHere(st))
      dropUnaccountedHolds(h, in, e->d_name);
    if (unfinished || (ours && purgeHolders(h) == 0)) unlinkat(dir, e->d_name, 0);
    if (p != MAP_FAILED) munmap(p, kHeaderSize);
    unlockClose(fd);
  }
  if (d != nullptr) closedir(d);
}

// ---- Process-local mutex: a futex word, recursive, timed on the monotonic
// clock. Built on atomics so that thread checkers see its ordering. ------------
struct LocalMutex {
  std::atomic<uint32_t> state{0};  // 0 free, 1 locked, 2 locked and maybe waited for
  std::atomic<uint32_t> owner{0};  // thread id of the holder
  uint32_t depth = 0;              // recursion depth, touched by the owner only
};

bool mutexLock(LocalMutex* m, int timeoutMs) {
  uint32_t me = currentThreadId();
  if (m->owner.load(std::memory_order_relaxed) == me) {
    ++m->depth;
    return true;
  }
  uint32_t c = 0;
  if (!m->state.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
    int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1000000;
    while (m->state.exchange(2, std::memory_order_acquire) != 0) {
      timespec ts;
      if (timeoutMs != kInfinite && !timeLeft(deadline, &ts)) return false;
      futex(&m->state, FUTEX_WAIT_PRIVATE, 2, timeoutMs == kInfinite ? nullptr : &ts);
    }
  }
  m->owner.store(me, std::memory_order_relaxed);
  m->depth = 1;
  return true;
}

void mutexUnlock(LocalMutex* m) {
  if (m->owner.load(std::memory_order_relaxed) != currentThreadId()) return;
  if (--m->depth > 0) return;
  m->owner.store(0, std::memory_order_relaxed);
  if (m->state.exchange(0, std::memory_order_release) == 2)
    futex(&m->state, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// ---- Objects behind handles. ----------------------------------------------------
enum ObjectType : uint32_t { kEventObj, kMappingObj, kMutexObj, kRunningObj };

struct Object {
  explicit Object(ObjectType t) : type(t) {}
  ObjectType type;
  Shared* shared = nullptr;  // events and mappings
  int fd = -1;               // mappings: the shm object; running mutexes: the lock file
  LocalMutex mutex;
};

// A slot of the handle table. refs counts the open handle plus every call in
// progress; the object is destroyed when it drops to 0, never under a caller.
struct Slot {
  std::atomic<uint32_t> value{0};  // the live handle value naming this slot, else 0
  std::atomic<uint32_t> refs{0};
  Object* obj = nullptr;
  uint32_t gen = 0;  // requires g_tableMu
};

Slot g_slots[kSlots];
std::mutex g_tableMu;            // the free queue and slot set-up
uint32_t g_freeQueue[kSlots];    // closed slots, reused oldest first
uint32_t g_freeHead = 0, g_freeCount = 0, g_neverUsed = 0;
std::atomic<uint32_t> g_openCount{0};
std::atomic<uint32_t> g_closedInUse{0};  // closed handles whose object is not destroyed yet

Slot g_given[kInboxEntries];     // events given to us, mapped on first use
std::mutex g_givenMu;            // materialising and closing gifts; taken before g_setupMu
std::atomic<Inbox*> g_inbox{nullptr};
Shared* g_inboxShared = nullptr;  // requires g_givenMu

bool rangeLock(int fd, int cmd, short type, off_t start);
void writeRunningPid(int fd, bool clear);

void destroyObject(Object* o) {
  if (o->shared != nullptr) {
    std::lock_guard<std::mutex> g(g_setupMu);
    closeShared(o->shared, true);
  }
  if (o->type == kRunningObj && rangeLock(o->fd, F_OFD_SETLKW, F_WRLCK, 1)) {
    writeRunningPid(o->fd, true);
    rangeLock(o->fd, F_OFD_SETLK, F_UNLCK, 1);
  }
  if (o->fd >= 0) close(o->fd);
  delete o;
}

bool tryRef(Slot& s) {
  uint32_t r = s.refs.load(std::memory_order_relaxed);
  do {
    if (r == 0) return false;
  } while (!s.refs.compare_exchange_weak(r, r + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

void unref(Slot& s) {
  if (s.refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (&s >= g_given && &s < g_given + kInboxEntries) {
    // Under g_givenMu: until the entry is free it still looks given, and
    // materialize must not map the closed gift into the slot meanwhile (it
    // refuses while s.obj is set). The entry is free for the next gift only
    // once nothing here uses the slot.
    std::lock_guard<std::mutex> g(g_givenMu);
    destroyObject(s.obj);
    s.obj = nullptr;
    if (Inbox* in = g_inbox.load()) {  // null once the inbox was closed
      in->entries[&s - g_given].state.store(kInboxFree, std::memory_order_release);
    }
  } else {
    Object* o = s.obj;
    s.obj = nullptr;
    destroyObject(o);
    std::lock_guard<std::mutex> g(g_tableMu);
    g_freeQueue[(g_freeHead + g_freeCount++) % kSlots] = static_cast<uint32_t>(&s - g_slots);
  }
  // A slot's last reference goes only after its handle was closed.
  g_closedInUse.fetch_sub(1, std::memory_order_release);
}

Handle install(Object* o) {
  std::lock_guard<std::mutex> g(g_tableMu);
  uint32_t idx;
  if (g_freeCount > 0) {
    idx = g_freeQueue[g_freeHead];
    g_freeHead = (g_freeHead + 1) % kSlots;
    --g_freeCount;
  } else if (g_neverUsed < kSlots) {
    idx = g_neverUsed++;
  } else {
    return kNullHandle;
  }
  Slot& s = g_slots[idx];
  s.gen = s.gen % kGenLimit + 1;
  s.obj = o;
  s.refs.store(1, std::memory_order_relaxed);
  Handle v = (s.gen << kIndexBits) | idx;
  s.value.store(v, std::memory_order_release);
  g_openCount.fetch_add(1);
  return v;
}

// Installs o, or destroys it when the table is full.
Handle installOrDestroy(Object* o) {
  Handle h = install(o);
  if (h == kNullHandle) destroyObject(o);
  return h;
}

bool validGiven(const InboxEntry& e, Handle v) {
  return e.state.load(std::memory_order_acquire) == kInboxGiven &&
         e.gen.load() == ((v & ~kGivenBit) >> kGivenIndexBits);
}

// Maps the event of gift v into its slot (with the open reference). Requires
// g_givenMu; the slot must be unused (no object: not even one whose last
// reference is gone but that unref has yet to destroy).
bool materialize(Slot& s, Inbox* in, Handle v) {
  InboxEntry& e = in->entries[v & (kInboxEntries - 1)];
  if (s.obj != nullptr || !validGiven(e, v)) return false;
  char name[sizeof e.name];
  memcpy(name, e.name, sizeof name);
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0' || strchr(name, '/') != nullptr || strlen(name) > kMaxNameLen + 31)
    return false;
  Object* o = new (std::nothrow) Object(kEventObj);
  if (o == nullptr) return false;
  {
    // The giver registered us as a holder already; we only map the object.
    std::lock_guard<std::mutex> g(g_setupMu);
    o->shared = openShared(name, kKindEvent, 0, false, false);
  }
  if (o->shared == nullptr) {
    delete o;
    return false;
  }
  s.obj = o;
  s.refs.store(1, std::memory_order_relaxed);
  s.value.store(v, std::memory_order_release);
  return true;
}

// A referenced slot for handle value v of the wanted type, or nullptr.
Slot* acquire(Handle v, ObjectType type) {
  Slot* s;
  if ((v & kGivenBit) != 0) {
    Inbox* in = g_inbox.load(std::memory_order_acquire);
    if (in == nullptr || type != kEventObj) return nullptr;
    s = &g_given[v & (kInboxEntries - 1)];
    if (!tryRef(*s)) {  // not mapped here yet
      std::lock_guard<std::mutex> g(g_givenMu);
      if (!tryRef(*s) && !(materialize(*s, in, v) && tryRef(*s))) return nullptr;
    }
  } else {
    s = &g_slots[v & (kSlots - 1)];
    if (!tryRef(*s)) return nullptr;
  }
  if (s->value.load(std::memory_order_acquire) == v && s->obj->type == type) return s;
  unref(*s);
  return nullptr;
}

struct Ref {  // holds a slot for the length of one call
  Slot* s;
  Ref(Handle v, ObjectType t) : s(acquire(v, t)) {}
  ~Ref() {
    if (s != nullptr) unref(*s);
  }
  Object* operator->() const { return s->obj; }
  explicit operator bool() const { return s != nullptr; }
};

// ---- Mapping views. ---------------------------------------------------------------
constexpr int kMaxViews = 1024;
struct View {
  void* addr;
  size_t len;
};
View g_views[kMaxViews];
std::mutex g_viewMu;

// ---- Running mutex lock files. ----------------------------------------------------
// Byte 0: every holder keeps a read lock on it. Byte 1: a short write lock that
// serialises creators, so exactly one of two racing creators sees "not held".
int openLockFile(const char* name, bool create) {
  char path[kMaxPathLen + 16];
  if (!validName(name)) return -1;
  int n = snprintf(path, sizeof path, "%s.lock", name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return -1;
  int fd = openObjectFile(path, O_RDWR | (create ? O_CREAT : 0));
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode))) {
    close(fd);
    return -1;
  }
  if (fd >= 0 && (st.st_mode & 0777) != 0600) fchmod(fd, 0600);
  return fd;
}

bool rangeLock(int fd, int cmd, short type, off_t start) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  while (fcntl(fd, cmd, &fl) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool byteZeroHeld(int fd) {  // some handle, in any process, holds the read lock
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Reads "pid start" from the lock file; true when it names a live process.
bool readRunningPid(int fd, uint32_t* pid) {
  char buf[64] = {};
  unsigned p = 0;
  unsigned long long start = 0;
  if (pread(fd, buf, sizeof buf - 1, 0) <= 0 || sscanf(buf, "%u %llu", &p, &start) != 2) return false;
  *pid = p;
  return p != 0 && processStartTime(p) == start;
}

// Writes this process into the lock file unless it names another live holder,
// or (clear) empties it if it names us. Requires the byte-1 lock.
void writeRunningPid(int fd, bool clear) {
  uint32_t pid = 0;
  bool named = readRunningPid(fd, &pid);
  uint32_t me = static_cast<uint32_t>(getpid());
  // Best effort: the pid is information only; the locks decide who holds.
  if (clear && named && pid == me) {
    if (ftruncate(fd, 0) != 0) return;
  } else if (!clear && (!named || pid == me)) {
    char buf[64];
    std::lock_guard<std::mutex> g(g_setupMu);
    int n = snprintf(buf, sizeof buf, "%u %llu\n", me, static_cast<unsigned long long>(selfStart()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, n, 0) != n) return;
  }
}

struct Starter {
  ThreadMain fn;
  uintptr_t arg;
};

void* threadTrampoline(void* p) {
  Starter st = *static_cast<Starter*>(p);
  delete static_cast<Starter*>(p);
  st.fn(st.arg);
  return nullptr;
}

}  // namespace

// ---- Events. ------------------------------------------------------------------------
Handle createEvent(const char* name) {
  if (name != nullptr && !validName(name)) return kNullHandle;
  Object* o = new (std::nothrow) Object(kEventObj);
  if (o == nullptr) return kNullHandle;
  {
    std::lock_guard<std::mutex> g(g_setupMu);
    char own[96];
    if (name == nullptr) {  // unnamed: a name nobody else can make (pid, start, counter)
      static uint32_t counter = 0;
      sweepLeftovers();
      snprintf(own, sizeof own, "#ev.%u.%llu.%u", static_cast<unsigned>(getpid()),
               static_cast<unsigned long long>(selfStart()), ++counter);
      name = own;
    }
    o->shared = openShared(name, kKindEvent, 0, true, true);
  }
  if (o->shared == nullptr) {
    delete o;
    return kNullHandle;
  }
  return installOrDestroy(o);
}

Handle duplicateEvent(Handle event) {
  if ((event & kGivenBit) != 0) return kNullHandle;  // a gift to us stays its giver's
  Ref r(event, kEventObj);
  if (!r) return kNullHandle;
  Object* o = new (std::nothrow) Object(kEventObj);
  if (o == nullptr) return kNullHandle;
  {
    // One more handle of ours: one more holder entry, as a create-or-open makes.
    std::lock_guard<std::mutex> g(g_setupMu);
    Shared* s = r->shared;
    struct stat st;
    int fd = openLocked(s->name, false, &st);
    bool held = fd >= 0 && st.st_dev == s->dev && st.st_ino == s->ino;
    if (held) {
      purgeHolders(s->hdr);
      held = addHolder(s->hdr, static_cast<uint32_t>(getpid()), selfStart());
    }
    if (fd >= 0) unlockClose(fd);
    if (held) {
      ++s->users;
      o->shared = s;
    }
  }
  if (o->shared == nullptr) {
    delete o;
    return kNullHandle;
  }
  return installOrDestroy(o);
}

bool mappingHeldBy(Handle mapping, uint32_t pid) {
  Ref r(mapping, kMappingObj);
  if (!r || pid == 0) return false;
  for (const Holder& e : r->shared->hdr->holders)
    if (e.pid.load() == pid && holderAlive(pid, e.start.load())) return true;
  return false;
}

bool setEvent(Handle event) {
  Ref r(event, kEventObj);
  if (!r) return false;
  ObjectHeader* h = r->shared->hdr;
  // A waiter counts itself before it looks at the state, and we look at the
  // count after changing the state, so one of us always sees the other.
  if (h->eventState.exchange(1) == 0 && h->eventWaiters.load() != 0)
    futex(&h->eventState, FUTEX_WAKE, 1, nullptr);
  return true;
}

WaitResult waitEvent(Handle event, int timeoutMs) {
  if (timeoutMs < 0 && timeoutMs != kInfinite) return kWaitFailed;
  Ref r(event, kEventObj);
  if (!r) return kWaitFailed;
  ObjectHeader* h = r->shared->hdr;
  auto take = [h] {
    uint32_t one = 1;
    return h->eventState.compare_exchange_strong(one, 0);
  };
  if (take()) return kWaitSignalled;
  if (timeoutMs == 0) return kWaitTimeout;
  int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1000000;
  WaitResult result = kWaitTimeout;
  h->eventWaiters.fetch_add(1);
  for (;;) {
    if (take()) {
      result = kWaitSignalled;
      break;
    }
    timespec ts;
    if (timeoutMs != kInfinite && !timeLeft(deadline, &ts)) break;
    futex(&h->eventState, FUTEX_WAIT, 0, timeoutMs == kInfinite ? nullptr : &ts);
  }
  h->eventWaiters.fetch_sub(1);
  return result;
}

// ---- Giving events to other processes. ----------------------------------------------
bool acceptGivenEvents() {
  std::lock_guard<std::mutex> gg(g_givenMu);
  if (g_inbox.load() != nullptr) return true;
  std::lock_guard<std::mutex> g(g_setupMu);
  sweepLeftovers();
  char name[48];
  snprintf(name, sizeof name, "#inbox.%u", static_cast<unsigned>(getpid()));
  Shared* s = openShared(name, kKindInbox, sizeof(Inbox), true, true);
  if (s == nullptr) return false;
  // A leftover inbox of an earlier process with our pid has no live holder,
  // so openShared has emptied it.
  Inbox* in = reinterpret_cast<Inbox*>(reinterpret_cast<char*>(s->hdr) + kHeaderSize);
  in->entryCount.store(kInboxEntries);
  in->entrySize.store(sizeof(InboxEntry));
  in->ownerStart.store(selfStart(), std::memory_order_release);
  g_inboxShared = s;
  g_inbox.store(in, std::memory_order_release);
  return true;
}

size_t listGivenEvents(GivenEventInfo* out, size_t max) {
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  size_t n = 0;
  for (uint32_t i = 0; in != nullptr && i < kInboxEntries; ++i) {
    const InboxEntry& e = in->entries[i];
    if (e.state.load(std::memory_order_acquire) != kInboxGiven) continue;
    if (n < max) {
      out[n].value = kGivenBit | (e.gen.load() << kGivenIndexBits) | i;
      out[n].giverPid = e.giverPid.load();
      out[n].giverStart = e.giverStart.load();
    }
    ++n;
  }
  return n;
}

void stopAcceptingGivenEvents() {
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  if (in == nullptr) return;
  // Givers can no longer find an owner start that matches, so no new gift
  // lands while the open ones are closed.
  in->ownerStart.store(0, std::memory_order_release);
  for (uint32_t i = 0; i < kInboxEntries; ++i) {
    const InboxEntry& e = in->entries[i];
    if (e.state.load(std::memory_order_acquire) == kInboxGiven)
      closeHandle(kGivenBit | (e.gen.load() << kGivenIndexBits) | i);
  }
  std::lock_guard<std::mutex> gg(g_givenMu);
  g_inbox.store(nullptr, std::memory_order_release);
  std::lock_guard<std::mutex> g(g_setupMu);
  if (g_inboxShared != nullptr) {
    closeShared(g_inboxShared, true);
    g_inboxShared = nullptr;
  }
  // Events given to us whose givers ended after we closed our end: nobody
  // holds them any more and nobody can name them again.
  sweepLeftovers(true, true, nullptr);
}

Handle giveEvent(Handle event, uint32_t targetPid) {
  Ref r(event, kEventObj);
  uint64_t targetStart = targetPid != 0 ? processStartTime(targetPid) : 0;
  if (!r || targetStart == 0) return kNullHandle;
  Shared* ev = r->shared;
  std::lock_guard<std::mutex> g(g_setupMu);
  char inboxName[48];
  snprintf(inboxName, sizeof inboxName, "#inbox.%u", static_cast<unsigned>(targetPid));
  Shared* box = openShared(inboxName, kKindInbox, 0, false, false);
  if (box == nullptr) return kNullHandle;
  Inbox* in = reinterpret_cast<Inbox*>(reinterpret_cast<char*>(box->hdr) + kHeaderSize);
  Handle result = kNullHandle;
  InboxEntry* e = nullptr;
  uint32_t me = static_cast<uint32_t>(getpid());
  if (in->ownerStart.load(std::memory_order_acquire) == targetStart) {
    // Claim a free entry, or one whose giver died while filling it.
    for (int pass = 0; pass < 2 && e == nullptr; ++pass) {
      for (InboxEntry& x : in->entries) {
        uint32_t st = x.state.load();
        bool take = pass == 0 ? st == kInboxFree
                              : (st & kInboxWriting) != 0 && !holderAlive(st & ~kInboxWriting, 0);
        if (take && x.state.compare_exchange_strong(st, kInboxWriting | me)) {
          e = &x;
          break;
        }
      }
    }
  }
  if (e != nullptr) {
    // The target holds the event from now on, whether or not we close ours.
    struct stat st;
    int fd = openLocked(ev->name, false, &st);
    bool held = fd >= 0 && st.st_dev == ev->dev && st.st_ino == ev->ino &&
                addHolder(ev->hdr, targetPid, targetStart);
    if (fd >= 0) unlockClose(fd);
    if (held) {
      uint32_t gen = e->gen.load() % kGivenGenLimit + 1;
      e->gen.store(gen);
      e->giverPid.store(me);
      e->giverStart.store(selfStart());
      snprintf(e->name, sizeof e->name, "%s", ev->objName);
      e->state.store(kInboxGiven, std::memory_order_release);
      result = kGivenBit | (gen << kGivenIndexBits) | static_cast<uint32_t>(e - in->entries);
    } else {
      e->state.store(kInboxFree);
    }
  }
  closeShared(box, false);
  return result;
}

void sweepUnheldEvents() {
  std::lock_guard<std::mutex> gg(g_givenMu);
  std::lock_guard<std::mutex> g(g_setupMu);
  sweepLeftovers(true, true, g_inbox.load(std::memory_order_acquire));
}

void sweepUnheldObjects(const char* prefix) {
  if (prefix == nullptr || prefix[0] == '\0' || prefix[0] == '#') return;  // not the unnamed ones
  std::lock_guard<std::mutex> g(g_setupMu);
  sweepLeftovers(true, false, nullptr, prefix);
}

bool isGivenEvent(Handle value, uint32_t giverPid) {
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  if ((value & kGivenBit) == 0 || in == nullptr || giverPid == 0) return false;
  const InboxEntry& e = in->entries[value & (kInboxEntries - 1)];
  return validGiven(e, value) && e.giverPid.load() == giverPid;
}

// ---- Mappings. ---------------------------------------------------------------------
Handle createMapping(const char* name, size_t size) {
  if (!validName(name) || size == 0) return kNullHandle;
  Object* o = new (std::nothrow) Object(kMappingObj);
  if (o == nullptr) return kNullHandle;
  {
    std::lock_guard<std::mutex> g(g_setupMu);
    o->shared = openShared(name, kKindMapping, size, true, true, &o->fd);
  }
  if (o->shared == nullptr) {
    delete o;
    return kNullHandle;
  }
  return installOrDestroy(o);
}

void* mapView(Handle mapping) {
  Ref r(mapping, kMappingObj);
  struct stat st;
  if (!r || fstat(r->fd, &st) != 0 || st.st_size <= static_cast<off_t>(kHeaderSize)) return nullptr;
  // The view starts after the header, so a client can't scribble on it.
  size_t len = static_cast<size_t>(st.st_size) - kHeaderSize;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, kHeaderSize);
  if (p == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> g(g_viewMu);
  for (View& v : g_views) {
    if (v.addr == nullptr) {
      v = View{p, len};
      return p;
    }
  }
  munmap(p, len);
  return nullptr;
}

bool unmapView(void* view) {
  if (view == nullptr) return false;
  std::lock_guard<std::mutex> g(g_viewMu);
  for (View& v : g_views) {
    if (v.addr == view) {
      munmap(v.addr, v.len);
      v = View{};
      return true;
    }
  }
  return false;
}

// ---- Mutexes. ----------------------------------------------------------------------
Handle createMutex() {
  Object* o = new (std::nothrow) Object(kMutexObj);
  return o == nullptr ? kNullHandle : installOrDestroy(o);
}

bool lockMutex(Handle mutex, int timeoutMs) {
  if (timeoutMs < 0 && timeoutMs != kInfinite) return false;
  Ref r(mutex, kMutexObj);
  return r && mutexLock(&r->mutex, timeoutMs);
}

void unlockMutex(Handle mutex) {
  Ref r(mutex, kMutexObj);
  if (r) mutexUnlock(&r->mutex);
}

// ---- Running mutex. ----------------------------------------------------------------
Handle createRunningMutex(const char* name, bool* alreadyHeld) {
  int fd = openLockFile(name, true);
  if (fd < 0) return kNullHandle;
  bool held = false;
  bool ok = rangeLock(fd, F_OFD_SETLKW, F_WRLCK, 1);
  if (ok) {
    held = byteZeroHeld(fd);
    ok = rangeLock(fd, F_OFD_SETLK, F_RDLCK, 0);
    if (ok) writeRunningPid(fd, false);
    rangeLock(fd, F_OFD_SETLK, F_UNLCK, 1);
  }
  Object* o = ok ? new (std::nothrow) Object(kRunningObj) : nullptr;
  if (o == nullptr) {
    close(fd);  // drops our read lock too
    return kNullHandle;
  }
  o->fd = fd;
  if (alreadyHeld != nullptr) *alreadyHeld = held;
  return installOrDestroy(o);
}

bool runningMutexHeld(const char* name, uint32_t* holderPid) {
  if (holderPid != nullptr) *holderPid = 0;
  int fd = openLockFile(name, false);
  if (fd < 0) return false;
  bool held = byteZeroHeld(fd);
  uint32_t pid = 0;
  if (held && holderPid != nullptr && readRunningPid(fd, &pid)) *holderPid = pid;
  close(fd);
  return held;
}

// ---- Closing. ----------------------------------------------------------------------
bool closeHandle(Handle h) {
  if ((h & kGivenBit) != 0) {
    Inbox* in = g_inbox.load(std::memory_order_acquire);
    if (in == nullptr) return false;
    Slot& s = g_given[h & (kInboxEntries - 1)];
    {
      std::lock_guard<std::mutex> g(g_givenMu);
      if (s.value.load() != h && !materialize(s, in, h)) {
        // The gift is live but its event can no longer be mapped: just free it.
        InboxEntry& e = in->entries[h & (kInboxEntries - 1)];
        if (s.obj != nullptr || !validGiven(e, h)) return false;
        e.state.store(kInboxFree, std::memory_order_release);
        return true;
      }
      uint32_t expect = h;
      if (!s.value.compare_exchange_strong(expect, 0)) return false;
    }
    g_closedInUse.fetch_add(1);
    unref(s);  // takes g_givenMu itself when it is the last reference
    return true;
  }
  Slot& s = g_slots[h & (kSlots - 1)];
  uint32_t expect = h;
  if (h == kNullHandle || !s.value.compare_exchange_strong(expect, 0)) return false;
  g_openCount.fetch_sub(1);
  g_closedInUse.fetch_add(1);
  unref(s);
  return true;
}

bool waitClosedObjectsGone(int timeoutMs) {
  // The calls still holding such objects are short (a set, or a wait with its
  // own limit): look again each millisecond.
  const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  while (g_closedInUse.load(std::memory_order_acquire) != 0) {
    if (monotonicMs() >= deadline) return false;
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  return true;
}

// ---- Threads and processes. --------------------------------------------------------
bool startThread(ThreadMain fn, uintptr_t arg) {
  Starter* st = new (std::nothrow) Starter{fn, arg};
  if (fn == nullptr || st == nullptr) {
    delete st;
    return false;
  }
  pthread_attr_t attr;
  pthread_t t;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool ok = pthread_create(&t, &attr, threadTrampoline, st) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) delete st;
  return ok;
}

uint32_t currentThreadId() {
  thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t processStartTime(uint32_t pid) {
  char path[32], buf[1024];
  if (pid == 0 || pid > 0x7FFFFFFF) return 0;
  snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "pid (comm) state ..." where comm may hold anything: fields count from the last ')'.
  const char* p = strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return 0;
  char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;  // ended, not yet reaped
  for (int field = 3; field <= 22; ++field) {  // p ends on the space before field 22
    p = strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  uint64_t ticks = strtoull(p + 1, nullptr, 10);
  return ticks == 0 ? 1 : ticks;  // 0 means "no such process"; a start at tick 0 reads as 1
}

uint64_t monotonicMs() { return static_cast<uint64_t>(monotonicNs() / 1000000); }

// ---- Test and tool support. ----------------------------------------------------------
const char* objectDirectory() { return place().dir; }

bool checkObjectDirectory(char* why, size_t whyLen) {
  if (why != nullptr && whyLen > 0) why[0] = '\0';
  int fd = openObjectDir(why, whyLen);
  if (fd < 0) return false;
  close(fd);
  return true;
}

size_t openHandleCount() {
  size_t n = g_openCount.load();
  Inbox* in = g_inbox.load(std::memory_order_acquire);
  for (uint32_t i = 0; in != nullptr && i < kInboxEntries; ++i)
    if (in->entries[i].state.load() == kInboxGiven) ++n;
  return n;
}

}  // namespace qiv::port
