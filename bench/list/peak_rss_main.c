/* peak-rss OUTFILE PROGRAM [ARG...]: runs PROGRAM to its exit and writes its
 * peak resident size in KiB to OUTFILE. A small process of its own starts
 * PROGRAM, so that the figure is PROGRAM's and not that of a big process
 * that happened to start it (a new program inherits the peak of the memory
 * it was started from). Exits with PROGRAM's status. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    pid_t pid;
    int status = 0;
    struct rusage usage;
    FILE *out;
    if (argc < 3) {
        fprintf(stderr, "usage: peak-rss OUTFILE PROGRAM [ARG...]\n");
        return 2;
    }
    pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    if (wait4(pid, &status, 0, &usage) != pid || (out = fopen(argv[1], "w")) == NULL) {
        return 2;
    }
    fprintf(out, "%ld\n", usage.ru_maxrss);
    if (fclose(out) != 0) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
