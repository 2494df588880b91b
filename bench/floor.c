/* The floor of the benchmarks: the least a server can do for one request
 * per connection on this machine. Two threads, each with its own listening
 * socket on the same port (SO_REUSEPORT) and its own epoll set; each
 * connection is accepted, read once, answered with a fixed 1 KiB body and
 * closed. It parses nothing and serves nothing else.
 *
 *   floor PORT
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static char answer[2048];
static size_t answer_length;
static int port;

static int listening_socket(void) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 4096) != 0) {
    perror("floor: bind/listen");
    exit(1);
  }
  return s;
}

static void *serve(void *unused) {
  (void)unused;
  int listener = listening_socket();
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event e = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &e);
  struct epoll_event ready[256];
  char buffer[4096];
  for (;;) {
    int n = epoll_wait(ep, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      if (read(fd, buffer, sizeof buffer) > 0) {
        ssize_t ignored = write(fd, answer, answer_length);
        (void)ignored;
      }
      close(fd);
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor PORT\n");
    return 2;
  }
  port = atoi(argv[1]);
  char body[1024];
  memset(body, 'a', sizeof body);
  answer_length = (size_t)snprintf(answer, sizeof answer,
                                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                                   "Content-Length: 1024\r\n\r\n");
  memcpy(answer + answer_length, body, sizeof body);
  answer_length += sizeof body;
  pthread_t second;
  pthread_create(&second, NULL, serve, NULL);
  serve(NULL);
  return 0;
}
