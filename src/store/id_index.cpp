/*
 * Maps ids to rows by linear probing over a power-of-two slot table. A lookup walks from the
 * hash's low bits and compares text only where the tag agrees; insertion grows the table first,
 * then fills the empty slot the walk ended on. Entries keep their hashes, so growing rebuilds the
 * slots without reading the text.
 */
#include "store/id_index.hpp"

#include <algorithm>
#include <stdexcept>

#include "store/id_hashes.hpp"

namespace {

uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

}  // namespace

void IdIndex::clear() {
    slots.clear();
    entries.clear();
    text.clear();
}

void IdIndex::reserve(size_t count) {
    size_t wanted = 16;
    while (wanted < 2 * count) wanted *= 2;
    if (wanted > slots.size()) _grow(wanted);
    // Geometric growth: a map reserved batch after batch is not copied each time.
    if (count > entries.capacity()) entries.reserve(std::max(count, 2 * entries.capacity()));
}

size_t IdIndex::_slotOf(std::string_view id, uint64_t hash) const {
    const size_t mask = slots.size() - 1;
    const uint32_t tag = tagOf(hash);
    // Ends because at least half the slots are empty; the mask wraps the walk to slot 0.
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& s = slots[at];
        if (s.entry == 0 || (s.tag == tag && _idOf(entries[s.entry - 1]) == id)) return at;
    }
}

void IdIndex::_grow(size_t slotCount) {
    if (slotCount / 2 > UINT32_MAX) throw std::length_error("too many molecule ids for the id map");
    slots.assign(slotCount, Slot{0, 0});
    const size_t mask = slotCount - 1;
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = entries[i].hash & mask;
        while (slots[at].entry != 0) at = (at + 1) & mask;
        slots[at] = {tagOf(entries[i].hash), static_cast<uint32_t>(i + 1)};
    }
}

bool IdIndex::find(std::string_view id, uint64_t& row) const {
    // A cleared map has no slots to probe.
    if (entries.empty()) return false;
    const Slot& s = slots[_slotOf(id, idHash(id))];
    if (s.entry == 0) return false;
    row = entries[s.entry - 1].row;
    return true;
}

bool IdIndex::insert(std::string_view id, uint64_t& row) {
    // Must precede the lookup, since growing moves slots: 16 slots take 8 ids, and the ninth (18 >
    // 16) makes 32.
    if (2 * (entries.size() + 1) > slots.size()) _grow(slots.empty() ? 16 : 2 * slots.size());
    const uint64_t hash = idHash(id);
    Slot& s = slots[_slotOf(id, hash)];
    if (s.entry != 0) {
        row = entries[s.entry - 1].row;
        return false;
    }
    entries.push_back({hash, text.size(), row, id.size()});
    text.append(id);
    s = {tagOf(hash), static_cast<uint32_t>(entries.size())};
    return true;
}

void IdIndex::assign(std::string_view id, uint64_t row) {
    // A copy, because insert overwrites its argument with the old row when the id is known.
    uint64_t entered = row;
    if (!insert(id, entered)) entries[slots[_slotOf(id, idHash(id))].entry - 1].row = row;
}
