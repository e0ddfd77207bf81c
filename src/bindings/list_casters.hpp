#pragma once
// Python lists of strings as views of the Python strings, without copying them: the queries of
// a batch search (QueryList) and the (id, bits, SMILES) molecules of an append or update
// (FingerprintList). The caster keeps the string objects alive for the duration of the call.
// A search's queries may also come as packed words (QueryWords): one query (Query) or a batch.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/query_words.hpp"
#include "store/fingerprint_store.hpp"
#include "store/mol_fp_data.hpp"

namespace bindings {

//! A sequence that is not itself text (str and bytes are sequences of characters).
inline bool isNonStringSequence(pybind11::handle o) {
    return o && PySequence_Check(o.ptr()) && !PyUnicode_Check(o.ptr()) && !PyBytes_Check(o.ptr());
}

//! The UTF-8 text of a str (or the bytes of a bytes object), valid while the object lives.
//! False when o is neither; a str that cannot be encoded raises its Python error.
inline bool textView(pybind11::handle o, std::string_view& out) {
    Py_ssize_t len = 0;
    if (PyUnicode_Check(o.ptr())) {
        const char* s = PyUnicode_AsUTF8AndSize(o.ptr(), &len);
        if (!s) throw pybind11::error_already_set();
        out = std::string_view(s, static_cast<size_t>(len));
        return true;
    }
    if (PyBytes_Check(o.ptr())) {
        char* s = nullptr;
        if (PyBytes_AsStringAndSize(o.ptr(), &s, &len) != 0) throw pybind11::error_already_set();
        out = std::string_view(s, static_cast<size_t>(len));
        return true;
    }
    return false;
}

//! The query of a single search: a "0"/"1" str (or bytes), or a 1-dimensional array of words.
struct Query {
    std::string_view text;  // of a Python object the caster keeps alive
    QueryWords words;

    //! The query packed for the database of `store` (no Python call: the engine's lock may be
    //! held without the interpreter's).
    PackedQueries forStore(const FingerprintStore& store) const {
        return words.empty() ? PackedQueries::fromTexts({text}, store.getLayout()) : words.packed(store.getLayout());
    }
};

//! The queries of a batch search: a sequence of str (or bytes), or a 2-dimensional array of
//! words, one row per query.
struct QueryList {
    static constexpr auto pythonName = pybind11::detail::const_name("List[str]");
    std::vector<std::string_view> items;
    QueryWords words;

    //! The queries packed for the database of `store`.
    PackedQueries forStore(const FingerprintStore& store) const {
        return words.empty() ? PackedQueries::fromTexts(items, store.getLayout()) : words.packed(store.getLayout());
    }

    //! Adds one element; false rejects the sequence.
    bool add(const pybind11::object& item, size_t, std::vector<pybind11::object>&) {
        std::string_view text;
        if (!textView(item, text)) return false;
        items.push_back(text);
        return true;
    }
};

//! The molecules of an append or update: a sequence of (id, bits, SMILES) sequences.
struct FingerprintList {
    static constexpr auto pythonName = pybind11::detail::const_name("List[Tuple[str, str, str]]");
    std::vector<utils::FingerprintView> items;

    //! Adds one molecule, keeping its three strings alive in `keep` (any sequence will do, so
    //! the element need not hold them); a malformed element raises TypeError naming it.
    bool add(const pybind11::object& item, size_t i, std::vector<pybind11::object>& keep) {
        using pybind11::str;
        if (!isNonStringSequence(item) || PySequence_Size(item.ptr()) != 3) {
            if (PyErr_Occurred()) PyErr_Clear();
            throw pybind11::type_error("fingerprints[" + std::to_string(i) +
                                       "] must be a sequence of three strings (id, bits, SMILES), got " +
                                       std::string(str(item.get_type().attr("__name__"))) +
                                       (isNonStringSequence(item)
                                            ? " of length " + std::to_string(PySequence_Size(item.ptr()))
                                            : std::string()));
        }
        static const char* const names[3] = {"id", "bits", "SMILES"};
        // A tuple holds its strings for as long as it lives (the caster keeps it), and cannot
        // change: its elements are read in place. Other sequences may change while the call
        // runs without the interpreter lock: their strings are kept.
        const bool tuple = PyTuple_CheckExact(item.ptr());
        pybind11::handle elements[3];
        for (int k = 0; k < 3; ++k) {
            if (tuple) {
                elements[k] = PyTuple_GET_ITEM(item.ptr(), k);
            } else {
                keep.push_back(item[pybind11::int_(k)]);
                elements[k] = keep.back();
            }
        }
        std::string_view views[3];
        for (int k = 0; k < 3; ++k) {
            if (!textView(elements[k], views[k])) {
                throw pybind11::type_error("fingerprints[" + std::to_string(i) + "]: the " + names[k] +
                                           " must be a str, got " +
                                           std::string(str(elements[k].get_type().attr("__name__"))));
            }
        }
        items.push_back({views[0], views[1], views[2]});
        return true;
    }
};

}  // namespace bindings

namespace pybind11 {
namespace detail {

//! Loads a list type of the bindings (QueryList, FingerprintList) element by element.
template <typename List>
struct ViewListCaster {
    PYBIND11_TYPE_CASTER(List, List::pythonName);

    bool load(handle src, bool) {
        value.items.clear();
        keepAlive.clear();
        if (!bindings::isNonStringSequence(src)) return false;
        const auto seq = reinterpret_borrow<sequence>(src);
        const size_t n = seq.size();
        value.items.reserve(n);
        keepAlive.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            object item = seq[i];
            if (!value.add(item, i, keepAlive)) return false;
            keepAlive.push_back(std::move(item));
        }
        return true;
    }

private:
    std::vector<object> keepAlive;
};

template <>
struct type_caster<bindings::QueryList> : ViewListCaster<bindings::QueryList> {
    bool load(handle src, bool convert) {
        return value.words.load(src, 2) || ViewListCaster<bindings::QueryList>::load(src, convert);
    }
};

template <>
struct type_caster<bindings::Query> {
    PYBIND11_TYPE_CASTER(bindings::Query, const_name("str"));

    bool load(handle src, bool) {
        if (value.words.load(src, 1)) return true;
        try {
            if (!bindings::textView(src, value.text)) return false;
        } catch (error_already_set&) {
            return false;  // a str that is no UTF-8: not a query, as for any other argument
        }
        keepAlive = reinterpret_borrow<object>(src);
        return true;
    }

private:
    object keepAlive;
};
template <>
struct type_caster<bindings::FingerprintList> : ViewListCaster<bindings::FingerprintList> {};

}  // namespace detail
}  // namespace pybind11
