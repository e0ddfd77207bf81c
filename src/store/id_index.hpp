#pragma once
// The molecule-id -> row map of "MoleculeDataTable", in memory. The ids lie one after the other
// in one text and are found through an open-addressing table of (hash, entry) slots: a million
// ids cost a few large allocations instead of a million small ones, and entering a new id
// touches one slot and the ends of two arrays, so appends cost in proportion to their ids.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class IdIndex {
public:
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    void clear();
    //! Room for `count` ids without growing.
    void reserve(size_t count);

    //! The row of `id`; false when it is not entered.
    bool find(std::string_view id, uint64_t& row) const;
    //! Enters `id` with `row`; when it is entered already, leaves it and returns false with its
    //! row in `row`.
    bool insert(std::string_view id, uint64_t& row);
    //! Enters `id` with `row`, or gives an entered id that row.
    void assign(std::string_view id, uint64_t row);

    //! f(id, row) for every entry, in no particular order.
    template <typename F>
    void forEach(F&& f) const {
        for (const Entry& e : entries) f(std::string_view(text.data() + e.textAt, e.length), e.row);
    }

private:
    struct Entry {
        uint64_t hash;
        uint64_t textAt;
        uint64_t row;
        uint64_t length;
    };
    //! entry 0: empty; else entries[entry - 1], whose hash has `tag` as its upper half.
    struct Slot {
        uint32_t tag;
        uint32_t entry;
    };

    //! The slot holding `id`, or the empty slot where it would go.
    size_t _slotOf(std::string_view id, uint64_t hash) const;
    void _grow(size_t slotCount);
    std::string_view _idOf(const Entry& e) const { return std::string_view(text.data() + e.textAt, e.length); }

    std::vector<Slot> slots;  // a power of two in size, at most half full
    std::vector<Entry> entries;
    std::string text;
};
