// bench_rss OUTFILE PROGRAM [ARGS...]: runs PROGRAM and writes its peak resident memory
// (ru_maxrss in KiB, the program and the commands it waited for) and its exit status to
// OUTFILE as "maxrss_kib=N status=S".
//
// The program is forked from this small process rather than from the benchmark driver:
// the kernel carries a parent's high-water mark across fork and exec into the child's
// figure, so a large driver would hide the program's own peak.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: bench_rss OUTFILE PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("bench_rss: fork");
        return 2;
    }
    if (pid == 0) {
        execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("bench_rss: wait4");
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(out, "maxrss_kib=%ld status=%d\n", usage.ru_maxrss, code);
    std::fclose(out);
    return code;
}
