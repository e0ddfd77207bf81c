// The rollback journal: its format, the roll-back from hand-made journals and torn files, and
// the journaled driver's rule that committed bytes change only at a commit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "store/journaled_driver.hpp"
#include "store/rollback_journal.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Checks that a file gets back its last committed bytes after an interrupted change. The helpers
// build a committed file of 10000 bytes, versions of it with two regions overwritten and a tail
// appended, and the journal holding the old bytes of those regions. The journal tests encode and
// decode in memory, then lay file and journal side by side in a new directory and call rollBack.
// The JournaledFile tests write through the driver and compare what it reads back with what the
// disk holds, before and after a commit or discard.
std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that ends with the statement, so the text is flushed and the file
// closed before the caller goes on. An old file is cut to the new text.
void writeAll(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The offset added to the seed is (i * 7) % 61, so neighbouring bytes differ and the sequence
// repeats only after 61 bytes. For seed 'a', byte 9 is 63 % 61 = 2 past it, a 'c'.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 61);
    return s;
}

// Copies the bytes out of the committed content, so the region must lie within it; nothing checks
// that here.
journal::Region region(const std::string& file, uint64_t offset, uint64_t length) {
    journal::Region r;
    r.offset = offset;
    r.bytes.assign(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + length));
    return r;
}

std::string asText(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// The committed file, the two regions a call overwrites and the tail it appends.
const std::string kCommitted = pattern(10000, 'a');
// The first region is bytes 0 to 4095, the second the last 1808 bytes up to the committed end.
// Bytes 4096 to 8191 are in neither and must survive untouched.
const uint64_t kFirst = 0, kFirstLen = 4096, kSecond = 8192, kSecondLen = 10000 - 8192;
const std::string kTail = pattern(3000, 'K');

// Replaces each region by as many bytes as it had, so the result has 13000 bytes whichever flags
// are set. The tail is there even when both are false: a call that appended but had not yet
// overwritten.
std::string overwritten(bool first, bool second) {
    std::string s = kCommitted;
    if (first) s.replace(kFirst, kFirstLen, std::string(kFirstLen, 'X'));
    if (second) s.replace(kSecond, kSecondLen, std::string(kSecondLen, 'Y'));
    return s + kTail;
}

std::string goodJournal() {
    return asText(journal::encode(kCommitted.size(), {region(kCommitted, kFirst, kFirstLen),
                                                      region(kCommitted, kSecond, kSecondLen)}));
}

// One state a kill can leave on disk and what rollBack must make of it. The journal is a function,
// so damaged versions are derived from a good one; a null function means that no journal file
// exists, which is not the same as an empty one.
struct Case {
    const char* name;
    std::function<std::string()> journal;  // content of the journal; nullptr: none
    std::string fileBefore;
    journal::Recovery recovery;
    std::string fileAfter;
};

}  // namespace

TEST(RollbackJournalTest, EncodeDecodeRoundTrip) {
    const auto content = journal::encode(kCommitted.size(), {region(kCommitted, 100, 50), region(kCommitted, 9000, 1000)});
    const journal::Decoded d = journal::decode(content);
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.committedSize, kCommitted.size());
    ASSERT_EQ(d.regions.size(), 2u);
    EXPECT_EQ(d.regions[1].offset, 9000u);
    EXPECT_EQ(asText(d.regions[1].bytes), kCommitted.substr(9000, 1000));
    // Every cut of the journal short of its end is recognised as torn.
    for (size_t cut = 0; cut < content.size(); cut += 97) {
        const journal::Decoded t = journal::decode(std::vector<unsigned char>(content.begin(), content.begin() + cut));
        EXPECT_FALSE(t.valid) << cut;
        // The header takes 32 bytes, so a cut at 0 leaves it invalid, while from the next cut, 97,
        // it can be read although the journal as a whole is torn.
        EXPECT_EQ(t.headerValid, cut >= 32) << cut;
    }
}

TEST(RollbackJournalTest, RollsBackFromHandMadeJournalsAndTornFiles) {
    using R = journal::Recovery;
    // A torn journal is never used to restore regions. If its header is still valid, as after 40
    // bytes, the committed size in it is used to cut off the tail; after 20 bytes the size is
    // unknown and the file stays as it is.
    const std::vector<Case> cases = {
        {"no journal", nullptr, kCommitted, R::NoJournal, kCommitted},
        {"killed before any overwrite", goodJournal, overwritten(false, false), R::RolledBack, kCommitted},
        {"killed between the overwrites", goodJournal, overwritten(true, false), R::RolledBack, kCommitted},
        {"killed after the overwrites", goodJournal, overwritten(true, true), R::RolledBack, kCommitted},
        {"journal torn in a region", [] { return goodJournal().substr(0, 2000); }, overwritten(false, false),
         R::TornJournalRemoved, kCommitted},
        {"journal torn after its header", [] { return goodJournal().substr(0, 40); }, overwritten(false, false),
         R::TornJournalRemoved, kCommitted},
        {"journal torn in its header", [] { return goodJournal().substr(0, 20); }, overwritten(false, false),
         R::TornJournalRemoved, overwritten(false, false)},
        {"empty journal", [] { return std::string(); }, overwritten(false, false), R::TornJournalRemoved,
         overwritten(false, false)},
        {"a flipped byte in a region", [] {
             std::string j = goodJournal();
             // The damage lies far behind the header, so the journal is rejected but the tail is
             // still cut off.
             j[j.size() - 5] ^= 1;
             return j;
         }, overwritten(false, false), R::TornJournalRemoved, kCommitted},
        {"a flipped byte in the header", [] {
             std::string j = goodJournal();
             // Byte 10 is within the 32 header bytes, so the committed size cannot be relied on
             // and the tail remains.
             j[10] ^= 1;
             return j;
         }, overwritten(false, false), R::TornJournalRemoved, overwritten(false, false)},
        {"bytes past the last region", [] { return goodJournal() + "zz"; }, overwritten(false, false),
         R::TornJournalRemoved, kCommitted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelbrac_test::TempDir dir;
        const std::string db = dir.file("db.h5");
        const std::string name = journal::journalName("db.h5");
        writeAll(db, c.fileBefore);
        if (c.journal) writeAll(dir.file(name), c.journal());
        const int dbFd = ::open(db.c_str(), O_RDWR);
        // rollBack takes the journal's name relative to this directory descriptor, so it must stay
        // open for the second call below.
        const int dirFd = ::open(fs::path(db).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dbFd, 0);
        ASSERT_GE(dirFd, 0);
        EXPECT_EQ(journal::rollBack(dbFd, dirFd, name), c.recovery);
        ::close(dbFd);
        // Holds for each case, torn journals included: one left behind would be met again at the
        // next opening.
        EXPECT_FALSE(fs::exists(dir.file(name)));
        EXPECT_EQ(readAll(db), c.fileAfter);
        // Opening again (as after a kill during the roll-back) finds nothing left to do.
        const int again = ::open(db.c_str(), O_RDWR);
        EXPECT_EQ(journal::rollBack(again, dirFd, name), journal::Recovery::NoJournal);
        ::close(again);
        ::close(dirFd);
    }
}

TEST(RollbackJournalTest, ARollBackKilledHalfwayIsDoneAgain) {
    kelbrac_test::TempDir dir;
    const std::string db = dir.file("db.h5");
    const std::string name = journal::journalName("db.h5");
    // A first roll-back restored the first region, then died: file half old, journal intact.
    std::string half = overwritten(true, true);
    // Only the first region is back; the second still holds Y and the tail is still appended.
    // Writing old bytes over old bytes changes nothing, so starting over from the intact journal
    // gives the committed file.
    half.replace(kFirst, kFirstLen, kCommitted.substr(kFirst, kFirstLen));
    writeAll(db, half);
    writeAll(dir.file(name), goodJournal());
    const int dbFd = ::open(db.c_str(), O_RDWR);
    const int dirFd = ::open(fs::path(db).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(journal::rollBack(dbFd, dirFd, name), journal::Recovery::RolledBack);
    ::close(dbFd);
    ::close(dirFd);
    EXPECT_EQ(readAll(db), kCommitted);
}

TEST(JournaledFileTest, CommittedBytesChangeOnlyAtACommit) {
    kelbrac_test::TempDir dir;
    const std::string db = dir.file("db.h5");
    writeAll(db, kCommitted);
    journal::JournaledFile f(db, H5F_ACC_RDWR);
    EXPECT_EQ(f.getEof(), kCommitted.size());
    // An overwrite across the committed end: the old part is held, the rest goes to the file.
    const std::string change(200, 'Z');
    // Bytes 9900 to 9999 replace committed ones and bytes 10000 to 10099 are new, so one write
    // takes both paths.
    f.write(9900, change.size(), change.data());
    std::string seen(300, '\0');
    f.read(9850, seen.size(), seen.data());
    // The 300 bytes from 9850 are 50 committed, 200 changed and 50 past the new end at 10100,
    // which read as zeros. The driver must merge held and written bytes here.
    EXPECT_EQ(seen, kCommitted.substr(9850, 50) + change + std::string(50, '\0'));
    std::string onDisk = readAll(db);
    EXPECT_EQ(onDisk.substr(0, 10000), kCommitted);
    // The new half is already on disk while the first 10000 bytes are still the old ones.
    EXPECT_EQ(onDisk.size(), 10100u);
    f.commit();
    EXPECT_EQ(readAll(db), kCommitted.substr(0, 9900) + change);
    EXPECT_FALSE(fs::exists(dir.file(journal::journalName("db.h5"))));
    // A discarded call leaves the file as last committed.
    f.write(0, change.size(), change.data());
    // After the commit the committed end is 10100, so this write only appends, while the one
    // before it overwrites committed bytes. The discard must drop the held bytes and cut the file
    // back.
    f.write(10100, change.size(), change.data());
    f.discard();
    EXPECT_EQ(readAll(db), kCommitted.substr(0, 9900) + change);
}

TEST(JournaledFileTest, OnlyWritesThatChangeCommittedBytesAreHeld) {
    kelbrac_test::TempDir dir;
    const std::string db = dir.file("db.h5");
    writeAll(db, kCommitted);
    journal::JournaledFile f(db, H5F_ACC_RDWR);
    // The library writes back whole chunks and headers: rewriting committed bytes as they are
    // changes nothing, and the commit has nothing to do.
    f.write(0, kCommitted.size(), kCommitted.data());
    f.write(4000, 300, kCommitted.data() + 4000);
    EXPECT_FALSE(f.hasChanges());
    // A changed byte is held, with a later rewrite of its page as it was committed: the last
    // write wins, whether it changes bytes or not.
    std::string changed = kCommitted;
    // XOR with a nonzero value guarantees a byte different from the committed one, whatever the
    // pattern holds there.
    changed[5000] = static_cast<char>(changed[5000] ^ 0x55);
    changed[100] = static_cast<char>(changed[100] ^ 0x55);
    f.write(0, changed.size(), changed.data());
    EXPECT_TRUE(f.hasChanges());
    // Covers byte 100 but not 5000. Had the driver skipped this write because it equals the disk,
    // the held change to byte 100 would have survived.
    f.write(0, 200, kCommitted.data());
    std::string seen(kCommitted.size(), '\0');
    f.read(0, seen.size(), seen.data());
    std::string expected = kCommitted;
    expected[5000] = changed[5000];
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(readAll(db), kCommitted);
    f.commit();
    EXPECT_EQ(readAll(db), expected);
    EXPECT_FALSE(f.hasChanges());
}

TEST(JournaledFileTest, OpeningRollsBackAHotJournalInEveryMode) {
    for (unsigned flags : {unsigned(H5F_ACC_RDONLY), unsigned(H5F_ACC_RDWR)}) {
        kelbrac_test::TempDir dir;
        const std::string db = dir.file("db.h5");
        // The file has its first region overwritten and the tail appended, 13000 bytes in all,
        // with a complete journal beside it.
        writeAll(db, overwritten(true, false));
        writeAll(dir.file(journal::journalName("db.h5")), goodJournal());
        {
            journal::JournaledFile f(db, flags);
            if (flags == H5F_ACC_RDONLY) f.endRead();
            // The end is already 10000, so the roll-back happened before the driver reported a
            // size, in read-only mode too.
            EXPECT_EQ(f.getEof(), kCommitted.size());
        }
        EXPECT_EQ(readAll(db), kCommitted);
        EXPECT_FALSE(fs::exists(dir.file(journal::journalName("db.h5"))));
    }
}
