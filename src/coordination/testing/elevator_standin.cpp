// Stands in for the elevation program in tests. Like it, it runs the program named by its first
// argument with the arguments after it, the program's path becoming its argv[0]. With
// TARNWELL_TEST_ELEVATOR_REFUSE set it prints nothing and exits with that status instead, as the
// elevation program does when its prompt is dismissed (126) or the user is not authorised (127).
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (const char* refuse = std::getenv("TARNWELL_TEST_ELEVATOR_REFUSE")) {
        return std::atoi(refuse);
    }
    if (argc < 2) {
        return 127;
    }
    ::execv(argv[1], argv + 1);
    return 127;
}
