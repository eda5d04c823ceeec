// Stands in for the privileged worker in tests. Everything it does is prepared beside its own
// executable (each test copies it into a directory of its own): it records the arguments it was
// given in "<exe>.argv" (NUL-separated), copies "<exe>.out" to standard output in one write, and
// ends as "<exe>.end" says: "exit N" or "kill" (killed by SIGKILL). Without an end file it exits 0.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    if (length <= 0) {
        return 2;
    }
    self.resize(static_cast<std::size_t>(length));

    {
        std::ofstream record(self + ".argv", std::ios::binary);
        for (int i = 0; i < argc; ++i) {
            record << argv[i] << '\0';
        }
    }
    writeAll(STDOUT_FILENO, readFile(self + ".out"));

    const std::string end = readFile(self + ".end");
    if (end.rfind("kill", 0) == 0) {
        ::raise(SIGKILL);
    }
    if (end.rfind("exit ", 0) == 0) {
        return std::atoi(end.c_str() + 5);
    }
    return 0;
}
