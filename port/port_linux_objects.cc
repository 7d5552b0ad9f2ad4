// The Linux platform's objects as files: the object directory that holds
// them, who holds each object (process identity, and the holder table in the
// object's header), and the one Shared record of each object mapped here.
//
// Invariants:
//   - Every object file is opened relative to a descriptor of the object
//     directory checked just before (ours, not a link, closed to others), with
//     O_NOFOLLOW, so nothing can be swapped in between the check and the use.
//   - An object's holder table and its size change only under its flock, and
//     this process's Shared records only under g_setupMu, which is taken
//     after the flock and never held while a flock is waited for.
//   - An object whose every holder has ended is reset by the next open, and
//     unlinked by the close that sees no live holder left.
//   - A flock that another process keeps (stopped, or a stray) stalls only
//     the call that wants it: a create-or-open for at most kSetUpWaitMs, a
//     close for at most kTearDownWaitMs before its holder entry is left to a
//     deferred tear-down, tried again by later calls and every sweep.
#include "port/port_linux_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace qiv::port::linux_internal {
namespace {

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

}  // namespace

bool validName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '#') return false;
  size_t n = strnlen(name, kMaxNameLen + 1);
  return n <= kMaxNameLen && memchr(name, '/', n) == nullptr;
}

// The checked object directory, opened; -1 when it is not safe.
int openObjectDir(char* why, size_t len) {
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

namespace {

void unlinkObjectFile(const char* name) {
  int dir = openObjectDir();
  if (dir < 0) return;
  unlinkat(dir, name, 0);
  close(dir);
}

enum LockResult { kLocked, kLockBusy, kLockFailed };

// flock(LOCK_EX), tried until deadlineNs: set-up and tear-down hold it for
// microseconds, so the first pauses are short.
LockResult lockFile(int fd, int64_t deadlineNs) {
  long pauseNs = 20000;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return kLocked;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return kLockFailed;
    if (monotonicNowNs() >= deadlineNs) return kLockBusy;
    timespec ts{0, pauseNs};
    nanosleep(&ts, nullptr);
    if (pauseNs < 2000000) pauseNs *= 2;
  }
}

// The file of an object in the object directory is named as the object.
bool shmName(const char* objName, char* out) {
  int n = snprintf(out, kMaxPathLen, "%s", objName);
  return n > 0 && static_cast<size_t>(n) < kMaxPathLen;
}

Shared* g_shared = nullptr;  // requires g_setupMu

std::atomic<ObjectSetUpHook> g_setUpHook{nullptr};

// ---- Deferred tear-downs. -----------------------------------------------------
// A close whose object's flock another process keeps leaves its holder entry
// here, to be taken off by a later try. Full: the entry stays until this
// process ends, as a killed process's does (the next open clears it then).
constexpr int kMaxDeferred = 64;
struct Deferred {
  bool used;
  dev_t dev;
  ino_t ino;
  char name[kMaxPathLen];
};
Deferred g_deferred[kMaxDeferred];  // requires g_deferredMu
std::mutex g_deferredMu;
std::atomic<int> g_deferredCount{0};
std::atomic<int64_t> g_deferredTriedNs{0};
constexpr int64_t kDeferredRetryNs = 20000000;  // tried again at most every 20 ms by other calls

void deferTearDown(const char* name, dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> g(g_deferredMu);
  for (Deferred& d : g_deferred) {
    if (d.used) continue;
    d.used = true;
    d.dev = dev;
    d.ino = ino;
    snprintf(d.name, sizeof d.name, "%s", name);
    g_deferredCount.fetch_add(1);
    return;
  }
}

enum TearDown { kTornDown, kTearDownBusy, kObjectGone };

// Takes one holder entry of this process off the object `name` with this
// identity, and unlinks it when no live holder remains. `hdr`: its header as
// mapped here, or null to map it for the call.
TearDown tearDown(const char* name, dev_t dev, ino_t ino, ObjectHeader* hdr, int waitMs) {
  struct stat st;
  bool busy = false;
  int fd = openLocked(name, false, &st, waitMs, &busy);
  if (fd < 0) return busy ? kTearDownBusy : kObjectGone;
  if (st.st_dev == dev && st.st_ino == ino && st.st_size >= static_cast<off_t>(kHeaderSize)) {
    void* p = hdr != nullptr ? hdr : mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      auto* h = static_cast<ObjectHeader*>(p);
      removeHolder(h, static_cast<uint32_t>(getpid()), selfStart());
      if (purgeHolders(h) == 0) unlinkObjectFile(name);
      if (hdr == nullptr) munmap(p, kHeaderSize);
    }
  }
  unlockClose(fd);
  return kTornDown;
}

}  // namespace

// ---- Process identity. -------------------------------------------------------
std::mutex g_setupMu;

// Our own start time, looked up again after a fork (where only the forking
// thread goes on).
uint64_t selfStart() {
  static std::atomic<uint32_t> pid{0};
  static std::atomic<uint64_t> start{0};
  uint32_t now = static_cast<uint32_t>(getpid());
  if (pid.load(std::memory_order_acquire) == now) return start.load(std::memory_order_relaxed);
  uint64_t s = processStartTime(now);
  start.store(s, std::memory_order_relaxed);
  pid.store(now, std::memory_order_release);
  return s;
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

// Releases the object's flock and the descriptor. The lock belongs to the
// open file description, which a mapping keeps alive: closing alone would
// leave the object locked for ever.
void unlockClose(int fd) {
  flock(fd, LOCK_UN);
  close(fd);
}

// Opens the object's file with its flock held, refusing objects that aren't
// ours; retries when the name was unlinked while we waited. Waits for the
// flock at most waitMs. -1 on failure.
int openLocked(const char* name, bool create, struct stat* st, int waitMs, bool* busy) {
  const int64_t deadline = monotonicNowNs() + int64_t{waitMs < 0 ? 0 : waitMs} * 1000000;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = openObjectFile(name, O_RDWR | (create ? O_CREAT : 0));
    if (fd < 0) return -1;
    const LockResult locked = lockFile(fd, deadline);
    if (locked != kLocked) {
      if (locked == kLockBusy && busy != nullptr) *busy = true;
      close(fd);  // nothing locked through it
      return -1;
    }
    if (fstat(fd, st) != 0 || st->st_uid != geteuid() || !S_ISREG(st->st_mode)) {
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
// keepFd, *fdOut gets an unlocked descriptor. Waits for the object's flock
// (at most kSetUpWaitMs) with no lock of this layer held.
Shared* openShared(const char* objName, uint32_t kind, size_t content, bool create, bool hold,
                   int* fdOut) {
  retryDeferredTearDowns(false);
  char name[kMaxPathLen];
  struct stat st;
  if (!shmName(objName, name) || content > SIZE_MAX / 2) return nullptr;
  int fd = openLocked(name, create, &st, kSetUpWaitMs);
  if (fd < 0) return nullptr;
  if (create) {
    if (ObjectSetUpHook hook = g_setUpHook.load()) hook(objName);
  }
  std::lock_guard<std::mutex> g(g_setupMu);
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

Shared* mapHeldShared(const char* objName, uint32_t kind) {
  char name[kMaxPathLen];
  struct stat st;
  if (!shmName(objName, name)) return nullptr;
  int fd = openObjectFile(name, O_RDWR);
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode) || st.st_nlink == 0 ||
      st.st_size < static_cast<off_t>(kHeaderSize)) {
    close(fd);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_setupMu);
  Shared* s = g_shared;
  while (s != nullptr && !(s->dev == st.st_dev && s->ino == st.st_ino)) s = s->next;
  if (s != nullptr) {
    close(fd);
    if (s->kind != kind) return nullptr;
    ++s->users;
    return s;
  }
  void* p = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return nullptr;
  auto* h = static_cast<ObjectHeader*>(p);
  Shared* made = nullptr;
  if (h->magic.load() == kObjectMagic && h->kind.load() == kind && h->version.load() == kLayoutVersion &&
      h->holderSlots.load() == kHolderSlots)
    made = new (std::nothrow) Shared{};
  if (made == nullptr) {
    munmap(p, kHeaderSize);
    return nullptr;
  }
  made->dev = st.st_dev;
  made->ino = st.st_ino;
  made->kind = kind;
  made->hdr = h;
  made->mapped = kHeaderSize;
  memcpy(made->name, name, sizeof name);
  snprintf(made->objName, sizeof made->objName, "%s", objName);
  made->users = 1;
  made->next = g_shared;
  g_shared = made;
  return made;
}

// Drops one use. With `holder`, also removes one holder entry of this process
// and unlinks the name when no live holder remains; when another process
// keeps the object's flock past kTearDownWaitMs, that part is deferred.
void closeShared(Shared* s, bool holder) {
  // s stays mapped while we hold our use of it.
  if (holder && tearDown(s->name, s->dev, s->ino, s->hdr, kTearDownWaitMs) == kTearDownBusy)
    deferTearDown(s->name, s->dev, s->ino);
  {
    std::lock_guard<std::mutex> g(g_setupMu);
    if (--s->users > 0) return;
    Shared** p = &g_shared;
    while (*p != s) p = &(*p)->next;
    *p = s->next;
    munmap(s->hdr, s->mapped);
    delete s;
  }
  retryDeferredTearDowns(false);
}

// Whether this process maps the object with this identity.
bool mappedHere(const struct stat& st) {
  std::lock_guard<std::mutex> g(g_setupMu);
  for (Shared* s = g_shared; s != nullptr; s = s->next)
    if (s->dev == st.st_dev && s->ino == st.st_ino) return true;
  return false;
}

void retryDeferredTearDowns(bool now) {
  if (g_deferredCount.load() == 0) return;
  const int64_t t = monotonicNowNs();
  int64_t last = g_deferredTriedNs.load();
  if (!now && t - last < kDeferredRetryNs) return;
  if (!g_deferredTriedNs.compare_exchange_strong(last, t) && !now) return;  // another thread tries them
  Deferred taken[kMaxDeferred];
  int n = 0;
  {
    std::lock_guard<std::mutex> g(g_deferredMu);
    for (Deferred& d : g_deferred) {
      if (!d.used) continue;
      taken[n++] = d;
      d.used = false;
      g_deferredCount.fetch_sub(1);
    }
  }
  for (int i = 0; i < n; ++i)
    if (tearDown(taken[i].name, taken[i].dev, taken[i].ino, nullptr, 0) == kTearDownBusy)
      deferTearDown(taken[i].name, taken[i].dev, taken[i].ino);
}

bool tearDownDeferred(const struct stat& st) {
  if (g_deferredCount.load() == 0) return false;
  std::lock_guard<std::mutex> g(g_deferredMu);
  for (const Deferred& d : g_deferred)
    if (d.used && d.dev == st.st_dev && d.ino == st.st_ino) return true;
  return false;
}

ObjectHeader* mapObjectFile(const char* objName, uint32_t kind, size_t len, int prot) {
  char name[kMaxPathLen];
  struct stat st;
  if (!shmName(objName, name) || len < kHeaderSize) return nullptr;
  int fd = openObjectFile(name, (prot & PROT_WRITE) != 0 ? O_RDWR : O_RDONLY);
  if (fd < 0) return nullptr;
  bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode) && st.st_nlink > 0 &&
            st.st_size >= static_cast<off_t>(len);
  void* p = ok ? mmap(nullptr, len, prot, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  auto* h = static_cast<ObjectHeader*>(p);
  if (h->magic.load() == kObjectMagic && h->kind.load() == kind && h->version.load() == kLayoutVersion &&
      h->holderSlots.load() == kHolderSlots)
    return h;
  munmap(p, len);
  return nullptr;
}

}  // namespace qiv::port::linux_internal

namespace qiv::port {

using namespace linux_internal;

// ---- Where named objects live. ---------------------------------------------------
const char* objectDirectory() { return place().dir; }

bool checkObjectDirectory(char* why, size_t whyLen) {
  if (why != nullptr && whyLen > 0) why[0] = '\0';
  int fd = openObjectDir(why, whyLen);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---- Test and tool support. ---------------------------------------------------------
void setObjectSetUpHook(ObjectSetUpHook hook) { g_setUpHook.store(hook); }

}  // namespace qiv::port
