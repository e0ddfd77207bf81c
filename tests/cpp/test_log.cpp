// Progress and warning lines: per-thread routing of progress, warnings always on standard error,
// whole lines from concurrent writers.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/log.hpp"

namespace {

using utils::ProgressTarget;

// Captures what is written to std::cout and std::cerr while it lives.
class CapturedStreams {
public:
    // The string streams are declared before the saved pointers, so they are already constructed
    // when their buffers are installed here. rdbuf returns the buffer it replaces, which is kept
    // for the destructor.
    CapturedStreams() : outBuf_(std::cout.rdbuf(out_.rdbuf())), errBuf_(std::cerr.rdbuf(err_.rdbuf())) {}
    // The old buffers go back before the members are destroyed; otherwise the standard streams
    // would be left pointing at dead buffers.
    ~CapturedStreams() {
        std::cout.rdbuf(outBuf_);
        std::cerr.rdbuf(errBuf_);
    }
    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

private:
    std::ostringstream out_, err_;
    std::streambuf* outBuf_;
    std::streambuf* errBuf_;
};

// Splits at newlines and drops them. A last line without a newline counts as a line too.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

// The expected texts cover only the progress line written inside the scope; the test adds the
// parts that are the same for each target.
struct RoutingCase {
    ProgressTarget target;
    const char* out;
    const char* err;
};

class ProgressRouting : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(ProgressRouting, RoutesProgressAndRestoresTheDefault) {
    const RoutingCase& c = GetParam();
    CapturedStreams captured;
    {
        utils::ScopedProgressTarget scope(c.target);
        utils::logProgress("progress");
        utils::logWarning("warning");
    }
    // The scope has ended, so this line must reach standard output whatever the target was.
    utils::logProgress("after");
    EXPECT_EQ(captured.out(), std::string(c.out) + "after\n");
    // With the Stderr target the progress line comes first, as it was logged before the warning.
    EXPECT_EQ(captured.err(), std::string(c.err) + "warning\n");
}

INSTANTIATE_TEST_SUITE_P(Targets, ProgressRouting,
                         ::testing::Values(RoutingCase{ProgressTarget::Stdout, "progress\n", ""},
                                           RoutingCase{ProgressTarget::Stderr, "", "progress\n"},
                                           RoutingCase{ProgressTarget::Silent, "", ""}));

TEST(ProgressRouting, NestedScopesRestoreTheirPrevious) {
    CapturedStreams captured;
    {
        utils::ScopedProgressTarget outer(ProgressTarget::Silent);
        {
            utils::ScopedProgressTarget inner(ProgressTarget::Stderr);
            utils::logProgress("inner");
        }
        utils::logProgress("outer");
        // The exchange returns the target in force, which shows that the inner scope went back to
        // Silent and not to the default. Setting Silent again changes nothing.
        EXPECT_EQ(utils::exchangeProgressTarget(ProgressTarget::Silent), ProgressTarget::Silent);
    }
    EXPECT_EQ(captured.out(), "");
    EXPECT_EQ(captured.err(), "inner\n");
}

TEST(ProgressRouting, EachThreadHasItsOwnTargetAndLinesStayWhole) {
    constexpr int kLines = 2000;
    // Each line repeats one character, so a line broken up by another writer would have a wrong
    // length or an extra break.
    const std::string outLine(200, 'o'), errLine(200, 'e');
    CapturedStreams captured;
    auto write = [&](ProgressTarget t, const std::string& line) {
        // The scope is opened inside the thread because the target belongs to the thread that sets
        // it.
        utils::ScopedProgressTarget scope(t);
        for (int i = 0; i < kLines; ++i) utils::logProgress(line);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(write, ProgressTarget::Silent, "silenced");
    threads.emplace_back(write, ProgressTarget::Stderr, errLine);
    threads.emplace_back(write, ProgressTarget::Stdout, outLine);
    for (int i = 0; i < kLines; ++i) utils::logProgress(outLine);  // this thread keeps the default
    // All writers must have finished before the captured text is read.
    for (std::thread& t : threads) t.join();

    // Two threads write to standard output, this one and the last one started, so 4000 lines are
    // due there and 2000 on standard error. The silenced text may appear in neither.
    EXPECT_EQ(lines(captured.out()), std::vector<std::string>(2 * kLines, outLine));
    EXPECT_EQ(lines(captured.err()), std::vector<std::string>(kLines, errLine));
}

// Client-given ids are shown with control characters escaped: none can end or forge a line.
TEST(LogTest, PrintableEscapesControlCharacters) {
    const struct {
        // A std::string, not a character pointer, so that the case with a null byte keeps all of
        // its 7 bytes.
        std::string in;
        std::string out;
    } cases[] = {{"m1", "m1"},
                 {"a\nb", "a\\x0ab"},
                 {std::string("nul\0end", 7), "nul\\x00end"},
                 {"\x1b[31mred", "\\x1b[31mred"},
                 {"caf\xc3\xa9", "caf\xc3\xa9"},   // UTF-8 stays as it is
                 {"caf\xe9", "caf\\xe9"}};         // other bytes are escaped
    // The bytes c3 a9 form one complete UTF-8 character, while e9 alone begins a sequence that
    // never continues and is therefore escaped.
    for (const auto& c : cases) EXPECT_EQ(utils::printable(c.in), c.out) << c.out;
}

}  // namespace
