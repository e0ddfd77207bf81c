// Module entry: interpreter version check, the FileNotFoundError type, the translation of C++
// errors, the free functions and the classes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <H5Cpp.h>

#include <cctype>
#include <cstring>
#include <string>

#include "utils/compact_fp.hpp"
#include "utils/errors.hpp"
#include "utils/h5_silence.hpp"
#include "utils/log.hpp"

#ifndef KELBRAC_PYTHON_VERSION
#error "KELBRAC_PYTHON_VERSION must name the Python version the module is built for"
#endif

namespace py = pybind11;

namespace bindings {
void bindFingerprintStore(py::module_& m);
void bindSearchEngine(py::module_& m);
void bindAllPairs(py::module_& m);
void bindSubstructure(py::module_& m);
void bindEngineQueries(py::module_& m);
void installInterruptCheck();
}  // namespace bindings

namespace {

const char kModuleDoc[] =
    "\n        kelbracLib\n        ---------\n        .. currentmodule:: kelbracLib\n        .. autosummary::\n"
    "           :toctree: _generate\n    ";

// The text pybind11 itself uses for a C++ exception that no translator handles; callers match on
// it, so it must not change.
const char kUnknownException[] = "Caught an unknown exception!";

struct NamedProgressTarget {
    const char* name;
    utils::ProgressTarget target;
};
// Read in both directions, name to target and target to name. The error text in setProgressOutput
// repeats the names and has to follow changes here.
const NamedProgressTarget kProgressTargets[] = {{"stdout", utils::ProgressTarget::Stdout},
                                                {"stderr", utils::ProgressTarget::Stderr},
                                                {"silent", utils::ProgressTarget::Silent}};

// Private hook of kelbrac.native_output: routes the calling thread's progress lines.
std::string setProgressOutput(const std::string& name) {
    for (const NamedProgressTarget& t : kProgressTargets) {
        if (name != t.name) continue;
        // The old target is turned back into its name so that the caller can restore it by passing
        // the result in again: "silent" on a thread set to "stderr" returns "stderr".
        const utils::ProgressTarget previous = utils::exchangeProgressTarget(t.target);
        for (const NamedProgressTarget& p : kProgressTargets) {
            if (p.target == previous) return p.name;
        }
    }
    // Names are compared exactly, so "Silent" ends here, with the thread's setting unchanged.
    throw py::value_error("progress output must be one of stdout, stderr, silent, got '" + name + "'");
}

std::string hdf5Message(const H5::Exception& e) {
    const std::string func = e.getFuncName();
    return func.empty() ? e.getDetailMsg() : func + ": " + e.getDetailMsg();
}

// Prefix match that must not stop inside a number: built "3.1" accepts "3.1.4" but refuses
// "3.11.4", where the next character is a digit. `running[n]` is read only after n characters
// matched, so it is at worst the terminating null.
bool interpreterMatches(const char* built, const char* running) {
    const size_t n = std::strlen(built);
    return std::strncmp(running, built, n) == 0 && !std::isdigit(static_cast<unsigned char>(running[n]));
}

void initModule(py::module_& m) {
    utils::silenceHdf5ErrorsOnThisThread();
    // Static because the translator below is passed as a plain function pointer and cannot
    // capture. Its base is the builtin, so `except FileNotFoundError` in Python catches it too.
    static py::exception<FileNotFoundException> fileNotFound(m, "FileNotFoundError", PyExc_FileNotFoundError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const FileNotFoundException& e) {
            PyErr_SetString(fileNotFound.ptr(), e.what());
        } catch (const FileLockedException& e) {
            // The lock is taken without waiting: its refusal is Python's "would block" error.
            PyErr_SetString(PyExc_BlockingIOError, e.what());
        } catch (const H5::Exception& e) {
            // Not a std::exception: callers know it by the generic message, and the HDF5 text
            // rides along as its cause.
            PyErr_SetString(PyExc_RuntimeError, hdf5Message(e).c_str());
            // Needs the error set just above: raise_from takes the pending error and attaches it
            // as the cause of the new one.
            py::raise_from(PyExc_RuntimeError, kUnknownException);
        }
    });
    m.attr("__doc__") = kModuleDoc;
    m.def("getCompactFingerPrintArray",
          [](const std::string& bits) { return utils::getCompactFingerPrintArray(bits); });
    m.def("doBitwiseAndGetOnesCount",
          [](const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b) {
              return utils::bitwiseAndPopcount(a, b);
          });
    m.def("_set_progress_output", &setProgressOutput, py::arg("target"),
          "Send the calling thread's native progress lines to \"stdout\", \"stderr\" or \"silent\"; returns the "
          "previous setting.");
    bindings::bindFingerprintStore(m);
    bindings::bindSearchEngine(m);
    bindings::bindAllPairs(m);
    bindings::bindSubstructure(m);
    bindings::bindEngineQueries(m);
    // The installed check takes the interpreter lock itself, so native code can poll it from calls
    // that have released the lock.
    bindings::installInterruptCheck();
}

// Static storage, because Python keeps pointing to the definition for as long as the module lives.
PyModuleDef moduleDef;

}  // namespace

// The name after `PyInit_` has to equal the module name, or the import finds no entry point.
// Failures leave as a null pointer with a Python error set, since no C++ exception may cross into
// the interpreter.
extern "C" PYBIND11_EXPORT PyObject* PyInit_kelbracLib() {
    const char* running = Py_GetVersion();
    // Comes before any pybind11 call, as the compiled code relies on the object layouts of the
    // Python version it was built for.
    if (!interpreterMatches(KELBRAC_PYTHON_VERSION, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     "incompatible: %s.",
                     KELBRAC_PYTHON_VERSION, running);
        return nullptr;
    }
    // Sets up or fetches the state pybind11 shares between modules, which the registrations in
    // initModule use.
    pybind11::detail::get_internals();
    auto m = py::module_::create_extension_module("kelbracLib", nullptr, &moduleDef);
    try {
        initModule(m);
        return m.ptr();
    } catch (py::error_already_set& e) {
        // Keeps the Python error that stopped the setup as the cause of the ImportError, so the
        // traceback shows both.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
