// A stand-in for a run-queue program: appends "<name> <pid>" to the file named
// by its first argument, then waits for a signal, or ends at once when its
// second argument is "exit".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *slash = std::strrchr(argv[0], '/');
    const char *name = slash ? slash + 1 : argv[0];
    if (FILE *f = std::fopen(argv[1], "a")) {
        std::fprintf(f, "%s %ld\n", name, static_cast<long>(getpid()));
        std::fclose(f);
    }
    if (argc > 2 && std::strcmp(argv[2], "exit") == 0)
        return 0;
    for (;;)
        pause();
}
