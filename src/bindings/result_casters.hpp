#pragma once
// Search results to Python: lists of (id, score) tuples, and lists of ids. Ids are decoded as UTF-8 with
// replacement characters, so one damaged id in a file cannot fail a whole search.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "search/search_records.hpp"

namespace bindings {

struct HitList {
    SearchResult hits;
};

struct BatchHitList {
    std::vector<SearchResult> lists;
};

inline pybind11::object idToPython(const std::string& id) {
    PyObject* s = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace");
    if (!s) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(s);
}

inline pybind11::list toPython(const SearchResult& hits) {
    pybind11::list out(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        out[i] = pybind11::make_tuple(idToPython(std::get<0>(hits[i])),
                                      pybind11::float_(static_cast<double>(std::get<1>(hits[i]))));
    }
    return out;
}

//! Molecule ids as a list of str.
inline pybind11::list toPython(const std::vector<std::string>& ids) {
    pybind11::list out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = idToPython(ids[i]);
    return out;
}

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<bindings::HitList> {
    PYBIND11_TYPE_CASTER(bindings::HitList, const_name("List[Tuple[str, float]]"));
    bool load(handle, bool) { return false; }
    static handle cast(const bindings::HitList& src, return_value_policy, handle) {
        return bindings::toPython(src.hits).release();
    }
};

template <>
struct type_caster<bindings::BatchHitList> {
    PYBIND11_TYPE_CASTER(bindings::BatchHitList, const_name("List[List[Tuple[str, float]]]"));
    bool load(handle, bool) { return false; }
    static handle cast(const bindings::BatchHitList& src, return_value_policy, handle) {
        list out(src.lists.size());
        for (size_t i = 0; i < src.lists.size(); ++i) out[i] = bindings::toPython(src.lists[i]);
        return out.release();
    }
};

}  // namespace detail
}  // namespace pybind11
