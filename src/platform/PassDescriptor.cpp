/*
 * Passes an open descriptor over a Unix socket as control data beside a one-byte message. The
 * receiver unpacks the descriptors a message brought before it judges the message, so that a
 * refusal can close them. Neither side closes the socket, and the sender's own `fd` stays open
 * too.
 */
#include "platform/PassDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwell::platform {

namespace {

constexpr char kMarker = 'D';

}  // namespace

int sendDescriptor(int socket, int fd)
{
    char marker = kMarker;
    iovec part{&marker, 1};
    // Aligned because the CMSG macros place a cmsghdr directly in these bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts; the receiver works out the
    // number of descriptors from this length.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    for (;;) {
        // With MSG_NOSIGNAL a closed peer gives -EPIPE here instead of a SIGPIPE that could end
        // the process.
        if (::sendmsg(socket, &message, MSG_NOSIGNAL) == 1) {
            return 0;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

int receiveDescriptor(int socket)
{
    char marker = 0;
    iovec part{&marker, 1};
    // Room for more than one, so that extra descriptors arrive (and are closed) rather than
    // being cut off unseen.
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    for (;;) {
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n >= 0 || errno != EINTR) {
            break;
        }
    }
    if (n < 0) {
        return -errno;
    }
    int received = -1;
    int count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // What follows the header is packed ints: 8 bytes of them with a 4-byte int make two
        // descriptors.
        const std::size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < fds; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (count++ == 0) {
                received = fd;
            } else {
                ::close(fd);
            }
        }
    }
    if (n == 0 && count == 0) {
        return -ENODATA;
    }
    // A descriptor that came without its byte ends here, not as end of file, and the one kept
    // above is closed.
    if (n != 1 || marker != kMarker || count != 1 || (message.msg_flags & MSG_CTRUNC) != 0) {
        if (received >= 0) {
            ::close(received);
        }
        return -EBADMSG;
    }
    return received;
}

}  // namespace tarnwell::platform
