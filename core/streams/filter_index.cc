// The filters of one stream's subscriptions, indexed for the fan-out: every
// record is looked at once per distinct field (offset, width, mask) that
// some subscription's equal entries name, by a hash of the field's value to
// the set of subscriptions with an entry for that value; the not-equal
// entries are checked one by one. The answer is one bit per subscription
// slot: the record matches at least one of that subscription's entries.
// Whether that passes the record (accept list) or keeps it out (reject
// list) is the subscription's own mode.
//
// Invariants: an index is built from, and answers for, the filter sets that
// the stream's subscriptions hold at the time (under the stream's ring lock,
// where they change); it reads only fields that every entry's check put
// inside the stream's records; it is one block, freed whole.

#include <cstdlib>
#include <new>

#include "core/streams/stream_internal.h"

namespace qiv::streams_internal {

namespace {

struct Key {
  uint16_t offset;
  uint8_t width;
  uint32_t mask;
  uint32_t equalCount;  // equal entries with this key (sizes the table)
  uint32_t tableMask;   // table size - 1 (a power of two)
  uint32_t tableAt;     // first bucket of its table in `buckets`
};

struct Bucket {
  uint32_t value;
  uint32_t used;
  uint64_t bits[kFilterWords];
};

struct NotEqual {
  uint32_t key;
  uint32_t value;
  uint32_t slot;
};

uint32_t hashOf(uint32_t v) { return (v * 0x9E3779B1u) ^ (v >> 15); }

}  // namespace

struct FilterIndex {
  uint32_t generation;
  uint32_t keyCount;
  uint32_t notEqualCount;
  Key* keys;
  Bucket* buckets;
  NotEqual* notEqual;
};

namespace {

// The subscriptions of (stream, generation) that have filters, walked in
// slot order. Needs the ring lock.
template <typename F>
void forEachFiltered(int stream, uint32_t generation, F f) {
  for (int k = 0; k < kSubscriberSlots; k++) {
    const Subscription& u = subscriberTable[k];
    uint32_t m = ld(u.magic);
    if (m == SLOT_FREE) break;
    if (m != SLOT_USED || ld(u.stream) != static_cast<uint32_t>(stream) || ld(u.streamGeneration) != generation ||
        u.filter == nullptr)
      continue;
    f(k, *u.filter);
  }
}

int findKey(const Key* keys, uint32_t count, const filter::Entry& e) {
  for (uint32_t i = 0; i < count; ++i)
    if (keys[i].offset == e.offset && keys[i].width == e.width && keys[i].mask == e.mask) return static_cast<int>(i);
  return -1;
}

}  // namespace

FilterIndex* buildFilterIndex(int stream, uint32_t generation, bool* noMemory) {
  *noMemory = false;
  // Counts first: entries, so every array is sized once.
  uint32_t entries = 0;
  forEachFiltered(stream, generation, [&](int, const FilterSet& f) { entries += f.count; });
  if (entries == 0) {
    bool any = false;
    forEachFiltered(stream, generation, [&](int, const FilterSet&) { any = true; });
    if (!any) return nullptr;
  }
  const size_t most = entries == 0 ? 1 : entries;
  Key* keys = static_cast<Key*>(std::calloc(most, sizeof(Key)));
  NotEqual* notEqual = static_cast<NotEqual*>(std::calloc(most, sizeof(NotEqual)));
  auto* index = static_cast<FilterIndex*>(std::calloc(1, sizeof(FilterIndex)));
  if (keys == nullptr || notEqual == nullptr || index == nullptr) {
    std::free(keys);
    std::free(notEqual);
    std::free(index);
    *noMemory = true;
    return nullptr;
  }
  uint32_t keyCount = 0, notEqualCount = 0;
  forEachFiltered(stream, generation, [&](int, const FilterSet& f) {
    for (uint32_t i = 0; i < f.count; ++i) {
      const filter::Entry& e = f.entries[i];
      if (e.op != filter::kEqual) continue;
      int key = findKey(keys, keyCount, e);
      if (key < 0) {
        key = static_cast<int>(keyCount++);
        keys[key] = Key{e.offset, e.width, e.mask, 0, 0, 0};
      }
      keys[key].equalCount++;
    }
  });
  // Each table at least twice its entries, a power of two: short probes.
  uint32_t buckets = 0;
  for (uint32_t i = 0; i < keyCount; ++i) {
    uint32_t size = 4;
    while (size < 2 * keys[i].equalCount) size <<= 1;
    keys[i].tableMask = size - 1;
    keys[i].tableAt = buckets;
    buckets += size;
  }
  Bucket* table = static_cast<Bucket*>(std::calloc(buckets == 0 ? 1 : buckets, sizeof(Bucket)));
  if (table == nullptr) {
    std::free(keys);
    std::free(notEqual);
    std::free(index);
    *noMemory = true;
    return nullptr;
  }
  forEachFiltered(stream, generation, [&](int slot, const FilterSet& f) {
    for (uint32_t i = 0; i < f.count; ++i) {
      const filter::Entry& e = f.entries[i];
      if (e.op != filter::kEqual) {
        // A not-equal entry's own key (its field is read for it alone).
        int key = findKey(keys, keyCount, e);
        if (key < 0) {
          key = static_cast<int>(keyCount++);
          keys[key] = Key{e.offset, e.width, e.mask, 0, 0, 0};
        }
        notEqual[notEqualCount++] = NotEqual{static_cast<uint32_t>(key), e.value, static_cast<uint32_t>(slot)};
        continue;
      }
      const Key& key = keys[findKey(keys, keyCount, e)];
      Bucket* t = table + key.tableAt;
      uint32_t at = hashOf(e.value) & key.tableMask;
      while (t[at].used && t[at].value != e.value) at = (at + 1) & key.tableMask;
      t[at].used = 1;
      t[at].value = e.value;
      t[at].bits[slot / 64] |= uint64_t{1} << (slot % 64);
    }
  });
  index->generation = generation;
  index->keyCount = keyCount;
  index->notEqualCount = notEqualCount;
  index->keys = keys;
  index->buckets = table;
  index->notEqual = notEqual;
  return index;
}

void freeFilterIndex(FilterIndex* index) {
  if (index == nullptr) return;
  std::free(index->keys);
  std::free(index->buckets);
  std::free(index->notEqual);
  std::free(index);
}

uint32_t filterIndexGeneration(const FilterIndex* index) { return index->generation; }

void filterMatches(const FilterIndex* index, const uint8_t* record, uint64_t bits[kFilterWords]) {
  for (int w = 0; w < kFilterWords; ++w) bits[w] = 0;
  uint32_t fields[64];  // the fields of the first 64 keys, read once
  const uint32_t cached = index->keyCount < 64 ? index->keyCount : 64;
  for (uint32_t i = 0; i < index->keyCount; ++i) {
    const Key& key = index->keys[i];
    const uint32_t v = filter::fieldOf(record, key.offset, key.width, key.mask);
    if (i < cached) fields[i] = v;
    if (key.equalCount == 0) continue;
    const Bucket* t = index->buckets + key.tableAt;
    uint32_t at = hashOf(v) & key.tableMask;
    while (t[at].used) {
      if (t[at].value == v) {
        for (int w = 0; w < kFilterWords; ++w) bits[w] |= t[at].bits[w];
        break;
      }
      at = (at + 1) & key.tableMask;
    }
  }
  for (uint32_t i = 0; i < index->notEqualCount; ++i) {
    const NotEqual& ne = index->notEqual[i];
    const Key& key = index->keys[ne.key];
    const uint32_t v = ne.key < cached ? fields[ne.key] : filter::fieldOf(record, key.offset, key.width, key.mask);
    if (v != ne.value) bits[ne.slot / 64] |= uint64_t{1} << (ne.slot % 64);
  }
}

}  // namespace qiv::streams_internal
