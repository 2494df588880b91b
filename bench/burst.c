/* Burst client of the benchmarks: many connections opened at the same
 * moment, from one thread (non-blocking sockets and epoll).
 *
 *   burst fetch HOST PORT PATH CLIENTS SECONDS
 *     every client sends one GET and reads the answer until the server
 *     closes; an answer counts when its status is 200 and its body has the
 *     Content-Length it announced. Gives up after SECONDS.
 *   burst silent HOST PORT CLIENTS SECONDS
 *     every client connects and sends nothing; once every connect is done
 *     (or 10 s have passed) it prints "held", keeps the connections open
 *     for SECONDS, then closes them.
 *   burst slow HOST PORT PATH CLIENTS SECONDS
 *     every client sends one GET, then reads its answer at one byte per
 *     second; once every answer has begun to arrive (or 30 s have passed)
 *     it prints "held", reads on for SECONDS (or until it is ended), then
 *     closes them.
 *
 * Prints one line of key=value figures: connects that took longer than
 * 900 ms (a dropped SYN or handshake, retried by the kernel after a
 * second), the slowest connect, and for fetch how many answers were whole,
 * reset, short or missing at the end.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum state { CONNECTING, SENDING, READING, DONE };
enum outcome { NONE, WHOLE, RESET, SHORT, REFUSED };

struct client {
  int fd;
  enum state state;
  enum outcome outcome;
  double started;
  size_t sent;
  size_t received;
  size_t header_end;   /* bytes of the header block, 0 until seen */
  long long length;    /* Content-Length, -1 unknown */
  int status;
  char head[4096];
  size_t head_used;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void parse_head(struct client *c) {
  c->head[c->head_used < sizeof c->head ? c->head_used : sizeof c->head - 1] = 0;
  char *end = strstr(c->head, "\r\n\r\n");
  if (end == NULL) return;
  c->header_end = (size_t)(end - c->head) + 4;
  sscanf(c->head, "HTTP/%*s %d", &c->status);
  c->length = -1;
  for (char *line = strstr(c->head, "\r\n"); line != NULL && line < end; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "Content-Length:", 15) == 0) c->length = atoll(line + 17);
  }
}

static void finish(struct client *c, enum outcome outcome, int ep) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  c->fd = -1;
  c->state = DONE;
  c->outcome = outcome;
}

int main(int argc, char **argv) {
  int slow = argc == 7 && strcmp(argv[1], "slow") == 0;
  int fetch = argc == 7 && strcmp(argv[1], "fetch") == 0;
  int silent = argc == 6 && strcmp(argv[1], "silent") == 0;
  if (!fetch && !silent && !slow) {
    fprintf(stderr, "usage: burst fetch HOST PORT PATH CLIENTS SECONDS | burst silent HOST PORT CLIENTS SECONDS"
                    " | burst slow HOST PORT PATH CLIENTS SECONDS\n");
    return 2;
  }
  const char *path = silent ? "/" : argv[4];
  int count = atoi(argv[silent ? 4 : 5]);
  double seconds = atof(argv[silent ? 5 : 6]);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[3]))};
  inet_pton(AF_INET, argv[2], &address.sin_addr);
  char request[1024];
  int request_length = snprintf(request, sizeof request,
                                "GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n", path, argv[2], argv[3]);

  struct client *clients = calloc((size_t)count, sizeof *clients);
  int ep = epoll_create1(0);
  double start = now();
  for (int i = 0; i < count; ++i) {
    struct client *c = &clients[i];
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    c->started = now();
    c->length = -1;
    if (c->fd < 0) {
      c->state = DONE;
      c->outcome = REFUSED;
      continue;
    }
    if (connect(c->fd, (struct sockaddr *)&address, sizeof address) != 0 && errno != EINPROGRESS) {
      close(c->fd);
      c->fd = -1;
      c->state = DONE;
      c->outcome = REFUSED;
      continue;
    }
    struct epoll_event e = {.events = EPOLLOUT, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
  }

  int slow_connects = 0, connected = 0;
  double slowest = 0;
  int open = count;
  for (int i = 0; i < count; ++i) open -= clients[i].state == DONE;
  int pending_connects = open;
  char buffer[65536];
  struct epoll_event ready[512];
  double deadline = start + (fetch ? seconds : slow ? 30.0 : 10.0);
  int answering = 0; /* slow: answers that have begun to arrive */
  while (fetch ? open > 0 : slow ? answering < open : pending_connects > 0) {
    double left = deadline - now();
    if (left <= 0) break;
    int n = epoll_wait(ep, ready, 512, (int)(left * 1000) + 1);
    for (int i = 0; i < n; ++i) {
      struct client *c = ready[i].data.ptr;
      if (c->state == DONE) continue;
      if (c->state == CONNECTING) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &size);
        --pending_connects;
        if (error != 0) {
          finish(c, REFUSED, ep);
          --open;
          continue;
        }
        double took = now() - c->started;
        if (took > slowest) slowest = took;
        if (took > 0.9) ++slow_connects;
        ++connected;
        if (silent) {
          struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
          c->state = READING;
          continue;
        }
        c->state = SENDING;
      }
      if (c->state == SENDING) {
        ssize_t put = send(c->fd, request + c->sent, (size_t)request_length - c->sent, MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN) {
          finish(c, RESET, ep);
          --open;
          continue;
        }
        if (put > 0) c->sent += (size_t)put;
        if (c->sent == (size_t)request_length) {
          struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
          c->state = READING;
        }
        continue;
      }
      /* READING */
      if (slow) {
        /* The answer has begun: from now on it is read one byte a second. */
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
        ++answering;
        continue;
      }
      for (;;) {
        ssize_t got = recv(c->fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          if (c->header_end == 0 && c->head_used < sizeof c->head - 1) {
            size_t take = (size_t)got < sizeof c->head - 1 - c->head_used ? (size_t)got : sizeof c->head - 1 - c->head_used;
            memcpy(c->head + c->head_used, buffer, take);
            c->head_used += take;
            parse_head(c);
          }
          c->received += (size_t)got;
          continue;
        }
        if (got < 0 && errno == EAGAIN) break;
        if (got < 0) {
          finish(c, RESET, ep);
        } else {
          int whole = c->status == 200 && c->header_end > 0 &&
                      (c->length < 0 || (long long)(c->received - c->header_end) == c->length);
          finish(c, whole ? WHOLE : SHORT, ep);
        }
        --open;
        break;
      }
    }
  }

  if (silent) {
    printf("held connected=%d\n", connected);
    fflush(stdout);
    struct timespec hold = {.tv_sec = (time_t)seconds, .tv_nsec = (long)((seconds - (double)(time_t)seconds) * 1e9)};
    nanosleep(&hold, NULL);
  }
  int reading = 0; /* slow: connections still open at the end */
  if (slow) {
    printf("held connected=%d answering=%d\n", connected, answering);
    fflush(stdout);
    double until = now() + seconds;
    while (now() < until) {
      for (int i = 0; i < count; ++i) {
        struct client *c = &clients[i];
        if (c->fd < 0 || c->state != READING) continue;
        char byte;
        ssize_t got = recv(c->fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          close(c->fd);
          c->fd = -1;
          c->state = DONE;
        }
      }
      struct timespec second = {.tv_sec = 1};
      nanosleep(&second, NULL);
    }
    for (int i = 0; i < count; ++i) reading += clients[i].fd >= 0;
  }
  int whole = 0, reset = 0, short_answers = 0, refused = 0, unanswered = 0;
  for (int i = 0; i < count; ++i) {
    switch (clients[i].outcome) {
      case WHOLE: ++whole; break;
      case RESET: ++reset; break;
      case SHORT: ++short_answers; break;
      case REFUSED: ++refused; break;
      case NONE: ++unanswered; break;
    }
    if (clients[i].fd >= 0) close(clients[i].fd);
  }
  if (silent) {
    printf("clients=%d connected=%d refused=%d slow_connects=%d slowest_connect_ms=%.0f\n", count, connected,
           refused, slow_connects, slowest * 1000);
  } else if (slow) {
    printf("clients=%d connected=%d answering=%d still_open=%d refused=%d slow_connects=%d\n", count, connected,
           answering, reading, refused, slow_connects);
  } else {
    printf("clients=%d whole=%d reset=%d short=%d refused=%d unanswered=%d slow_connects=%d "
           "slowest_connect_ms=%.0f seconds=%.2f\n",
           count, whole, reset, short_answers, refused, unanswered, slow_connects, slowest * 1000, now() - start);
  }
  free(clients);
  return 0;
}
