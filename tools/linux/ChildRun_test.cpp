#include "linux/ChildRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifndef TARNWELL_TOOL_PROBE
#error "TARNWELL_TOOL_PROBE must name the built tool_probe"
#endif

namespace tarnwell::linuxtool {
namespace {

// A program the disk tool starts gets standard input, output and error and nothing else, even a
// descriptor that was opened without close-on-exec: a FUSE driver that outlives the tool would
// keep it open.
TEST(ChildRun, TheProgramGetsNoDescriptorButTheStandardThree)
{
    const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
    ASSERT_GE(inherited, 3);
    const ChildResult result = runProgram({TARNWELL_TOOL_PROBE, "fds"});
    ::close(inherited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "0\n1\n2\n");
}

}  // namespace
}  // namespace tarnwell::linuxtool
