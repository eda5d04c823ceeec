// Stands in for the elevation program in tests. Like it, it takes its own options first (those
// starting with "--"), then runs the program named by the next argument with the arguments after
// it, the program's path becoming its argv[0]. With TARNWELL_TEST_ELEVATOR_OPTIONS set it writes
// the options it was given to that file, one a line. With TARNWELL_TEST_ELEVATOR_REFUSE set it
// prints nothing on standard output and exits with that status instead, as the elevation program
// does when its prompt is dismissed (126) or the user is not authorised (127), after writing
// TARNWELL_TEST_ELEVATOR_SAY (if set) on standard error, as it explains itself there. With
// TARNWELL_TEST_ELEVATOR_INTERRUPT set it sends itself SIGINT before it runs anything, as the
// terminal does when Ctrl-C is pressed at the prompt: it ends there unless the signal is blocked.
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    int first = 1;
    std::FILE* options = nullptr;
    if (const char* path = std::getenv("TARNWELL_TEST_ELEVATOR_OPTIONS")) {
        options = std::fopen(path, "w");
    }
    while (first < argc && std::strncmp(argv[first], "--", 2) == 0) {
        if (options != nullptr) {
            std::fprintf(options, "%s\n", argv[first]);
        }
        ++first;
    }
    if (options != nullptr) {
        std::fclose(options);
    }
    if (std::getenv("TARNWELL_TEST_ELEVATOR_INTERRUPT") != nullptr) {
        std::raise(SIGINT);
    }
    if (const char* refuse = std::getenv("TARNWELL_TEST_ELEVATOR_REFUSE")) {
        if (const char* say = std::getenv("TARNWELL_TEST_ELEVATOR_SAY")) {
            std::fprintf(stderr, "%s\n", say);
        }
        return std::atoi(refuse);
    }
    if (first >= argc) {
        return 127;
    }
    ::execv(argv[first], argv + first);
    return 127;
}
