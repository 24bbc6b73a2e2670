/* The floor bench/files measures the shell's file transfers against: what a
 * plain program does with the same file.
 *
 *   bench-file-floor read PATH RUNS    read() the whole file into fresh memory
 *   bench-file-floor write PATH RUNS   write the file's bytes to a temporary file
 *                                      beside it, fsync, rename over PATH.tmp-target
 *
 * Prints one MB/s figure per run, one a line. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* Fresh memory, as a page's new array is: mapped anew, untouched. */
static char *fresh(size_t size) {
  void *p = mmap(NULL, size ? size : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  return p;
}

static size_t read_whole(const char *path, char *into, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    exit(1);
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, into + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(fd);
  return done;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s read|write PATH RUNS\n", argv[0]);
    return 2;
  }
  const char *path = argv[2];
  int runs = atoi(argv[3]);
  struct stat info;
  if (stat(path, &info) != 0) {
    perror(path);
    return 1;
  }
  size_t size = (size_t)info.st_size;
  if (strcmp(argv[1], "read") == 0) {
    for (int i = 0; i < runs; i++) {
      char *into = fresh(size);
      double start = now();
      size_t got = read_whole(path, into, size);
      double took = now() - start;
      munmap(into, size ? size : 1);
      if (got != size) return 1;
      printf("%.1f\n", size / 1e6 / took);
    }
    return 0;
  }
  char *bytes = fresh(size);
  if (read_whole(path, bytes, size) != size) return 1;
  char temporary[4096], target[4096];
  snprintf(temporary, sizeof temporary, "%s.floor.tmp", path);
  snprintf(target, sizeof target, "%s.floor", path);
  for (int i = 0; i < runs; i++) {
    double start = now();
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd, bytes + done, size - done);
      if (n <= 0) return 1;
      done += (size_t)n;
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temporary, target) != 0) return 1;
    printf("%.1f\n", size / 1e6 / (now() - start));
  }
  unlink(target);
  return 0;
}
