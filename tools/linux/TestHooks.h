#pragma once

#include <string_view>

// Pauses at named points of a tool run so that root-only tests can change the machine at that
// exact moment (detach a loop device, bind another file to it) instead of hoping to hit it by
// repetition. Compiled in only for builds that run their tools from the build tree, which are
// never installed; elsewhere `pauseAt` does nothing.
namespace tarnwell::linuxtool {

// The folder a test makes, root's and closed to others, holding for each point two FIFOs:
// POINT.reached (the tool writes one byte there: the test learns the tool is there) and POINT.go
// (the tool waits for one byte there). Without both FIFOs the point is passed at once.
inline constexpr std::string_view kTestHookDirectory = "/run/tarnwell/test-hooks";

void pauseAt(std::string_view point);

}  // namespace tarnwell::linuxtool
