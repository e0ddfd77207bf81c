// Replacing a file by a new one next to it (compaction), the clean-up of copies that a killed
// process left, and the one-writer claim.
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

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next call looks at it.
void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

size_t entries(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

}  // namespace

TEST(FileReplacementTest, AReplacementThroughALinkKeepsTheLink) {
    kelbrac_test::TempDir dir;
    // The name "x" only serves to find the directory. The entry counts below rely on no such file
    // being made.
    const fs::path root = fs::path(dir.file("x")).parent_path();
    const fs::path file = root / "db.h5", link = root / "link.h5";
    writeAll(file, "old");
    fs::create_symlink(file, link);
    // The link is resolved first, so the new file takes the name of the real file and not that of
    // the link.
    const std::string target = resolvedFile(link.string());
    const std::string fresh = createSiblingFile(target);
    writeAll(fresh, "new");
    replaceFileDurably(fresh, target);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readAll(file), "new");
    // The file and its link: the sibling has moved onto the target and left no third entry.
    EXPECT_EQ(entries(root), 2u);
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
    // The data file, the other file's copy and the name with seven characters after the dash
    // instead of six stay.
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
        // The link leads to the same file, so its different path must not yield a second claim
        // while the first lives.
        EXPECT_THROW(WriterClaim((root / "link.h5").string()), std::runtime_error);
    }
    // The end of the block destroyed the first claim, which releases the file for the next one.
    EXPECT_FALSE(isClaimedForWriting(file.string()));
    WriterClaim again(file.string());
}
