// A FUSE file system for the root-only tests whose driver stops answering: one regular file,
// "file", that answers every request until the program gets SIGUSR1; from then on every request
// about "file" (getattr above all) waits until the program is killed. It stands for a user's FUSE
// mount whose server stalls, which must not hold up a root tool that only looks at what processes
// hold open.
//
//   tarnwell-stalling-fs MOUNTPOINT -f [-o OPTIONS]
//
// Attributes are never cached (attr_timeout and entry_timeout 0), so a stat() of the file always
// reaches the driver.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace {

std::atomic<bool> stalled{false};

constexpr const char* kFilePath = "/file";

void stall()
{
    while (stalled.load()) {
        ::pause();
    }
}

void* doInit(struct fuse_conn_info*, struct fuse_config* config)
{
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int doGetattr(const char* path, struct stat* st, struct fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kFilePath) == 0) {
        stall();
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int doOpen(const char* path, struct fuse_file_info*)
{
    if (std::strcmp(path, kFilePath) != 0) {
        return -ENOENT;
    }
    stall();
    return 0;
}

int doRead(const char*, char*, size_t, off_t, struct fuse_file_info*)
{
    stall();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    struct sigaction action = {};
    action.sa_handler = [](int) { stalled.store(true); };
    ::sigaction(SIGUSR1, &action, nullptr);
    struct fuse_operations operations = {};
    operations.init = doInit;
    operations.getattr = doGetattr;
    operations.open = doOpen;
    operations.read = doRead;
    return fuse_main(argc, argv, &operations, nullptr);
}
