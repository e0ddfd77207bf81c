/*
 * Compares an HDF5 file's links and its two tables with the layout this library writes, using the
 * C API. checkLinksStayInFile gathers the links through a callback and judges them once the visit
 * is over. checkTables and idIndexTableUsable share tableProblem, which describes a mismatch as
 * text: the first passes that text to refuse, which throws, and the second only asks whether it is
 * empty. No state is kept between calls.
 */
#include "store/layout_checks.hpp"

#include <cstddef>
#include <set>
#include <stdexcept>
#include <vector>

#include "store/mol_data_table.hpp"
#include "utils/h5_extent.hpp"
#include "utils/h5_handle.hpp"

namespace layout {

namespace {

using Id = utils::H5Id;

[[noreturn]] void refuse(const std::string& fileName, const std::string& what) {
    throw std::runtime_error("Refusing '" + fileName + "': " + what +
                             ". The file is damaged or was not written by this library.");
}

struct LinkEntry {
    std::string path;
    H5L_type_t type;
    // Set for hard links only. The union in H5L_info_t holds an address just for those, so other
    // kinds get HADDR_UNDEF.
    haddr_t address;
};

herr_t collectLink(hid_t, const char* path, const H5L_info_t* info, void* data) {
    try {
        static_cast<std::vector<LinkEntry>*>(data)->push_back(
            {path, info->type, info->type == H5L_TYPE_HARD ? info->u.address : HADDR_UNDEF});
        return 0;
    } catch (...) {
        // A negative result stops the visit and makes H5Lvisit fail, so running out of memory here
        // reaches the caller as an ordinary refusal.
        return -1;
    }
}

// One expected field of a table row.
struct Field {
    const char* name;
    H5T_class_t typeClass;
    size_t size;
    size_t offset;
};

// Order matters: tableProblem compares entry i with member i of the stored type. The padding that
// writeRow zeroes has no entry because it is not a stored field.
const Field kMoleculeRow[] = {
    {"ID", H5T_STRING, sizeof(TMolData::ID), offsetof(TMolData, ID)},
    {"popcount", H5T_INTEGER, sizeof(TMolData::popcount), offsetof(TMolData, popcount)},
    {"fpIndex", H5T_INTEGER, sizeof(TMolData::fpIndex), offsetof(TMolData, fpIndex)},
    {"SMILES", H5T_STRING, sizeof(TMolData::SMILES), offsetof(TMolData, SMILES)},
};
// Rows of "MolIdIndexTable": a 64-byte id and its 8-byte row index.
const Field kIdIndexRow[] = {
    {"ID", H5T_STRING, 64, 0},
    {"index", H5T_INTEGER, 8, 64},
};

// What is wrong with table `name` (which exists), or "" when it has the expected layout and
// the file stores the rows it declares.
template <size_t N>
std::string tableProblem(hid_t root, const char* name, const Field (&fields)[N], size_t rowSize) {
    const std::string what = std::string("\"") + name + "\"";
    // H5Oopen accepts any kind of object, so a group under this name is reported as "not a
    // dataset" instead of failing to open.
    Id object(H5Oopen(root, name, H5P_DEFAULT), H5Oclose);
    if (object.get() < 0 || H5Iget_type(object.get()) != H5I_DATASET) return what + " is not a dataset";
    const hid_t ds = object.get();
    Id space(H5Dget_space(ds), H5Sclose);
    if (space.get() < 0 || H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE ||
        H5Sget_simple_extent_ndims(space.get()) != 1) {
        return what + " is not a one-dimensional table";
    }
    Id type(H5Dget_type(ds), H5Tclose);
    if (type.get() < 0 || H5Tget_class(type.get()) != H5T_COMPOUND) return what + " does not hold table rows";
    // An equal count makes each index in the loop below valid. An extra field lying in the padding
    // would pass both the size check and the loop.
    if (H5Tget_nmembers(type.get()) != static_cast<int>(N)) {
        return what + " has " + std::to_string(H5Tget_nmembers(type.get())) + " fields instead of " +
               std::to_string(N);
    }
    // Catches bytes after the last field, which the field offsets cannot show. For the id map the
    // size must be 64 + 8 = 72.
    if (H5Tget_size(type.get()) != rowSize) {
        return what + " has rows of " + std::to_string(H5Tget_size(type.get())) + " bytes instead of " +
               std::to_string(rowSize);
    }
    for (unsigned i = 0; i < N; ++i) {
        const Field& want = fields[i];
        char* memberName = H5Tget_member_name(type.get(), i);
        const bool sameName = memberName && std::string(memberName) == want.name;
        // The name was allocated by the HDF5 library and must go back to its own allocator, after
        // the comparison has used it.
        H5free_memory(memberName);
        Id memberType(H5Tget_member_type(type.get(), i), H5Tclose);
        // A variable-length string is also of class H5T_STRING but keeps a reference in the row,
        // not the characters. Asking for exactly 0 also turns down the negative error result.
        const bool sameType = memberType.get() >= 0 && H5Tget_class(memberType.get()) == want.typeClass &&
                              H5Tget_size(memberType.get()) == want.size &&
                              (want.typeClass != H5T_STRING || H5Tis_variable_str(memberType.get()) == 0);
        if (!sameName || !sameType || H5Tget_member_offset(type.get(), i) != want.offset) {
            return what + ": field " + std::to_string(i) + " is not \"" + want.name +
                   "\" of the expected type, size and offset";
        }
    }
    try {
        // Called only for the exception it may throw; the length is not used, and the message
        // becomes the problem text.
        utils::backedLength(ds, name);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

void checkLinksStayInFile(hid_t root, const std::string& fileName) {
    H5O_info_t info;
    if (H5Oget_info2(root, &info, H5O_INFO_BASIC) < 0) refuse(fileName, "cannot inspect the root group");
    // The library's visit follows hard links only and lists every link once; links are
    // examined afterwards, so that no exception crosses it.
    std::vector<LinkEntry> links;
    if (H5Lvisit(root, H5_INDEX_NAME, H5_ITER_NATIVE, collectLink, &links) < 0) {
        refuse(fileName, "cannot list the objects of the file");
    }
    // Starting with the root's own address makes a link that leads back to the root count as a
    // repeat. If "/a" and "/b" both have address 800, the first insert succeeds and the second
    // returns false, so whichever is listed later is named.
    std::set<haddr_t> seen{info.addr};
    for (const LinkEntry& link : links) {
        const std::string where = "\"/" + link.path + "\"";
        if (link.type != H5L_TYPE_HARD) {
            refuse(fileName, where + " is " + (link.type == H5L_TYPE_SOFT ? "a soft" : "an external") +
                                 " link; only objects stored in the file itself are accepted");
        }
        if (!seen.insert(link.address).second) {
            refuse(fileName, where + " is an object that is also reached by another path");
        }
    }
}

void checkTables(hid_t root, const std::string& fileName) {
    const char* name = MolDataTable::table_name;
    if (H5Lexists(root, name, H5P_DEFAULT) <= 0) return;
    const std::string problem = tableProblem(root, name, kMoleculeRow, sizeof(TMolData));
    if (!problem.empty()) refuse(fileName, problem);
}

// The name is looked up first so that tableProblem only runs on a link that exists. Row counts are
// not compared here; MolDataTable::_storedIdTableFits does that after this returns true.
bool idIndexTableUsable(hid_t root) {
    const char* name = MolDataTable::mol_id_index_table_name;
    return H5Lexists(root, name, H5P_DEFAULT) > 0 && tableProblem(root, name, kIdIndexRow, 72).empty();
}

}  // namespace layout
