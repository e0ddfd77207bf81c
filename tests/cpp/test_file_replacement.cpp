// Copy-on-write of a file: the copy, its commit, its abandonment, and the clean-up of copies
// that a killed process left.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "store/file_replacement.hpp"
#include "store/writer_claim.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

size_t entries(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

}  // namespace

TEST(FileReplacementTest, CommitPutsTheCopyInPlaceAndAbandonLeavesTheOriginal) {
    kelbrac_test::TempDir dir;
    const fs::path root = fs::path(dir.file("x")).parent_path();
    const fs::path file = root / "db.h5";
    writeAll(file, std::string(300000, 'a') + "end");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        FileReplacement r(file.string());
        EXPECT_EQ(readAll(r.copyPath()), readAll(file));
        EXPECT_EQ(fs::path(r.copyPath()).parent_path(), root);
        writeAll(r.copyPath(), "changed");
        EXPECT_EQ(entries(root), 2u);
    }  // not committed: the copy goes, the original stays
    EXPECT_EQ(entries(root), 1u);
    EXPECT_EQ(readAll(file).size(), 300003u);
    {
        FileReplacement r(file.string());
        writeAll(r.copyPath(), "changed");
        r.commit();
    }
    EXPECT_EQ(readAll(file), "changed");
    EXPECT_EQ(entries(root), 1u);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(FileReplacementTest, ALinkToTheFileStaysALink) {
    kelbrac_test::TempDir dir;
    const fs::path root = fs::path(dir.file("x")).parent_path();
    const fs::path file = root / "db.h5", link = root / "link.h5";
    writeAll(file, "old");
    fs::create_symlink(file, link);
    FileReplacement r(link.string());
    writeAll(r.copyPath(), "new");
    r.commit();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readAll(file), "new");
}

TEST(FileReplacementTest, AbandonedCopiesOfThisFileOnlyAreRemoved) {
    kelbrac_test::TempDir dir;
    const fs::path root = fs::path(dir.file("x")).parent_path();
    const fs::path file = root / "db.h5";
    writeAll(file, "db");
    writeAll(root / ".db.h5.kelbrac-a1B2c3", "left by a killed writer");
    writeAll(root / ".other.h5.kelbrac-a1B2c3", "another file's");
    writeAll(root / ".db.h5.kelbrac-notmine", "not a copy name");
    removeAbandonedCopies(file.string());
    EXPECT_FALSE(fs::exists(root / ".db.h5.kelbrac-a1B2c3"));
    EXPECT_EQ(entries(root), 3u);
}

TEST(WriterClaimTest, OneClaimPerFileUnderAnyName) {
    kelbrac_test::TempDir dir;
    const fs::path root = fs::path(dir.file("x")).parent_path();
    const fs::path file = root / "db.h5";
    writeAll(file, "db");
    fs::create_symlink(file, root / "link.h5");
    {
        WriterClaim first(file.string());
        EXPECT_TRUE(isClaimedForWriting((root / "." / "db.h5").string()));
        EXPECT_THROW(WriterClaim((root / "link.h5").string()), std::runtime_error);
    }
    EXPECT_FALSE(isClaimedForWriting(file.string()));
    WriterClaim again(file.string());
}
