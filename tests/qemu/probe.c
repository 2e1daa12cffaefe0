// Guest helper of the QEMU measurements, built static for the initramfs (busybox can neither
// open a node with chosen flags nor time a command finer than a second).
//
//   probe mark SGNODE N               INQUIRY with allocation length N: a marker that QEMU's
//                                     trace of the drive shows between the guest's steps
//   probe open PATH FLAGS SGNODE N    marker N, open(PATH, FLAGS), marker N+1, close, marker
//                                     N+2; FLAGS: rdonly|rdwr and nonblock, excl (comma list)
//   probe time PROGRAM ARGS...        runs the program, prints its wall time in microseconds
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int mark(const char* node, int n) {
  if (strcmp(node, "-") == 0) return 0;
  int fd = open(node, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "probe: %s: %s\n", node, strerror(errno));
    return 1;
  }
  unsigned char cdb[6] = {0x12, 0, 0, 0, (unsigned char)n, 0}, data[255], sense[32];
  sg_io_hdr_t io;
  memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.cmdp = cdb;
  io.cmd_len = sizeof cdb;
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.dxferp = data;
  io.dxfer_len = (unsigned)n;
  io.sbp = sense;
  io.mx_sb_len = sizeof sense;
  io.timeout = 10000;
  int rc = ioctl(fd, SG_IO, &io);
  close(fd);
  if (rc < 0) fprintf(stderr, "probe: marker %d: %s\n", n, strerror(errno));
  return rc < 0;
}

static int open_close(const char* path, const char* flags, const char* node, int n) {
  int how = strstr(flags, "rdwr") ? O_RDWR : O_RDONLY;
  if (strstr(flags, "nonblock")) how |= O_NONBLOCK;
  if (strstr(flags, "excl")) how |= O_EXCL;
  mark(node, n);
  int fd = open(path, how);
  int err = errno;
  mark(node, n + 1);
  if (fd < 0) {
    printf("open %s %s: %s (%s)\n", path, flags, strerror(err),
           err == EBUSY       ? "EBUSY"
           : err == ENOMEDIUM ? "ENOMEDIUM"
                              : "errno");
  } else {
    printf("open %s %s: ok\n", path, flags);
    close(fd);
  }
  mark(node, n + 2);
  return 0;
}

static int time_program(char** argv) {
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return 1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long long us = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
  printf("%lld %d\n", us, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "mark") == 0) return mark(argv[2], atoi(argv[3]));
  if (argc == 6 && strcmp(argv[1], "open") == 0)
    return open_close(argv[2], argv[3], argv[4], atoi(argv[5]));
  if (argc >= 3 && strcmp(argv[1], "time") == 0) return time_program(argv + 2);
  fprintf(stderr, "usage: probe mark SGNODE N | open PATH FLAGS SGNODE N | time PROGRAM...\n");
  return 2;
}
