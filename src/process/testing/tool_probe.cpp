// A small program the process runner's tests start as a tool. Its first argument picks what it
// does; the tests assert the exact result.
//
//   stdout TEXT            write TEXT to standard output
//   stderr TEXT            write TEXT to error output
//   exit N                 exit with status N
//   signal N               end itself with signal N
//   bulk FIRST N           write N bytes to FIRST ("stdout" or "stderr"), then N to the other
//   env                    print each environment entry on its own line
//   args                   print each argument after the first on its own line
//   invalid-utf8           write bytes that are not valid UTF-8 to error output
//   fds                    print the number of each open descriptor on its own line
//   stdin                  print what descriptor 0 refers to
//   hang                   write a line to standard output, then wait for ever
//   orphan                 leave a child that holds both outputs open for ever, then exit 0
//   orphan-stderr          the same, the child holding only the error output
//   escape SECONDS         leave a child in a session of its own (out of the process group)
//                          that holds both outputs open for SECONDS, then exit 0
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            std::_Exit(100);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void printLine(std::string_view text)
{
    writeAll(STDOUT_FILENO, std::string(text) + "\n");
}

int usage()
{
    writeAll(STDERR_FILENO, "tool_probe: unknown behaviour\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    const std::string_view behaviour = argv[1];
    if (behaviour == "stdout" && argc == 3) {
        writeAll(STDOUT_FILENO, argv[2]);
    } else if (behaviour == "stderr" && argc == 3) {
        writeAll(STDERR_FILENO, argv[2]);
    } else if (behaviour == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    } else if (behaviour == "signal" && argc == 3) {
        std::raise(std::atoi(argv[2]));
        return 99;  // only reached when the signal did not end the process
    } else if (behaviour == "bulk" && argc == 4) {
        const int first = std::string_view(argv[2]) == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
        const int second = first == STDERR_FILENO ? STDOUT_FILENO : STDERR_FILENO;
        const std::string block(std::strtoul(argv[3], nullptr, 10), 'x');
        writeAll(first, block);
        writeAll(second, block);
    } else if (behaviour == "env" && argc == 2) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            printLine(*entry);
        }
    } else if (behaviour == "args") {
        for (int i = 2; i < argc; ++i) {
            printLine(argv[i]);
        }
    } else if (behaviour == "invalid-utf8" && argc == 2) {
        writeAll(STDERR_FILENO, "bad \xFF byte, cut \xE2\x82");
    } else if (behaviour == "fds" && argc == 2) {
        DIR* directory = ::opendir("/proc/self/fd");
        if (directory == nullptr) {
            return 101;
        }
        std::vector<std::string> numbers;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && std::stoi(name) != ::dirfd(directory)) {
                numbers.push_back(name);
            }
        }
        ::closedir(directory);
        for (const std::string& number : numbers) {
            printLine(number);
        }
    } else if (behaviour == "hang" && argc == 2) {
        printLine("started");
        for (;;) {
            ::pause();
        }
    } else if ((behaviour == "orphan" || behaviour == "orphan-stderr") && argc == 2) {
        if (::fork() == 0) {
            if (behaviour == "orphan-stderr") {
                ::close(STDOUT_FILENO);
            }
            for (;;) {
                ::pause();
            }
        }
    } else if (behaviour == "escape" && argc == 3) {
        if (::fork() == 0) {
            ::setsid();
            ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
            std::_Exit(0);
        }
    } else if (behaviour == "stdin" && argc == 2) {
        char target[4096];
        const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
        if (n < 0) {
            return 102;
        }
        printLine(std::string_view(target, static_cast<std::size_t>(n)));
    } else {
        return usage();
    }
    return 0;
}
