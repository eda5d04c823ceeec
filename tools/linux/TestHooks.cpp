/*
 * Holds a tool run at a named point while a root-owned pair of FIFOs exists for it, first telling
 * the test and then waiting for its answer.
 */
#include "linux/TestHooks.h"

#ifdef TARNWELL_TEST_HOOKS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#endif

namespace tarnwell::linuxtool {

#ifdef TARNWELL_TEST_HOOKS
namespace {

// `lstat` judges the path itself, so a symbolic link fails, as does a FIFO that group or others
// may write to.
bool rootsFifo(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == 0 &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void pauseAt(std::string_view point)
{
    const std::string base = std::string(kTestHookDirectory) + "/" + std::string(point);
    const std::string reached = base + ".reached";
    const std::string go = base + ".go";
    if (!rootsFifo(reached) || !rootsFifo(go)) {
        return;
    }
    // Opening a FIFO blocks until the other end is opened: the test is told, then answers.
    const int told = ::open(reached.c_str(), O_WRONLY | O_CLOEXEC);
    if (told >= 0) {
        const char byte = 1;
        (void)::write(told, &byte, 1);
        ::close(told);
    }
    const int wait = ::open(go.c_str(), O_RDONLY | O_CLOEXEC);
    if (wait >= 0) {
        char byte = 0;
        // Only an interrupted read is retried; a byte of any value, or the writer closing without
        // one, ends the pause.
        while (::read(wait, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(wait);
    }
}
#else
void pauseAt(std::string_view) {}
#endif

}  // namespace tarnwell::linuxtool
