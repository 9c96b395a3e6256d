// lean_agent: the far end of the tunnel's benchmark, as little as a WebSocket agent can be,
// so that the plug-in's figures are not the sandbox agent's (Go, gorilla/websocket, a
// SHA-256 of every byte). It serves the agent's tunnel endpoint as the plug-in uses it:
//
//   GET /nimbara-tunnel/sink   unmasks every data frame and counts its bytes
//   GET /nimbara-tunnel/echo   sends every data frame's payload back as one binary frame
//
// pings are answered with pongs, a close frame with the same close frame, after which the
// agent half-closes, reads to the end and closes. Two plain TCP ports beside it, a sink and
// an echo, are the same services without WebSocket: the far end of the limit rows
// (loopback, socat). One thread per connection, blocking calls, no hashing.
//
// Standard output: first "ports <websocket> <tcp sink> <tcp echo>", then for every
// connection that ends "<service> <bytes> <unix ns>": what the service read and when it
// read the end (the close frame, or the end of the stream). It ends when its standard
// input closes.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kBuffer = 256 * 1024, kMaxRequest = 8192 };
enum service { kSink, kEcho };

static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;

static void report(const char* service, uint64_t bytes) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  pthread_mutex_lock(&report_lock);
  printf("%s %llu %lld\n", service, (unsigned long long)bytes,
         (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stdout);
  pthread_mutex_unlock(&report_lock);
}

static int write_all(int fd, const void* data, size_t size) {
  const char* p = data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

static int writev_all(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    while (count > 0 && (size_t)n >= iov->iov_len) {
      n -= (ssize_t)iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = (char*)iov->iov_base + n;
      iov->iov_len -= (size_t)n;
    }
  }
  return 0;
}

// Reads the rest of the stream and closes: closing with unread input would reset it.
static void drain_and_close(int fd, char* buffer) {
  shutdown(fd, SHUT_WR);
  while (read(fd, buffer, kBuffer) > 0) {
  }
  close(fd);
}

static void unmask(unsigned char* p, size_t n, const unsigned char mask[4], size_t phase) {
  unsigned char m[8];
  for (int i = 0; i < 8; ++i)
    m[i] = mask[(phase + (size_t)i) % 4];
  uint64_t wide;
  memcpy(&wide, m, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    w ^= wide;
    memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i)
    p[i] ^= m[i % 8];
}

// A server's frame header (final, unmasked) for a payload of n bytes; its length.
static size_t server_header(unsigned char* out, unsigned opcode, uint64_t n) {
  out[0] = (unsigned char)(0x80 | opcode);
  if (n < 126) {
    out[1] = (unsigned char)n;
    return 2;
  }
  if (n <= 0xffff) {
    out[1] = 126;
    out[2] = (unsigned char)(n >> 8);
    out[3] = (unsigned char)n;
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i)
    out[2 + i] = (unsigned char)(n >> (56 - 8 * i));
  return 10;
}

static const char* header_value(const char* request, const char* name, size_t* length) {
  size_t name_length = strlen(name);
  for (const char* line = strstr(request, "\r\n"); line != NULL; line = strstr(line, "\r\n")) {
    line += 2;
    if (strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
      const char* value = line + name_length + 1;
      while (*value == ' ' || *value == '\t')
        ++value;
      const char* end = strstr(value, "\r\n");
      *length = (size_t)(end - value);
      return value;
    }
  }
  return NULL;
}

static void base64(const unsigned char* in, size_t n, char* out) {
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
    if (i + 2 < n) v |= in[i + 2];
    out[o++] = digits[(v >> 18) & 63];
    out[o++] = digits[(v >> 12) & 63];
    out[o++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? digits[v & 63] : '=';
  }
  out[o] = '\0';
}

static int answer(int fd, const char* status) {
  char reply[256];
  int n = snprintf(reply, sizeof(reply),
                   "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  write_all(fd, reply, (size_t)n);
  return -1;
}

// Reads the opening handshake into buffer and answers it. Returns how many bytes of
// buffer (frames sent right after the request) follow it, or -1.
static long handshake(int fd, char* buffer, enum service* service) {
  size_t filled = 0;
  char* end = NULL;
  while (end == NULL) {
    if (filled == kMaxRequest) return answer(fd, "431 Request Header Fields Too Large");
    ssize_t n = read(fd, buffer + filled, kMaxRequest - filled);
    if (n <= 0) return -1;
    filled += (size_t)n;
    buffer[filled] = '\0';
    end = strstr(buffer, "\r\n\r\n");
  }
  end += 4;
  char saved = *end;
  *end = '\0';
  const char* path = "GET /nimbara-tunnel/";
  if (strncmp(buffer, path, strlen(path)) != 0) return answer(fd, "404 Not Found");
  const char* id = buffer + strlen(path);
  if (strncmp(id, "sink ", 5) == 0 || strncmp(id, "sink?", 5) == 0) {
    *service = kSink;
  } else if (strncmp(id, "echo ", 5) == 0 || strncmp(id, "echo?", 5) == 0) {
    *service = kEcho;
  } else {
    return answer(fd, "404 Not Found");
  }
  size_t key_length = 0;
  const char* key = header_value(buffer, "Sec-WebSocket-Key", &key_length);
  if (key == NULL || key_length > 64) return answer(fd, "400 Bad Request");
  char joined[128];
  memcpy(joined, key, key_length);
  memcpy(joined + key_length, "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", 36);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1((const unsigned char*)joined, key_length + 36, digest);
  char accept[32];
  base64(digest, sizeof(digest), accept);
  char reply[256];
  int n = snprintf(reply, sizeof(reply),
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                   accept);
  if (write_all(fd, reply, (size_t)n) != 0) return -1;
  *end = saved;
  size_t rest = filled - (size_t)(end - buffer);
  memmove(buffer, end, rest);
  return (long)rest;
}

// The frames of one WebSocket connection, parsed in place in buffer.
static void serve_websocket(int fd, char* buffer) {
  enum service service = kSink;
  long rest = handshake(fd, buffer, &service);
  if (rest < 0) {
    close(fd);
    return;
  }
  unsigned char* b = (unsigned char*)buffer;
  size_t begin = 0, end = (size_t)rest;
  uint64_t received = 0;
  // The data frame being read: payload bytes still to come and the mask's phase.
  uint64_t left = 0;
  size_t phase = 0;
  unsigned char mask[4] = {0};
  const char* name = service == kSink ? "sink" : "echo";
  for (;;) {
    // Payload of the current data frame.
    if (left > 0 && begin < end) {
      size_t take = end - begin < left ? end - begin : (size_t)left;
      unmask(b + begin, take, mask, phase);
      phase = (phase + take) % 4;
      left -= take;
      received += take;
      if (service == kEcho) {
        unsigned char header[10];
        struct iovec iov[2] = {{header, server_header(header, 0x2, take)}, {b + begin, take}};
        if (writev_all(fd, iov, 2) != 0) break;
      }
      begin += take;
      continue;
    }
    if (left == 0 && end - begin >= 2) {
      unsigned opcode = b[begin] & 0x0f;
      uint64_t length = b[begin + 1] & 0x7f;
      size_t header = 2;
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      if ((b[begin + 1] & 0x80) == 0) break;  // a client's frames are masked
      header += 4;
      if (end - begin >= header) {
        if (header == 8) length = ((uint64_t)b[begin + 2] << 8) | b[begin + 3];
        if (header == 14) {
          length = 0;
          for (int i = 0; i < 8; ++i)
            length = (length << 8) | b[begin + 2 + i];
        }
        memcpy(mask, b + begin + header - 4, 4);
        if (opcode < 0x8) {
          begin += header;
          left = length;
          phase = 0;
          continue;
        }
        if (length > 125) break;
        if (end - begin >= header + length) {
          unsigned char* payload = b + begin + header;
          unmask(payload, (size_t)length, mask, 0);
          begin += header + (size_t)length;
          if (opcode == 0x9 || opcode == 0x8) {
            unsigned char reply[2 + 125];
            size_t h = server_header(reply, opcode == 0x9 ? 0xA : 0x8, length);
            memcpy(reply + h, payload, (size_t)length);
            if (write_all(fd, reply, h + (size_t)length) != 0) break;
          }
          if (opcode == 0x8) {
            report(name, received);
            drain_and_close(fd, buffer);
            return;
          }
          continue;
        }
      }
    }
    // More input: what is left of a frame's head moves to the front.
    if (begin > 0) {
      memmove(b, b + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    ssize_t n = read(fd, b + end, kBuffer - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end += (size_t)n;
  }
  report(name, received);
  close(fd);
}

static void serve_tcp(int fd, char* buffer, enum service service) {
  uint64_t received = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += (uint64_t)n;
    if (service == kEcho && write_all(fd, buffer, (size_t)n) != 0) break;
  }
  report(service == kSink ? "tcp-sink" : "tcp-echo", received);
  close(fd);
}

struct connection {
  int fd;
  int kind;  // 0: WebSocket, 1: TCP sink, 2: TCP echo
};

static void* serve(void* arg) {
  struct connection c = *(struct connection*)arg;
  free(arg);
  char* buffer = malloc(kBuffer + 1);
  if (buffer == NULL) {
    close(c.fd);
    return NULL;
  }
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (c.kind == 0) {
    serve_websocket(c.fd, buffer);
  } else {
    serve_tcp(c.fd, buffer, c.kind == 1 ? kSink : kEcho);
  }
  free(buffer);
  return NULL;
}

static int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof(address);
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof(address)) != 0 ||
      listen(fd, 4096) != 0 || getsockname(fd, (struct sockaddr*)&address, &size) != 0) {
    perror("lean_agent: listen");
    exit(1);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

struct listener {
  int fd;
  int kind;
};

static void* accept_loop(void* arg) {
  struct listener* l = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (;;) {
    int fd = accept4(l->fd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(10000);
        continue;
      }
      perror("lean_agent: accept");
      exit(1);
    }
    struct connection* c = malloc(sizeof(*c));
    c->fd = fd;
    c->kind = l->kind;
    pthread_t thread;
    if (pthread_create(&thread, &attr, serve, c) != 0) {
      close(fd);
      free(c);
    }
  }
  return NULL;
}

int main(void) {
  static struct listener listeners[3];
  int ports[3];
  for (int i = 0; i < 3; ++i) {
    listeners[i].fd = listen_loopback(&ports[i]);
    listeners[i].kind = i;
  }
  printf("ports %d %d %d\n", ports[0], ports[1], ports[2]);
  fflush(stdout);
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    pthread_create(&thread, NULL, accept_loop, &listeners[i]);
  }
  char ignored[256];
  while (read(0, ignored, sizeof(ignored)) > 0) {
  }
  return 0;
}
