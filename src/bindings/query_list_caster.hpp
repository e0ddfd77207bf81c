#pragma once
// A Python sequence of str (or bytes) as views of the Python strings, kept alive for the call,
// so that a batch of many queries is not copied.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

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
        if (!src || !PySequence_Check(src.ptr()) || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) {
            return false;
        }
        sequence seq = reinterpret_borrow<sequence>(src);
        const size_t n = seq.size();
        value.items.clear();
        value.items.reserve(n);
        keepAlive.clear();
        keepAlive.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            object item = seq[i];
            Py_ssize_t len = 0;
            const char* s = nullptr;
            if (PyUnicode_Check(item.ptr())) {
                s = PyUnicode_AsUTF8AndSize(item.ptr(), &len);
                if (!s) throw error_already_set();
            } else if (PyBytes_Check(item.ptr())) {
                char* b = nullptr;
                if (PyBytes_AsStringAndSize(item.ptr(), &b, &len) != 0) throw error_already_set();
                s = b;
            } else {
                return false;
            }
            value.items.emplace_back(s, static_cast<size_t>(len));
            keepAlive.push_back(std::move(item));
        }
        return true;
    }

private:
    std::vector<object> keepAlive;
};

}  // namespace detail
}  // namespace pybind11
