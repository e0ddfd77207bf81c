#pragma once
// The UTF-8 text of a Python str (or the bytes of a bytes object) without a copy; valid while
// the object lives.
#include <pybind11/pybind11.h>

#include <string_view>

namespace bindings {

//! A sequence that is not itself text (str and bytes are sequences of characters).
inline bool isNonStringSequence(pybind11::handle o) {
    return o && PySequence_Check(o.ptr()) && !PyUnicode_Check(o.ptr()) && !PyBytes_Check(o.ptr());
}

//! False when o is neither str nor bytes; a str that cannot be encoded raises its Python error.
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

}  // namespace bindings
