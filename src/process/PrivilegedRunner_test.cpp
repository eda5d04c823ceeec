/*
 * Checks how worker output becomes events and how a launch reports its end. The framing half feeds
 * LineDecoder lists of chunks from a table and compares, after each chunk, the events it returned
 * with those expected for that chunk. The other half passes events through EventStream from a
 * second thread, then calls events() with scan plans that either fail before a launch or reach a
 * fake launcher, and reads the outcome through next(). The executable locator is shared by the
 * whole process, so a test that replaces it puts the default back only after the producing thread
 * has delivered its final item.
 */
#include "process/PrivilegedRunner.h"

#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::PrivilegedRunner {
namespace {

OperationEvent stageEvent(DiskStage stage)
{
    OperationEvent event;
    event.stage = stage;
    return event;
}

// A JSON line (without its line feed) of exactly `bytes` bytes that decodes as a checking event;
// the padding is a member readers ignore.
std::string paddedLine(std::size_t bytes)
{
    const std::string head = R"({"stage":"Checking the selected device","pad":")";
    const std::string tail = R"("})";
    // `bytes` must be at least the combined length of head and tail; below that the unsigned
    // subtraction wraps to a huge count and the string constructor throws.
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Splits bytes into reads of at most 4096 bytes, as the launcher delivers them.
std::vector<std::string> reads(const std::string& bytes)
{
    std::vector<std::string> chunks;
    // substr clamps the last read, so 1,048,576 bytes give exactly 256 full reads, and empty input
    // gives none.
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        chunks.push_back(bytes.substr(at, 4096));
    }
    return chunks;
}

// One row of the decoder table. `chunks` and `expected` run in parallel: expected[i] holds just
// the events chunk i completes, and is empty where the chunk only adds to the buffer. `name`
// becomes part of the test's name, so it must be unique and alphanumeric.
struct Framing {
    std::string name;
    std::vector<std::string> chunks;
    // The events each chunk completes, in order.
    std::vector<std::vector<OperationEvent>> expected;
};

OperationEvent issueEvent(DiskIssue issue)
{
    OperationEvent event;
    event.issue = issue;
    return event;
}

const OperationEvent kChecking = stageEvent(DiskStage::checking);
const OperationEvent kScanning = stageEvent(DiskStage::scanning);
// These lines carry the stage's wire text, not its enumerator name. UnknownStageSkipped below
// depends on the difference: it sends "checking" and expects no event.
const std::string kCheckingLine = R"({"stage":"Checking the selected device"})";
const std::string kScanningLine = R"({"stage":"Reading physical drive"})";

std::vector<Framing> framingCases()
{
    std::vector<Framing> cases;
    // The first chunk ends inside the string "busy", so it completes two events and the started
    // third line has to wait in the buffer for the rest and its line feed.
    cases.push_back({"TwoLinesAndAHalf",
                     {kCheckingLine + "\n" + kScanningLine + "\n" + R"({"issue":"bu)", R"(sy"})"
                                                                                       "\n"},
                     {{kChecking, kScanning}, {issueEvent(DiskIssue::busy)}}});
    // 10,000 bytes split as 4096 + 4096 + 1808. Only the last piece brings the line feed, so the
    // first two feeds must return nothing.
    const std::string line = paddedLine(10'000);
    cases.push_back({"LongLineOverThreeChunks",
                     {line.substr(0, 4096), line.substr(4096, 4096), line.substr(8192) + "\n"},
                     {{}, {}, {kChecking}}});
    cases.push_back({"EmptyLineSkipped",
                     {kCheckingLine + "\n\n" + kScanningLine + "\n"},
                     {{kChecking, kScanning}}});
    // The second line is complete JSON, but only a line feed releases a line, so it stays in the
    // buffer.
    cases.push_back({"UnterminatedLastLineNeverYielded",
                     {kCheckingLine + "\n" + kScanningLine},
                     {{kChecking}}});
    cases.push_back(
        {"ArrayLineSkipped", {"[" + kCheckingLine + "]\n" + kScanningLine + "\n"}, {{kScanning}}});
    // No member is required on the wire: an object with none equals a default event and does not
    // count as undecodable.
    cases.push_back({"EmptyObjectIsAnEvent", {"{}\n"}, {{OperationEvent{}}}});
    cases.push_back({"UnknownStageSkipped",
                     {R"({"stage":"checking"})"
                      "\n" +
                      kScanningLine + "\n"},
                     {{kScanning}}});

    // One long line, valid JSON throughout, with its line feed arriving after the read that leaves
    // 1,048,577 unterminated bytes buffered: those are dropped, the rest of the line no longer
    // decodes, the next line does.
    const std::string overlong = paddedLine(1'048'577 + 100);
    {
        // 256 reads of 4096 bytes fill the buffer to the limit and one more byte passes it. The
        // last chunk brings the remaining 100 bytes, 98 of padding and the closing quote and
        // brace, which are not JSON on their own.
        Framing c{"UnterminatedPastLimitDropped", {}, {}};
        c.chunks = reads(overlong.substr(0, 1'048'576));
        c.chunks.push_back(overlong.substr(1'048'576, 1));
        c.chunks.push_back(overlong.substr(1'048'577) + "\n" + kScanningLine + "\n");
        c.expected.assign(c.chunks.size(), {});
        c.expected.back() = {kScanning};
        cases.push_back(c);
    }
    {
        // The same line with exactly 1,048,576 bytes buffered at one point is kept and decodes.
        Framing c{"UnterminatedAtLimitKept", {}, {}};
        c.chunks = reads(overlong.substr(0, 1'048'576));
        // The last 101 bytes arrive together with the line feed. The line is 1,048,677 bytes long,
        // over the limit, and still decodes, because the limit applies to what a feed leaves
        // unterminated and not to the length of a line.
        c.chunks.push_back(overlong.substr(1'048'576) + "\n" + kScanningLine + "\n");
        c.expected.assign(c.chunks.size(), {});
        c.expected.back() = {kChecking, kScanning};
        cases.push_back(c);
    }
    return cases;
}

class LineDecoderTest : public testing::TestWithParam<Framing> {};

TEST_P(LineDecoderTest, YieldsEachCompleteLineOnce)
{
    const Framing& c = GetParam();
    ASSERT_EQ(c.chunks.size(), c.expected.size());
    LineDecoder decoder;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.chunks[i].data());
        // Comparing per chunk catches an event delivered too early or too late, which a comparison
        // of the totals would miss.
        EXPECT_EQ(decoder.feed({bytes, c.chunks[i].size()}), c.expected[i]) << "chunk " << i;
        EXPECT_LE(decoder.buffered(), LineDecoder::kRemainderLimit) << "chunk " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineDecoderTest, testing::ValuesIn(framingCases()),
                         [](const testing::TestParamInfo<Framing>& info) {
                             return info.param.name;
                         });

TEST(EventStream, DeliversInOrderAcrossThreadsThenTheEndForever)
{
    EventStream stream;
    constexpr int kCount = 20'000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            OperationEvent event;
            // The progress value serves as a sequence number, so a lost, repeated or swapped event
            // shows up as a mismatch at i.
            event.progress = i;
            stream.yield(event);
        }
        stream.finish();
        // Nothing is delivered after the end.
        stream.yield(stageEvent(DiskStage::checking));
        stream.fail(std::make_exception_ptr(IssueError(DiskIssue::busy)));
    });
    for (int i = 0; i < kCount; ++i) {
        const EventStream::Item item = stream.next();
        const auto* event = std::get_if<OperationEvent>(&item);
        ASSERT_NE(event, nullptr) << i;
        ASSERT_EQ(event->progress, i);
    }
    // Joining first makes sure the late yield and fail have already happened, so the two reads
    // below prove that neither one replaced or followed the end.
    producer.join();
    EXPECT_TRUE(std::holds_alternative<EventStream::End>(stream.next()));
    EXPECT_TRUE(std::holds_alternative<EventStream::End>(stream.next()));
}

// Unwraps the issue from a stream's error item. The fallback value may equal what the caller
// expects, so ADD_FAILURE is what makes the test fail when the item is no error or one of another
// type.
DiskIssue failureOf(const EventStream::Item& item)
{
    const auto* error = std::get_if<std::exception_ptr>(&item);
    if (error == nullptr) {
        ADD_FAILURE() << "the stream did not fail";
        return DiskIssue::unexpected;
    }
    try {
        std::rethrow_exception(*error);
    } catch (const IssueError& issue) {
        return issue.issue();
    } catch (...) {
        ADD_FAILURE() << "an error of an unrelated kind";
        return DiskIssue::unexpected;
    }
}

DiskPlan scanPlan()
{
    DiskPlan plan;
    plan.action = DiskAction::scan;
    plan.disk = {"disk4", 4242, 16'000'000'000, 512};
    plan.label = "UNTITLED";
    return plan;
}

TEST(Events, MissingOwnExecutableEndsWithUnexpected)
{
    setOwnExecutableLocator([] { return std::nullopt; });
    const std::shared_ptr<EventStream> stream = events(scanPlan());
    EXPECT_EQ(failureOf(stream->next()), DiskIssue::unexpected);
    // Reset only after next() has returned: produce() runs on its own thread, and an earlier reset
    // could let it find the real executable.
    setOwnExecutableLocator({});
}

TEST(Events, PlanThatCannotBeEncodedEndsWithTheEncoderError)
{
    DiskPlan plan = scanPlan();
    plan.label = "\xff\xfe";  // not UTF-8; a scan does not check its label
    const std::shared_ptr<EventStream> stream = events(plan);
    const EventStream::Item item = stream->next();
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(item));
    // The encoder's own exception type must survive the trip between threads; it is not turned
    // into an IssueError.
    EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(item)), wire::WireError);
}

// A platform whose privileged launcher only counts its calls (each would show a prompt) and
// records the arguments it was given.
class CountingLauncher final : public platform::Platform {
public:
    // Both records are mutable because launchPrivileged is const. The count is atomic because the
    // launch happens on the thread events() starts while the test reads it from its own.
    mutable std::atomic<int> launches{0};
    mutable std::vector<std::string> lastArguments;

    std::string_view name() const override { return "counting"; }
    std::string toolPath(std::string_view tool) const override { return std::string(tool); }
    std::optional<std::uint64_t> registryID(const std::string&) const override
    {
        return std::nullopt;
    }
    platform::RawOpen openRaw(const std::string&) const override { return {nullptr, ENOENT}; }
    platform::WritableOpen openRawForWriting(const std::string&) const override
    {
        return {nullptr, ENOENT};
    }
    bool isPrivileged() const override { return false; }
    std::string lockPath() const override { return "/nonexistent/lock"; }
    std::string verifiedIDsDirectory() const override { return "/nonexistent/run"; }
    bool fileExists(const std::string&) const override { return false; }
    std::int64_t gptReserveBytes() const override { return kGptEfiReserveBytes; }
    std::string osVersion() const override { return "test"; }
    // Reports success without sending any output, so a stream whose plan gets this far has End as
    // its very first item.
    int launchPrivileged(const std::string&, const std::vector<std::string>& arguments,
                         const platform::OutputChunk&, int) const override
    {
        lastArguments = arguments;
        ++launches;
        return 0;
    }
};

// Linux refuses an argument of 128 KiB or more only after the prompt, which would then read as a
// refused authorization; such a plan is refused as unexpected before any launch.
TEST(Events, PlanTooLargeForOneArgumentEndsWithUnexpectedWithoutLaunch)
{
    auto owned = std::make_unique<CountingLauncher>();
    // Taken before ownership moves to install(), since `owned` is null afterwards. It is valid
    // only while that platform stays installed.
    const CountingLauncher& launcher = *owned;
    platform::install(std::move(owned));
    setOwnExecutableLocator([] { return std::string("/usr/bin/true"); });

    // The shortest label whose argument no longer fits, found by growing it from just below.
    DiskPlan plan = scanPlan();
    plan.label.clear();
    const std::size_t empty = wire::encode(plan).size();
    // Base64 turns 3 bytes into 4 characters. 131,071 / 4 gives 32,767 whole groups, so 98,301
    // encoded bytes still fit beside the NUL. The label starts 8 bytes short of that, and the loop
    // adds one byte at a time until the argument first goes over.
    plan.label.assign((kMaxArgumentBytes - 1) / 4 * 3 - empty - 8, 'x');
    while (wire::base64Encode(wire::encode(plan)).size() + 1 <= kMaxArgumentBytes) {
        plan.label.push_back('x');
    }
    // One byte shorter than the first label that does not fit, so the two plans lie on either side
    // of the limit.
    DiskPlan fitting = plan;
    fitting.label.pop_back();

    EXPECT_EQ(failureOf(events(plan)->next()), DiskIssue::unexpected);
    EXPECT_EQ(launcher.launches, 0);

    EXPECT_TRUE(std::holds_alternative<EventStream::End>(events(fitting)->next()));
    EXPECT_EQ(launcher.launches, 1);
    ASSERT_EQ(launcher.lastArguments.size(), 2u);
    // Strictly less, because the terminating NUL takes one of the 131,072 bytes. Argument 0 is the
    // role, argument 1 the encoded plan.
    EXPECT_LT(launcher.lastArguments[1].size(), kMaxArgumentBytes);
    setOwnExecutableLocator({});
}

TEST(Events, OwnExecutableIsThisProgram)
{
    const std::optional<std::string> path = ownExecutable();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->starts_with("/"));
    // Tied to the name of the test binary: renaming the build target breaks this expectation.
    EXPECT_TRUE(path->ends_with("/privileged_runner_test")) << *path;
}

}  // namespace
}  // namespace tarnwell::PrivilegedRunner
