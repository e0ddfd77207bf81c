/*
 * Checks a fingerprint argument element by element as pybind11 converts it, so that a bad molecule
 * is reported with its index before the bound function runs. `load` fills two parallel stores:
 * `value.items` gets the views handed to the function, and `keepAlive` gets the Python objects
 * those views point into. The views are therefore usable only while the caster exists, which is
 * the length of the call.
 */
#pragma once
// Converts a Python sequence of (id, bits, SMILES) sequences into views of the Python strings
// without copying them; the caster keeps the string objects alive for the duration of the call.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "bindings/text_view.hpp"
#include "store/mol_fp_data.hpp"

namespace bindings {

struct FingerprintList {
    std::vector<utils::FingerprintView> items;
};

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<bindings::FingerprintList> {
    PYBIND11_TYPE_CASTER(bindings::FingerprintList, const_name("List[Tuple[str, str, str]]"));

    // Returning false lets pybind11 try another overload or raise its general TypeError; a
    // malformed element throws instead, which ends the call with the precise message.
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
            if (!bindings::isNonStringSequence(item) || PySequence_Size(item.ptr()) != 3) {
                // A failing `__len__` gives -1 and leaves a Python error pending, which must be
                // gone before more Python calls build the message.
                if (PyErr_Occurred()) PyErr_Clear();
                throw type_error("fingerprints[" + std::to_string(i) +
                                 "] must be a sequence of three strings (id, bits, SMILES), got " +
                                 std::string(str(item.get_type().attr("__name__"))) +
                                 (bindings::isNonStringSequence(item)
                                      ? " of length " + std::to_string(PySequence_Size(item.ptr()))
                                      : std::string()));
            }
            object parts[3] = {item[int_(0)], item[int_(1)], item[int_(2)]};
            std::string_view views[3];
            for (int k = 0; k < 3; ++k) views[k] = text(parts[k], i, k);
            value.items.push_back({views[0], views[1], views[2]});
            keepAlive.push_back(std::move(item));
            // A custom sequence may create its strings on each access, so holding `item` alone
            // would not keep them. Moving an object hands over only its pointer, so the views stay
            // valid.
            for (auto& p : parts) keepAlive.push_back(std::move(p));
        }
        return true;
    }

private:
    static std::string_view text(const object& o, size_t i, int k) {
        static const char* const names[3] = {"id", "bits", "SMILES"};
        std::string_view out;
        if (bindings::textView(o, out)) return out;
        throw type_error("fingerprints[" + std::to_string(i) + "]: the " + names[k] + " must be a str, got " +
                         std::string(str(o.get_type().attr("__name__"))));
    }

    std::vector<object> keepAlive;
};

}  // namespace detail
}  // namespace pybind11
