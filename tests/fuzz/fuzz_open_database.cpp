// libFuzzer target: opening, searching and changing a database whose structure was tampered with.
//
// A small valid database (three popcount bins, clustered, with its stored id map) is made once.
// Each input is a list of edits applied to a fresh copy with the HDF5 C interface: root
// attributes replaced (other types, arrays, empty dataspaces, strange strings), datasets resized
// (also far beyond what is stored), words overwritten, datasets replaced by others of another
// rank, type or row layout, links deleted or replaced by soft, external (to another database or
// to a FIFO) or hard links. The copy then goes through every entry point: the search engine in
// both modes (single and batch search), a read-only store (load, SMILES lookup) and a store in
// mode "a" (append, update, clustering, re-clustering).
//
// Any exception is an acceptable outcome; a crash, a sanitizer report, a hang (libFuzzer
// -timeout) or a change to the other database reached through a link is a finding.
//
// Input: records of one opcode byte followed by its argument bytes (missing bytes read as 0).
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "search/fp_search_engine.hpp"
#include "store/fingerprint_store.hpp"

namespace {

// 64-bit fingerprints keep the file small (chunks of CFPSize * 1000 words) and each run quick.
constexpr int kBits = 64;
constexpr int kBins[] = {10, 12, 15};
constexpr size_t kMolecules = 60;
constexpr size_t kMaxEdits = 8;

std::string gDir, gTemplate, gWork, gVictim, gFifo;
std::vector<char> gTemplateBytes, gVictimBytes;
std::vector<std::string> gPaths;  // every object of the template, root first
hid_t gLocal = -1;  // access property list for the edits: external links are not followed

// The edits never follow an external link they made: a link to the FIFO would block them.
herr_t refuseExternal(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) { return -1; }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_open_database: %s\n", what.c_str());
    std::abort();
}

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string bitsWithPopcount(size_t i, int pop) {
    std::string bits(kBits, '0');
    for (int k = 0; k < pop; ++k) bits[(i * 37 + static_cast<size_t>(k) * (k < pop / 2 ? 7 : 13)) % kBits] = '1';
    // Collisions may leave fewer bits: top up in order.
    for (size_t k = 0; static_cast<int>(std::count(bits.begin(), bits.end(), '1')) < pop; ++k) bits[k] = '1';
    return bits;
}

std::vector<FingerprintTuple> molecules(size_t n, const std::string& prefix) {
    std::vector<FingerprintTuple> out;
    for (size_t i = 0; i < n; ++i) {
        out.emplace_back(prefix + std::to_string(i), bitsWithPopcount(i, kBins[i % 3]), "C" + std::to_string(i));
    }
    return out;
}

void makeDatabase(const std::string& path) {
    FingerprintStore s(path, 15, OpenMode::Write, kBits, "{}", "fuzz", 0.3f, ClusterMode::Memory, false);
    s.AppendFingerprints(molecules(kMolecules, "id"));
    s.performInnerClusteringAndWrite();
    s.buildMolIdIndexTable();
    s.close();
}

// Reads argument bytes of the current edit; past the end of the input they read as 0.
class Reader {
public:
    Reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t word(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }
    const std::string& path() { return gPaths[byte() % gPaths.size()]; }
    std::string text() {
        const size_t n = byte() % 40;
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>(byte());
        return s;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Values that sit on the edges of what the library checks.
uint64_t interesting(Reader& r) {
    static const uint64_t kValues[] = {0, 1, 2, 3, 4, 5, 10, 12, 15, 16, 64, 128, 129, 1024, 1u << 16,
                                       (1u << 16) + 1, 0x7fffffff, 0x80000000, 0xffffffff, 1ull << 40,
                                       1ull << 63, ~0ull};
    const uint8_t how = r.byte();
    if (how < 128) return kValues[how % (sizeof(kValues) / sizeof(kValues[0]))];
    return r.word(how % 8 + 1);
}

const char* const kRootAttributes[] = {"molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset",
                                       "innerClusteringThreshold", "magic-number", "fp_params", "info"};

// An attribute `name` of `obj` replaced by one of several forms.
void setAttribute(hid_t obj, const char* name, Reader& r) {
    if (H5Aexists(obj, name) > 0) H5Adelete(obj, name);
    const uint8_t form = r.byte() % 9;
    const uint64_t value = interesting(r);
    hid_t space = -1, type = -1;
    std::vector<uint8_t> buffer(64, 0);
    std::memcpy(buffer.data(), &value, sizeof(value));
    std::string s;
    const char* strings[2] = {nullptr, nullptr};
    const void* write = buffer.data();
    hsize_t two[1] = {2}, zero[1] = {0};
    switch (form) {
        case 0: type = H5Tcopy(H5T_NATIVE_INT); space = H5Screate(H5S_SCALAR); break;
        case 1: type = H5Tcopy(H5T_NATIVE_INT64); space = H5Screate(H5S_SCALAR); break;
        case 2: {
            const float f = static_cast<float>(static_cast<int64_t>(value)) / 97.0f;
            std::memcpy(buffer.data(), &f, sizeof(f));
            type = H5Tcopy(H5T_NATIVE_FLOAT);
            space = H5Screate(H5S_SCALAR);
            break;
        }
        case 3: type = H5Tcopy(H5T_NATIVE_INT); space = H5Screate_simple(1, two, nullptr); break;
        case 4:  // variable-length string, scalar
            s = r.text();
            if (r.byte() & 1) s = "kelbracLib fingerprint database, format 1.0.0";
            strings[0] = s.c_str();
            type = H5Tcopy(H5T_C_S1);
            H5Tset_size(type, H5T_VARIABLE);
            space = H5Screate(H5S_SCALAR);
            write = strings;
            break;
        case 5:  // variable-length strings, an array of two
            s = r.text();
            strings[0] = strings[1] = s.c_str();
            type = H5Tcopy(H5T_C_S1);
            H5Tset_size(type, H5T_VARIABLE);
            space = H5Screate_simple(1, two, nullptr);
            write = strings;
            break;
        case 6:  // fixed-length string
            type = H5Tcopy(H5T_C_S1);
            H5Tset_size(type, 1 + value % 60);
            space = H5Screate(value & 64 ? H5S_SCALAR : H5S_SIMPLE);
            if (!(value & 64)) H5Sset_extent_simple(space, 1, two, nullptr);
            buffer.assign(200, 'k');
            write = buffer.data();
            break;
        case 7: type = H5Tcopy(H5T_C_S1); H5Tset_size(type, H5T_VARIABLE); space = H5Screate(H5S_NULL); break;
        default: type = H5Tcopy(H5T_C_S1); H5Tset_size(type, H5T_VARIABLE); space = H5Screate_simple(1, zero, nullptr);
    }
    const hid_t attr = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    if (attr >= 0) {
        if (H5Sget_simple_extent_npoints(space) > 0) H5Awrite(attr, type, write);
        H5Aclose(attr);
    }
    H5Sclose(space);
    H5Tclose(type);
}

// One word (at a chosen index) of a dataset overwritten, converted to its stored type.
void overwriteWord(hid_t file, const std::string& path, Reader& r) {
    const hid_t ds = H5Dopen2(file, path.c_str(), gLocal);
    if (ds < 0) return;
    const hid_t space = H5Dget_space(ds);
    hsize_t dims[1] = {0};
    if (H5Sget_simple_extent_ndims(space) == 1 && H5Sget_simple_extent_dims(space, dims, nullptr) == 1 && dims[0]) {
        const hsize_t len = dims[0] < (1u << 20) ? dims[0] : (1u << 20);
        hsize_t start[1] = {r.word(3) % len}, count[1] = {1};
        const uint64_t value = interesting(r);
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        const hid_t mem = H5Screate_simple(1, count, nullptr);
        H5Dwrite(ds, H5T_NATIVE_UINT64, mem, space, H5P_DEFAULT, &value);
        H5Sclose(mem);
    }
    H5Sclose(space);
    H5Dclose(ds);
}

// A compound row type like the molecule tables', with one thing changed.
hid_t oddRowType(Reader& r) {
    const uint8_t change = r.byte();
    const std::string longName(256 + change, 'F');
    const size_t idSize = change % 5 == 0 ? 8 : 64;
    const hid_t id = H5Tcopy(H5T_C_S1);
    H5Tset_size(id, idSize);
    const hid_t smiles = H5Tcopy(H5T_C_S1);
    H5Tset_size(smiles, change % 7 == 0 ? 16 : 1024);
    const size_t total = idSize + 4 + 8 + (change % 7 == 0 ? 16 : 1024) + (change % 3 == 0 ? 4 : 0);
    const hid_t t = H5Tcreate(H5T_COMPOUND, total);
    size_t at = 0;
    H5Tinsert(t, change % 4 == 1 ? longName.c_str() : "ID", at, id);
    at += idSize;
    H5Tinsert(t, "popcount", at, change % 6 == 2 ? H5T_NATIVE_INT64 : H5T_NATIVE_INT);
    at += change % 6 == 2 ? 8 : 4;
    if (change % 3 == 0) at += 4;
    if (change % 8 != 3) H5Tinsert(t, change % 4 == 2 ? longName.c_str() : "fpIndex", at, H5T_NATIVE_UINT64);
    at += 8;
    if (at + H5Tget_size(smiles) <= total) H5Tinsert(t, change % 4 == 3 ? longName.c_str() : "SMILES", at, smiles);
    H5Tclose(id);
    H5Tclose(smiles);
    return t;
}

// Dataset `path` replaced by one of another rank, element type or row layout (written, zeros).
void replaceDataset(hid_t file, const std::string& path, Reader& r) {
    if (path == "/") return;
    H5Ldelete(file, path.c_str(), gLocal);
    const uint8_t shape = r.byte();
    const int rank = shape % 4;
    hsize_t dims[3] = {static_cast<hsize_t>(1 + r.byte() % 40), 2, 3};
    const uint8_t kind = r.byte() % 5;
    hid_t type = kind == 0 ? H5Tcopy(H5T_NATIVE_INT) : kind == 1 ? H5Tcopy(H5T_NATIVE_DOUBLE)
               : kind == 2 ? H5Tcopy(H5T_NATIVE_UINT64) : oddRowType(r);
    const hid_t space = rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr);
    const hid_t ds = H5Dcreate2(file, path.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, gLocal);
    if (ds >= 0) {
        std::vector<uint8_t> zeros(static_cast<size_t>(H5Sget_simple_extent_npoints(space)) * H5Tget_size(type), 0);
        H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data());
        H5Dclose(ds);
    }
    H5Sclose(space);
    H5Tclose(type);
}

void replaceByLink(hid_t file, const std::string& path, Reader& r) {
    if (path == "/") return;
    const uint8_t kind = r.byte() % 4;
    const std::string& target = r.path();
    H5Ldelete(file, path.c_str(), gLocal);
    if (kind == 0) H5Lcreate_soft(target.c_str(), file, path.c_str(), H5P_DEFAULT, gLocal);
    else if (kind == 1) H5Lcreate_hard(file, target.c_str(), file, path.c_str(), H5P_DEFAULT, gLocal);
    else H5Lcreate_external((kind == 2 ? gVictim : gFifo).c_str(), target.c_str(), file, path.c_str(), H5P_DEFAULT,
                            gLocal);
}

void applyEdits(const uint8_t* data, size_t size) {
    const hid_t file = H5Fopen(gWork.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (file < 0) fail("cannot open the working copy");
    const hid_t root = H5Gopen2(file, "/", H5P_DEFAULT);
    Reader r(data, size);
    for (size_t e = 0; e < kMaxEdits && !r.done(); ++e) {
        switch (r.byte() % 8) {
            case 0: setAttribute(root, kRootAttributes[r.byte() % 9], r); break;
            case 1: {  // a bin's threshold attribute
                const std::string& path = r.path();
                const hid_t obj = H5Oopen(file, path.c_str(), gLocal);
                if (obj >= 0) {
                    setAttribute(obj, "innerClusteringThreshold", r);
                    H5Oclose(obj);
                }
                break;
            }
            case 2: {  // extent changed without writing: shrink, grow a little, or declare far more
                const hid_t ds = H5Dopen2(file, r.path().c_str(), gLocal);
                if (ds >= 0) {
                    const uint8_t how = r.byte();
                    hsize_t len[1] = {how & 1 ? interesting(r) : static_cast<hsize_t>(r.word(2))};
                    H5Dset_extent(ds, len);
                    H5Dclose(ds);
                }
                break;
            }
            case 3:
            case 4: overwriteWord(file, r.path(), r); break;
            case 5: replaceDataset(file, r.path(), r); break;
            case 6: H5Ldelete(file, r.path().c_str(), gLocal); break;
            default: replaceByLink(file, r.path(), r);
        }
    }
    H5Gclose(root);
    if (H5Fclose(file) < 0) fail("cannot close the working copy");
}

template <typename F>
void attempt(F&& f) {
    try {
        f();
    } catch (...) {
        // Refusing the file is the expected outcome for most edits.
    }
}

void useDatabase() {
    const std::vector<FingerprintTuple> mols = molecules(6, "id");
    const std::string q0 = std::get<1>(mols[0]), q1 = std::get<1>(mols[1]);
    for (const SearchMode mode : {SearchMode::Memory, SearchMode::Disk}) {
        attempt([&] {
            FPSearchEngine e(gWork, mode);
            e.search(q0, 0.3f, 10);
            e.search(q1, 0.5f, 0);
            e.batchSearch({q0, q1, q0}, 0.3f, 10);
            e.batchSearch({q1}, 0.2f, 0);
            e.getNumberOfMolecules();
        });
    }
    attempt([&] {
        FingerprintStore s(gWork, 15, OpenMode::Read, 0, "", "", 0.2f, ClusterMode::Memory, false);
        s.loadDataInMemory(false);
        s.getSmilesFromID("id3");
    });
    attempt([&] {
        FingerprintStore s(gWork, 15, OpenMode::Append, 0, "", "", 0.2f, ClusterMode::Memory, false);
        s.getSmilesFromID("id4");
        s.AppendFingerprints(molecules(3, "new"));
        std::vector<FingerprintTuple> moved = {mols[2]};
        std::get<1>(moved[0]) = std::get<1>(mols[3]);
        s.updateFingerprints(moved);
        s.performInnerClusteringAndWrite();
        s.reDoInnerClusteringInMemory(0.4f);
    });
}

void removeFiles() {
    for (const std::string& p : {gTemplate, gWork, gVictim, gFifo}) ::unlink(p.c_str());
    ::rmdir(gDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/kelbrac-fuzz-open-XXXXXX";
    if (!::mkdtemp(dir)) fail("cannot create a temporary directory");
    gDir = dir;
    gTemplate = gDir + "/template.h5";
    gWork = gDir + "/work.h5";
    gVictim = gDir + "/victim.h5";
    gFifo = gDir + "/fifo";
    std::atexit(removeFiles);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    gLocal = H5Pcreate(H5P_DATASET_ACCESS);
    H5Pset_elink_cb(gLocal, refuseExternal, nullptr);
    H5::Exception::dontPrint();
    // The library reports progress on standard output; the fuzzer's own output is on standard error.
    if (!std::freopen("/dev/null", "w", stdout)) fail("cannot silence standard output");
    try {
        makeDatabase(gTemplate);
        makeDatabase(gVictim);
    } catch (const std::exception& e) {
        fail(std::string("cannot create the database: ") + e.what());
    }
    if (::mkfifo(gFifo.c_str(), 0600) != 0) fail("cannot create the FIFO");
    gTemplateBytes = readFile(gTemplate);
    gVictimBytes = readFile(gVictim);
    gPaths = {"/", "MoleculeDataTable", "MolIdIndexTable", "MolIdHashes", "popCountArray", "popCountBins"};
    for (int p : kBins) {
        const std::string bin = "popCountBins/popCountBin_" + std::to_string(p);
        for (const char* child : {"", "/cfpData", "/clusters", "/clusters/clusterIDs", "/clusters/clusterFP",
                                  "/clusters/fpArrayInCluster"}) {
            gPaths.push_back(bin + child);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writeFile(gWork, gTemplateBytes);
    applyEdits(data, size);
    useDatabase();
    if (readFile(gVictim) != gVictimBytes) fail("a database reached through an external link was changed");
    return 0;
}
