/* The floor for the helper's request work: a Unix-socket server that gives
 * every connection a thread of its own, reads one line, writes it back and
 * closes, as the helper does with a `status` request, minus the peer check,
 * the parsing and the tunnel state.
 *
 *   corvex-bench-echo SOCKET_PATH
 *
 * Writes "listening" to standard error once the socket accepts.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void *serve(void *arg) {
  int fd = (int)(intptr_t)arg;
  char line[1024];
  size_t used = 0;
  while (used < sizeof line) {
    ssize_t got = read(fd, line + used, sizeof line - used);
    if (got <= 0) break;
    used += (size_t)got;
    if (memchr(line + used - (size_t)got, '\n', (size_t)got)) {
      size_t done = 0;
      while (done < used) {
        ssize_t put = write(fd, line + done, used - done);
        if (put <= 0) break;
        done += (size_t)put;
      }
      break;
    }
  }
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: corvex-bench-echo SOCKET_PATH\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    perror("corvex-bench-echo");
    return 1;
  }
  fprintf(stderr, "listening\n");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("corvex-bench-echo: accept");
      return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, &attr, serve, (void *)(intptr_t)fd) != 0) close(fd);
  }
}
