// A point-to-point IP link between two network namespaces made of two TUN
// devices and this process, which carries every packet across with the loss,
// delay and jitter it is told, in both directions. The test network uses it
// instead of `tc netem`, which not every kernel has (CI machines without the
// sch_netem module among them); it needs only TUN devices.
//
//   lossy_link NS_A DEV_A NS_B DEV_B [SEED]
//
// Creates DEV_A in /run/netns/NS_A and DEV_B in /run/netns/NS_B (the caller
// gives them addresses and brings them up), prints "ready", then reads
// commands on stdin, one a line, and answers each with "ok" (or "error ..."):
//   set LOSS_PERCENT DELAY_MS JITTER_MS   each direction loses that share of
//                                         packets and delays the others by
//                                         DELAY ± JITTER (uniform, order kept)
//   cut / cut udp / mend                  every packet / every UDP packet is
//                                         dropped (TCP still carried) / all carried
//   stats                                 "stats SENT_AB LOST_AB SENT_BA LOST_BA"
// Ends on end of input or SIGTERM; the devices go with it.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_PACKET 65536
#define QUEUE_LIMIT 4096

struct packet {
  uint64_t due_ns;
  size_t length;
  unsigned char *data;
};

// A first-in first-out ring per direction: due times only grow, so the head is
// always the next packet to leave.
struct direction {
  int in_fd;
  int out_fd;
  struct packet ring[QUEUE_LIMIT];
  size_t head;
  size_t count;
  uint64_t last_due_ns;
  unsigned long sent;
  unsigned long lost;
};

static volatile sig_atomic_t stopping = 0;
static double loss_percent = 0;
static double delay_ms = 0;
static double jitter_ms = 0;
enum { CARRY_ALL, CUT_ALL, CUT_UDP };
static int cut = CARRY_ALL;
static uint64_t rng_state = 0x9e3779b97f4a7c15ULL;

static void on_signal(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static int is_udp(const unsigned char *packet, size_t length) {
  if (length >= 20 && (packet[0] >> 4) == 4) return packet[9] == 17;
  if (length >= 40 && (packet[0] >> 4) == 6) return packet[6] == 17;
  return 0;
}

static int dropped_by_cut(const unsigned char *packet, size_t length) {
  return cut == CUT_ALL || (cut == CUT_UDP && is_udp(packet, length));
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// xorshift64*: a uniform number in [0, 1).
static double uniform(void) {
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return (double)((rng_state * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
}

static int open_tun_in(const char *netns, const char *name) {
  char path[256];
  snprintf(path, sizeof path, "/run/netns/%s", netns);
  int ns = open(path, O_RDONLY | O_CLOEXEC);
  if (ns < 0) {
    fprintf(stderr, "lossy_link: cannot open %s: %s\n", path, strerror(errno));
    return -1;
  }
  if (setns(ns, CLONE_NEWNET) != 0) {
    fprintf(stderr, "lossy_link: cannot enter %s: %s\n", netns, strerror(errno));
    close(ns);
    return -1;
  }
  close(ns);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "lossy_link: cannot open /dev/net/tun: %s\n", strerror(errno));
    return -1;
  }
  struct ifreq request;
  memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (strlen(name) >= IFNAMSIZ) {
    fprintf(stderr, "lossy_link: device name too long: %s\n", name);
    close(fd);
    return -1;
  }
  strcpy(request.ifr_name, name);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    fprintf(stderr, "lossy_link: cannot create %s in %s: %s\n", name, netns, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Reads every waiting packet of one direction and queues or drops it.
static void take_in(struct direction *d, unsigned char *buffer) {
  for (;;) {
    ssize_t n = read(d->in_fd, buffer, MAX_PACKET);
    if (n <= 0) return;
    if (dropped_by_cut(buffer, (size_t)n) || uniform() * 100.0 < loss_percent || d->count == QUEUE_LIMIT) {
      d->lost += 1;
      continue;
    }
    double offset_ms = delay_ms + (jitter_ms > 0 ? (uniform() * 2.0 - 1.0) * jitter_ms : 0);
    if (offset_ms < 0) offset_ms = 0;
    uint64_t due = now_ns() + (uint64_t)(offset_ms * 1e6);
    if (due < d->last_due_ns) due = d->last_due_ns;
    d->last_due_ns = due;
    struct packet *slot = &d->ring[(d->head + d->count) % QUEUE_LIMIT];
    slot->data = malloc((size_t)n);
    if (!slot->data) {
      d->lost += 1;
      continue;
    }
    memcpy(slot->data, buffer, (size_t)n);
    slot->length = (size_t)n;
    slot->due_ns = due;
    d->count += 1;
  }
}

// Sends the packets whose time has come; returns the time until the next one (ms, -1 when none).
static int send_due(struct direction *d) {
  uint64_t now = now_ns();
  while (d->count > 0) {
    struct packet *p = &d->ring[d->head];
    if (p->due_ns > now) return (int)((p->due_ns - now) / 1000000ULL) + 1;
    if (dropped_by_cut(p->data, p->length)) {
      d->lost += 1;
    } else if (write(d->out_fd, p->data, p->length) == (ssize_t)p->length) {
      d->sent += 1;
    } else {
      d->lost += 1;  // the far device is down: the packet is gone, as on a wire
    }
    free(p->data);
    d->head = (d->head + 1) % QUEUE_LIMIT;
    d->count -= 1;
  }
  return -1;
}

static void command(char *line, struct direction *ab, struct direction *ba) {
  double loss, delay, jitter;
  if (sscanf(line, "set %lf %lf %lf", &loss, &delay, &jitter) == 3) {
    if (loss < 0 || loss > 100 || delay < 0 || delay > 10000 || jitter < 0 || jitter > delay) {
      printf("error out of range\n");
    } else {
      loss_percent = loss;
      delay_ms = delay;
      jitter_ms = jitter;
      printf("ok\n");
    }
  } else if (strcmp(line, "cut") == 0) {
    cut = CUT_ALL;
    printf("ok\n");
  } else if (strcmp(line, "cut udp") == 0) {
    cut = CUT_UDP;
    printf("ok\n");
  } else if (strcmp(line, "mend") == 0) {
    cut = CARRY_ALL;
    printf("ok\n");
  } else if (strcmp(line, "stats") == 0) {
    printf("stats %lu %lu %lu %lu\n", ab->sent, ab->lost, ba->sent, ba->lost);
  } else {
    printf("error unknown command\n");
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: lossy_link NS_A DEV_A NS_B DEV_B [SEED]\n");
    return 2;
  }
  if (argc == 6) rng_state = strtoull(argv[5], NULL, 10) | 1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  signal(SIGPIPE, SIG_IGN);

  int fd_a = open_tun_in(argv[1], argv[2]);
  if (fd_a < 0) return 1;
  int fd_b = open_tun_in(argv[3], argv[4]);
  if (fd_b < 0) return 1;

  static struct direction ab, ba;
  ab.in_fd = fd_a;
  ab.out_fd = fd_b;
  ba.in_fd = fd_b;
  ba.out_fd = fd_a;
  static unsigned char buffer[MAX_PACKET];
  static char line[256];
  size_t line_length = 0;

  printf("ready\n");
  fflush(stdout);

  while (!stopping) {
    int wait_ab = send_due(&ab);
    int wait_ba = send_due(&ba);
    int timeout = wait_ab < 0 ? wait_ba : (wait_ba < 0 || wait_ab < wait_ba ? wait_ab : wait_ba);
    struct pollfd fds[3] = {
      {.fd = fd_a, .events = POLLIN},
      {.fd = fd_b, .events = POLLIN},
      {.fd = STDIN_FILENO, .events = POLLIN},
    };
    int ready = poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("lossy_link: poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) take_in(&ab, buffer);
    if (fds[1].revents & POLLIN) take_in(&ba, buffer);
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(STDIN_FILENO, line + line_length, sizeof line - 1 - line_length);
      if (n <= 0) break;
      line_length += (size_t)n;
      line[line_length] = '\0';
      char *end;
      while ((end = strchr(line, '\n')) != NULL) {
        *end = '\0';
        command(line, &ab, &ba);
        size_t rest = line_length - (size_t)(end + 1 - line);
        memmove(line, end + 1, rest);
        line_length = rest;
        line[line_length] = '\0';
      }
      if (line_length == sizeof line - 1) line_length = 0;  // an overlong line is dropped
    }
  }
  return 0;
}
