#pragma once
// Queries given as packed fingerprints: a numpy array of 64-bit words, bit i of a fingerprint
// being bit i % 64 (least significant first) of word i / 64, one row per query. The array is
// checked once, where it enters the module (dtype, memory layout, dimensions, and its width
// against the database), and packed for the engine from the words themselves: no text per query.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "search/packed_queries.hpp"

namespace bindings {

class QueryWords {
public:
    //! False when o is no numpy array (the caller tries text); otherwise takes it, or raises
    //! TypeError (not uint64) or ValueError (not C-contiguous, or not `dims` dimensions: 1 for
    //! one query, 2 for a batch).
    bool load(pybind11::handle o, int dims) {
        if (!pybind11::detail::npy_api::get().PyArray_Check_(o.ptr())) return false;
        auto a = pybind11::reinterpret_borrow<pybind11::array>(o);
        const char* what = dims == 1 ? "a query of words" : "the queries as words";
        // Unsigned, 8 bytes, in this machine's byte order (numpy writes it '=').
        const pybind11::dtype type = a.dtype();
        if (type.kind() != 'u' || type.itemsize() != 8 || type.byteorder() != '=') {
            throw pybind11::type_error(std::string(what) + " must be a numpy array of uint64, got dtype " +
                                       std::string(pybind11::str(a.dtype())));
        }
        if (a.ndim() != dims) {
            throw pybind11::value_error(std::string(what) + " must have " +
                                        (dims == 1 ? "1 dimension (words,)" : "2 dimensions (queries, words)") +
                                        ", got " + std::to_string(a.ndim()));
        }
        if (!(a.flags() & pybind11::array::c_style)) {
            throw pybind11::value_error(std::string(what) +
                                        " must be C-contiguous (numpy.ascontiguousarray makes a copy that is)");
        }
        array = a;
        data = static_cast<const unsigned char*>(a.data());
        rows = dims == 1 ? 1 : static_cast<size_t>(a.shape(0));
        width = static_cast<size_t>(a.shape(dims - 1));
        return true;
    }

    bool empty() const { return data == nullptr; }

    //! Every row packed for a database of `layout`; ValueError when a row is not the
    //! database's fpBits wide.
    PackedQueries packed(const utils::CFPLayout& layout) const {
        const size_t bits = static_cast<size_t>(layout.fpBits());
        if (width * 64 != bits) {
            throw pybind11::value_error("a query of words has " + std::to_string(width) +
                                        " words; this database's fingerprints have " + std::to_string(bits) +
                                        " bits, " + std::to_string(bits / 64) + " words");
        }
        return PackedQueries::fromWords(data, rows, layout);
    }

private:
    pybind11::array array;  // keeps the words alive for the call
    const unsigned char* data = nullptr;
    size_t rows = 0;
    size_t width = 0;
};

}  // namespace bindings
