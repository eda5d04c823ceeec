/*
 * Runs a small probe program through run() and checks what comes back: output bytes, error text,
 * status, and the surroundings the tool was started in. The probe's first argument selects its
 * behaviour, and for several tests it prints what it sees (arguments, environment, open
 * descriptors), so the expectations are made from inside the child. Other tests compare this
 * process's own descriptors before and after a run, or measure how long a run with a time limit
 * takes. Tests that change process-wide state, such as environment variables or signal handling,
 * undo their change before checking results, so a failed check leaves none of it behind.
 */
#include "process/ProcessRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/TempDir.h"

namespace tarnwell::ProcessRunner {
namespace {

// The build defines this macro as the probe's path; run() does no search, so it has to lead to the
// file itself.
const std::string kProbe = TARNWELL_TOOL_PROBE;
// U+FFFD encoded as UTF-8, three bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Lists this process's open descriptors as text. The sort is by characters ("10" comes before
// "2"), which is enough because the lists are only compared for equality.
std::vector<std::string> openDescriptors()
{
    std::vector<std::string> numbers;
    DIR* directory = ::opendir("/proc/self/fd");
    EXPECT_NE(directory, nullptr);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        // The dot entries must be ruled out first, since stoi throws on them. The descriptor
        // opendir itself uses is left out because it exists only during the listing.
        if (name != "." && name != ".." && std::stoi(name) != ::dirfd(directory)) {
            numbers.push_back(name);
        }
    }
    ::closedir(directory);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Splits at line feeds. A final line feed adds no empty entry, but an empty line in between is
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Without a further line feed `end` is npos, and substr clamps the huge length to the rest
        // of the text.
        result.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

struct RunCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string data;
    std::string diagnostic;
    int status;
};

class RunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTable, ReturnsOutputErrorTextAndStatus)
{
    const RunCase& c = GetParam();
    const Output output = run(kProbe, c.arguments);
    EXPECT_EQ(output.data, c.data);
    EXPECT_EQ(output.diagnostic, c.diagnostic);
    EXPECT_EQ(output.status, c.status);
}

// The status column mixes two sources: the exit code when the probe exits, the signal number when
// a signal ends it, so 15 in TerminationSignal is no exit code. The argument row holds spaces, an
// empty string and shell syntax that must come back unchanged, which would fail if a shell were
// involved. The invalid UTF-8 row expects a replacement both for a bad byte in the middle and for
// a sequence cut off at the end.
INSTANTIATE_TEST_SUITE_P(
    Probe, RunTable,
    ::testing::Values(RunCase{"OnlyStandardOutput", {"stdout", "hello"}, "hello", "", 0},
                      RunCase{"OnlyErrorOutput", {"stderr", "went wrong\n"}, "", "went wrong\n", 0},
                      RunCase{"ExitCode", {"exit", "3"}, "", "", 3},
                      RunCase{"HighExitCode", {"exit", "255"}, "", "", 255},
                      RunCase{"TerminationSignal", {"signal", "15"}, "", "", 15},
                      RunCase{"InterruptSignal", {"signal", "2"}, "", "", 2},
                      RunCase{"InvalidUtf8InErrorOutput",
                              {"invalid-utf8"},
                              "",
                              "bad " + kReplacement + " byte, cut " + kReplacement,
                              0},
                      RunCase{"ArgumentsPassedVerbatim",
                              {"args", "two words", "", "$HOME; rm -rf /", "'quoted'"},
                              "two words\n\n$HOME; rm -rf /\n'quoted'\n",
                              "",
                              0},
                      RunCase{"StandardInputIsTheNullDevice", {"stdin"}, "/dev/null\n", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A runner that drains one pipe after the other deadlocks when the tool fills the second pipe's
// buffer first; both orders must complete.
TEST(ProcessRunner, DrainsBothPipesAtOnce)
{
    // 1 MiB per stream is far more than a Linux pipe holds by default (64 KiB), so the probe
    // blocks unless both pipes are being read.
    constexpr std::size_t kBytes = 1 << 20;
    for (const std::string first : {"stderr", "stdout"}) {
        SCOPED_TRACE(first);
        const Output output = run(kProbe, {"bulk", first, std::to_string(kBytes)});
        EXPECT_EQ(output.data, std::string(kBytes, 'x'));
        EXPECT_EQ(output.diagnostic, std::string(kBytes, 'x'));
        EXPECT_EQ(output.status, 0);
    }
}

TEST(ProcessRunner, ToolSeesOnlyPathAndLocale)
{
    ::setenv("TARNWELL_PROBE_SECRET", "leak", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // The two variables set above would show up here if the tool inherited this process's
    // environment; LANG must also not appear beside the fixed LC_ALL.
    const Output output = run(kProbe, {"env"});
    ::unsetenv("TARNWELL_PROBE_SECRET");
    ::unsetenv("LANG");
    EXPECT_THAT(lines(output.data),
                ::testing::UnorderedElementsAre("PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"));
}

struct StartFailure {
    const char* name;
    std::string path;
    int error;
};

TEST(ProcessRunner, FailsWithThePlatformErrorWhenTheToolCannotStart)
{
    const test_support::TempDir scratch("runner-start-failure");
    const std::filesystem::path& directory = scratch.path();
    // A script with a valid first line but mode 0644, so the missing execute permission is the
    // only reason it cannot start.
    const std::string plain = (directory / "not-executable").string();
    {
        const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
        ::close(fd);
        ::chmod(plain.c_str(), 0644);
    }
    const std::vector<StartFailure> cases{
        {"missing", (directory / "no-such-tool").string(), ENOENT},
        {"not executable", plain, EACCES},
        {"directory", directory.string(), EACCES},
        // Never searched in PATH: a bare name is not an absolute path to anything here.
        {"bare name", "true", ENOENT},
    };
    // Taken after the scratch file is closed, so the comparison at the end sees only what the
    // failed runs leave open. Each run makes its two pipes before it tries to start the tool, and
    // a failed start has to close all four ends.
    const std::vector<std::string> before = openDescriptors();
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run(c.path, {});
            ADD_FAILURE() << "run returned for " << c.path;
        } catch (const std::system_error& error) {
            // Compares category as well as number: the error must be in the generic category, with
            // the errno value of the failed start.
            EXPECT_EQ(error.code(), std::error_code(c.error, std::generic_category()));
        }
    }
    EXPECT_EQ(openDescriptors(), before);
    std::filesystem::remove_all(directory);
}

// The tool gets descriptors 0, 1 and 2 only, even when the caller holds one without
// close-on-exec, and the call leaves the caller's descriptors as it found them.
TEST(ProcessRunner, LeaksNoDescriptors)
{
    // Deliberately opened without O_CLOEXEC, so a plain fork and exec would hand it to the probe
    // as an extra descriptor.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    const std::vector<std::string> before = openDescriptors();
    const Output output = run(kProbe, {"fds"});
    // Listed while `inherited` is still open, because the earlier list contains it too.
    const std::vector<std::string> after = openDescriptors();
    ::close(inherited);
    EXPECT_THAT(lines(output.data), ::testing::UnorderedElementsAre("0", "1", "2"));
    EXPECT_EQ(after, before);
}

// Concurrent runs share nothing: no child holds another run's pipes.
TEST(ProcessRunner, ConcurrentRunsStayApart)
{
    std::vector<std::thread> threads;
    // One slot per thread, sized up front and never resized, so the threads write without a lock.
    // A slot stays empty unless its thread saw a wrong set.
    std::vector<std::vector<std::string>> seen(4);
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 10; ++i) {
                const std::vector<std::string> fds = lines(run(kProbe, {"fds"}).data);
                // Standard input, output and error make three. A pipe end leaked from a run on
                // another thread would be a fourth; the set is kept for the failure message and
                // the thread stops there.
                if (fds.size() != 3) {
                    seen[t] = fds;
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& fds : seen) {
        EXPECT_THAT(fds, ::testing::IsEmpty());
    }
}

// The worker ignores SIGPIPE; a tool must still get default signal handling and no blocked
// signals, or it could not be ended by them.
TEST(ProcessRunner, ToolStartsWithDefaultSignalHandling)
{
    struct sigaction ignore {};
    struct sigaction previous {};
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default, so SIG_IGN is the case that can reach the tool.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t term;
    sigset_t oldMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &oldMask);

    // 13 is SIGPIPE and 15 SIGTERM. Had the probe inherited the ignored or blocked state, the
    // signal would not end it and the status would differ. Both runs come before the restore, and
    // on this thread, because the signal mask belongs to the thread.
    const int pipeStatus = run(kProbe, {"signal", "13"}).status;
    const int termStatus = run(kProbe, {"signal", "15"}).status;

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(pipeStatus, 13);
    EXPECT_EQ(termStatus, 15);
}

// A read-only run past its limit is stopped, with anything it started, and reported as such; one
// that ends in time is untouched by the limit.
TEST(ProcessRunner, ARunPastItsTimeLimitIsKilledWithItsGroupAndFails)
{
    using namespace std::chrono;
    for (const char* behaviour : {"hang", "orphan", "orphan-stderr"}) {
        const auto start = steady_clock::now();
        EXPECT_THROW(run(kProbe, {behaviour}, milliseconds(300)), TimedOut) << behaviour;
        const auto took = steady_clock::now() - start;
        // The lower bound shows that the run was not given up early; the upper one is loose, to
        // allow for a slow machine.
        EXPECT_GE(took, milliseconds(300)) << behaviour;
        EXPECT_LT(took, seconds(10)) << behaviour;
    }
    // A program that left the group (setsid) and holds the pipes does not stretch the limit.
    const auto start = steady_clock::now();
    // Killing the group misses a process that left it, so here the deadline on reading the pipes
    // has to end the run.
    EXPECT_THROW(run(kProbe, {"escape", "8"}, seconds(1)), TimedOut);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    // With a 30 s limit, a quick tool must come back with its normal result, and the exit code
    // below must not be mistaken for a timeout.
    const Output quick = run(kProbe, {"stdout", "in time"}, seconds(30));
    EXPECT_EQ(quick.data, "in time");
    EXPECT_EQ(quick.status, 0);
    const Output failing = run(kProbe, {"exit", "3"}, seconds(30));
    EXPECT_EQ(failing.status, 3);
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string text;
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

// An invalid stretch yields one replacement for each longest prefix that could still have begun a
// valid character, and one for each byte that fits nowhere.
TEST_P(Utf8Table, ReplacesEachMaximalInvalidSubpart)
{
    EXPECT_EQ(decodeUtf8Lossy(GetParam().bytes), GetParam().text);
}

// Copies kReplacement during static initialization, so it has to stay below it in the file.
const std::string R = kReplacement;

// E2 82 and F0 9F 98 are proper beginnings, so each gives one replacement however many bytes it
// has. E0 80 AF gives three: after E0 the next byte must be at least A0, so E0 stands alone and
// the other two are stray. ED A0 and F4 90 fail at the second byte in the same way. The NUL row
// passes an explicit length because a plain literal would end at the NUL, and "A" is a separate
// literal because it would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Decode, Utf8Table,
    ::testing::Values(Utf8Case{"Ascii", "plain text\n", "plain text\n"},
                      Utf8Case{"ValidMultibyte", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
                      Utf8Case{"LoneContinuation", "a\x80z", "a" + R + "z"},
                      Utf8Case{"Overlong", "\xC0\x80", R + R},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", R + R + R},
                      Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", R + R + R + R},
                      Utf8Case{"InvalidLead", "\xF5\xFF", R + R},
                      Utf8Case{"TruncatedAtEnd", "ok\xE2\x82", "ok" + R},
                      Utf8Case{"BrokenInTheMiddle", "\xE2\x28\xA1", R + "(" + R},
                      Utf8Case{"TruncatedFourByteBeforeAscii",
                               "\xF0\x9F\x98"
                               "A",
                               R + "A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell::ProcessRunner
