// A stand-in for a run-queue program: appends "<name> <pid>" to the file named
// by its first argument, then waits for a signal, or ends at once when its
// second argument is "exit" (saying so on its error output). SIGTERM appends "<name> <pid> TERM" and ends it,
// unless the second argument is "stubborn": then SIGTERM is only noted and
// the program waits on for SIGKILL.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int s_log = -1;
char s_termLine[320];
size_t s_termLength = 0;
bool s_stubborn = false;

extern "C" void onTerm(int)
{
    if (s_log >= 0) {
        ssize_t ignored = ::write(s_log, s_termLine, s_termLength);
        (void)ignored;
    }
    if (!s_stubborn)
        _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *slash = std::strrchr(argv[0], '/');
    const char *name = slash ? slash + 1 : argv[0];
    const bool exitAtOnce = argc > 2 && std::strcmp(argv[2], "exit") == 0;
    if (!exitAtOnce) {
        // The handler is set before the start line is written: a child seen
        // started notes every SIGTERM.
        s_stubborn = argc > 2 && std::strcmp(argv[2], "stubborn") == 0;
        const int n = std::snprintf(s_termLine, sizeof s_termLine, "%s %ld TERM\n", name, static_cast<long>(getpid()));
        s_termLength = n > 0 ? size_t(n) < sizeof s_termLine ? size_t(n) : sizeof s_termLine - 1 : 0;
        s_log = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        struct sigaction action = {};
        action.sa_handler = onTerm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    if (FILE *f = std::fopen(argv[1], "a")) {
        std::fprintf(f, "%s %ld\n", name, static_cast<long>(getpid()));
        std::fclose(f);
    }
    if (exitAtOnce) {
        // What a program says before its own log opens goes to its error
        // output, which the manager keeps.
        std::fprintf(stderr, "%s %ld: ends at once\n", name, static_cast<long>(getpid()));
        return 0;
    }
    for (;;)
        pause();
}
