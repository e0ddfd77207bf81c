// Ctrl-C during a long native call: the core polls this check, which runs Python's signal
// handlers and stops the call with the exception they raise (KeyboardInterrupt).
#include <pybind11/pybind11.h>

#include "utils/interruption.hpp"

namespace bindings {

namespace {

void checkPythonSignals() {
    // Brief: the interpreter lock is taken only for the check (and may already be held).
    pybind11::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace

void installInterruptCheck() { utils::setInterruptCheck(&checkPythonSignals); }

}  // namespace bindings
