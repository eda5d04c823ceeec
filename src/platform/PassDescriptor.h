#pragma once

// Handing an open descriptor to another process over a Unix socket (SCM_RIGHTS): how the window
// or the command line gives the privileged worker the pipe of an image it opened as its user, so
// that the worker never opens a path the user named. The socket is the worker's standard input,
// which the elevation program passes through as it is (it closes every descriptor above 2).
// Qt-free.
namespace tarnwell::platform {

// Sends `fd` with one marker byte. 0, or -errno.
int sendDescriptor(int socket, int fd);

// Receives one descriptor sent by sendDescriptor, close-on-exec. The descriptor, or -errno:
// -EBADMSG when the message is not exactly one marker byte with exactly one descriptor (any
// descriptors that came with it are closed), -ENODATA at end of file.
int receiveDescriptor(int socket);

}  // namespace tarnwell::platform
