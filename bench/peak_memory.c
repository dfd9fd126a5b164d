// SPDX-License-Identifier: MIT
/* Runs a program with its output on /dev/null and prints its peak resident memory in KiB.

   A process's peak includes what it held before exec, so the measuring process must be
   smaller than what it measures: this one is plain C, linked statically. Most of a small
   program's resident memory is its own code, mapped from the page cache in blocks whose
   size depends on how the file happens to be cached; the executable is therefore dropped
   from the page cache first, so that every run starts it cold and the figure repeats. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: peak_memory PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const int executable = open(argv[1], O_RDONLY);
  if (executable < 0) return 1;
  posix_fadvise(executable, 0, 0, POSIX_FADV_DONTNEED);
  close(executable);

  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) < 0) return 1;
  printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
