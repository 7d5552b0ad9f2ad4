// Named shared mappings: the object's content after its header, and the
// views of it mapped in this process.
//
// Invariants:
//   - A view starts after the object's header, so nothing written through a
//     view can reach the header (its event word, its holder table).
//   - unmapView unmaps only what mapView mapped and has not been unmapped:
//     every view is booked in g_views under g_viewMu.
#include "port/port_linux_internal.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <mutex>
#include <new>

namespace qiv::port {

using namespace linux_internal;

namespace {

// ---- Mapping views. ---------------------------------------------------------------
constexpr int kMaxViews = 1024;
struct View {
  void* addr;
  size_t len;
};
View g_views[kMaxViews];
std::mutex g_viewMu;

}  // namespace

// ---- Mappings. ---------------------------------------------------------------------
Handle createMapping(const char* name, size_t size) {
  if (!validName(name) || size == 0) return kNullHandle;
  Object* o = new (std::nothrow) Object(kMappingObj);
  if (o == nullptr) return kNullHandle;
  o->shared = openShared(name, kKindMapping, size, true, true, &o->fd);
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

bool mappingHeldBy(Handle mapping, uint32_t pid) {
  Ref r(mapping, kMappingObj);
  if (!r || pid == 0) return false;
  for (const Holder& e : r->shared->hdr->holders)
    if (e.pid.load() == pid && holderAlive(pid, e.start.load())) return true;
  return false;
}

bool namedMappingHeldBy(const char* name, uint32_t pid) {
  if (!validName(name) || pid == 0) return false;
  // Read only, without the object's flock: a holder entry is written before
  // the holder tells anyone it holds the object.
  ObjectHeader* h = mapObjectFile(name, kKindMapping, kHeaderSize, PROT_READ);
  if (h == nullptr) return false;
  bool held = false;
  for (const Holder& e : h->holders)
    if (e.pid.load() == pid && holderAlive(pid, e.start.load())) held = true;
  munmap(h, kHeaderSize);
  return held;
}

}  // namespace qiv::port
