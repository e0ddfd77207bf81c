#pragma once
// Search queries in the engine's compact layout, packed and checked once before any search:
// CFPSize words per query (the id area zero, the fingerprint words, the popcount word). They
// come either from "0"/"1" text or from fingerprint words given as such, which then never
// pass through text.
#include <cstddef>
#include <string_view>
#include <vector>

#include "utils/compact_fp.hpp"

class PackedQueries {
public:
    //! Texts of layout.fpBits() characters '0'/'1' each; std::invalid_argument describes the
    //! first query that is not.
    static PackedQueries fromTexts(const std::vector<std::string_view>& texts, const utils::CFPLayout& layout);
    //! `rows` fingerprints of layout.fpSize 64-bit words each, back to back from `words` (bit i
    //! of a fingerprint is bit i % 64 of its word i / 64, as character i of its text). Any
    //! alignment: each word is copied out.
    static PackedQueries fromWords(const unsigned char* words, size_t rows, const utils::CFPLayout& layout);

    size_t size() const { return count; }
    //! Query i: CFPSize words.
    const unsigned long long* operator[](size_t i) const { return words.data() + i * stride; }
    unsigned long long* operator[](size_t i) { return words.data() + i * stride; }

private:
    PackedQueries(size_t count, size_t stride) : words(count * stride), stride(stride), count(count) {}

    std::vector<unsigned long long> words;
    size_t stride = 0;
    size_t count = 0;
};
