#pragma once
// A Python sequence of str (or bytes) as views of the Python strings, kept alive for the call,
// so that a batch of many queries is not copied.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "bindings/text_view.hpp"

namespace bindings {

struct QueryList {
    std::vector<std::string_view> items;
};

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<bindings::QueryList> {
    PYBIND11_TYPE_CASTER(bindings::QueryList, const_name("List[str]"));

    bool load(handle src, bool) {
        if (!bindings::isNonStringSequence(src)) return false;
        sequence seq = reinterpret_borrow<sequence>(src);
        const size_t n = seq.size();
        value.items.clear();
        value.items.reserve(n);
        keepAlive.clear();
        keepAlive.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            object item = seq[i];
            std::string_view text;
            if (!bindings::textView(item, text)) return false;
            value.items.push_back(text);
            keepAlive.push_back(std::move(item));
        }
        return true;
    }

private:
    std::vector<object> keepAlive;
};

}  // namespace detail
}  // namespace pybind11
