// upload_sink: the far end of the upload benchmark, where receiving costs as little as a
// server can make it. It answers the agent's upload request (PUT /VKOAGENT/v1/files/...)
// as the sandbox's discarding agent does: it reads the body into a 1 MiB buffer, counts
// the bytes, throws them away and answers 200 with {"discarded":<n>}. Nothing is hashed,
// stored or parsed beyond the request's head; one connection at a time, kept alive.
//
//   upload_sink [-tls CERT KEY] [-save DIR]
//
// It listens on 127.0.0.1 at a port of the kernel's choice, prints "127.0.0.1:<port>" as
// its first line, and then one line per request it answered:
//
//   <method> <target> got=<body bytes> declared=<Content-Length, or -1 when chunked> end=<ok|bad>
//
// end=ok when the body's last bytes are the closing boundary that the Content-Type names
// (a form that went out whole). With -tls it speaks TLS with that certificate and key.
// With -save, the request to .../files/save/<name> is also written to DIR/<name>.body (the
// body, a chunked one without its framing) and DIR/<name>.head (the request's head as
// received, but sized: Content-Length is the body's, Transfer-Encoding and Expect go), for
// upload_send to send again.
// A body is sized (Content-Length) or chunked; "Expect: 100-continue" is answered, as curl
// asks for it. It runs until its standard input closes.
#define _GNU_SOURCE  // strcasestr

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBufferSize = 1 << 20, kHeadMax = 64 << 10, kTail = 128 };

static char buffer[kBufferSize];
static size_t have, at;  // buffer[at, have) is read and not yet used

static int conn = -1;
static SSL* ssl;

static ssize_t readSome(char* into, size_t room) {
  if (ssl != NULL) {
    int n = SSL_read(ssl, into, room > INT32_MAX ? INT32_MAX : (int)room);
    return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  for (;;) {
    ssize_t n = recv(conn, into, room, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

static int writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n =
        ssl != NULL ? SSL_write(ssl, data, (int)size) : send(conn, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (ssl == NULL && n < 0 && errno == EINTR) continue;
      return 0;
    }
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

// Reads more after what the buffer holds; moves what is unused to its start when full.
static int fill(void) {
  if (at == have) at = have = 0;
  if (have == sizeof buffer) {
    if (at == 0) return 0;
    memmove(buffer, buffer + at, have - at);
    have -= at;
    at = 0;
  }
  ssize_t n = readSome(buffer + have, sizeof buffer - have);
  if (n <= 0) return 0;
  have += (size_t)n;
  return 1;
}

// The body's bytes as they go by: counted, the last kTail kept, optionally saved.
struct body {
  uint64_t got;
  char tail[kTail];
  size_t tailLength;
  int save;  // a descriptor, or -1
};

static void take(struct body* b, const char* data, size_t n) {
  b->got += n;
  if (n >= kTail) {
    memcpy(b->tail, data + n - kTail, kTail);
    b->tailLength = kTail;
  } else {
    size_t keep = b->tailLength + n > kTail ? kTail - n : b->tailLength;
    memmove(b->tail, b->tail + b->tailLength - keep, keep);
    memcpy(b->tail + keep, data, n);
    b->tailLength = keep + n;
  }
  if (b->save >= 0) {
    for (size_t done = 0; done < n;) {
      ssize_t w = write(b->save, data + done, n - done);
      if (w <= 0) {
        perror("upload_sink: save");
        exit(1);
      }
      done += (size_t)w;
    }
  }
}

// Reads n bytes of the body.
static int readSized(struct body* b, uint64_t n) {
  while (n > 0) {
    if (at == have && !fill()) return 0;
    size_t use = have - at < n ? have - at : (size_t)n;
    take(b, buffer + at, use);
    at += use;
    n -= use;
  }
  return 1;
}

// One line (without CRLF) of the head or of a chunked body, NUL-terminated in place.
static char* readLine(void) {
  for (;;) {
    char* end = memchr(buffer + at, '\n', have - at);
    if (end != NULL) {
      char* line = buffer + at;
      at = (size_t)(end - buffer) + 1;
      if (end > line && end[-1] == '\r') --end;
      *end = '\0';
      return line;
    }
    if (have - at > kHeadMax || !fill()) return NULL;
  }
}

static int readChunked(struct body* b) {
  for (;;) {
    char* line = readLine();
    if (line == NULL) return 0;
    char* end;
    errno = 0;
    unsigned long long size = strtoull(line, &end, 16);
    if (end == line || errno != 0) return 0;
    if (size == 0) break;
    if (!readSized(b, size)) return 0;
    line = readLine();
    if (line == NULL || *line != '\0') return 0;
  }
  for (;;) {  // trailers, up to the blank line
    char* line = readLine();
    if (line == NULL) return 0;
    if (*line == '\0') return 1;
  }
}

static const char* saveDir;

// Serves one request; 0 when the connection is over.
static int serveRequest(void) {
  char* line = readLine();
  if (line == NULL) return 0;
  char method[16], target[2048];
  if (sscanf(line, "%15s %2047s", method, target) != 2) return 0;
  // The head as received, for -save; the buffer moves on while the body is read.
  char head[8192];
  size_t headLength = (size_t)snprintf(head, sizeof head, "%s\r\n", line);

  long long declared = -1;
  int chunked = 0, expectContinue = 0;
  char boundary[80] = "";
  for (;;) {
    line = readLine();
    if (line == NULL) return 0;
    if (*line == '\0') break;
    char* colon = strchr(line, ':');
    if (colon == NULL) continue;
    *colon = '\0';
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t')
      ++value;
    // The saved head announces the body as saved, sized: these three go.
    int framing = 1;
    if (strcasecmp(line, "Content-Length") == 0) {
      declared = strtoll(value, NULL, 10);
    } else if (strcasecmp(line, "Transfer-Encoding") == 0) {
      chunked = strcasestr(value, "chunked") != NULL;
    } else if (strcasecmp(line, "Expect") == 0) {
      expectContinue = strcasecmp(value, "100-continue") == 0;
    } else {
      framing = 0;
    }
    if (!framing && headLength + strlen(line) + strlen(value) + 4 < sizeof head) {
      headLength +=
          (size_t)snprintf(head + headLength, sizeof head - headLength, "%s: %s\r\n", line, value);
    }
    if (strcasecmp(line, "Content-Type") == 0) {
      const char* b = strcasestr(value, "boundary=");
      if (b != NULL) {
        b += strlen("boundary=");
        size_t n = strcspn(b, "; \"");
        if (*b == '"') n = strcspn(++b, "\"");
        if (n < sizeof boundary) {
          memcpy(boundary, b, n);
          boundary[n] = '\0';
        }
      }
    }
  }
  if (expectContinue && !writeAll("HTTP/1.1 100 Continue\r\n\r\n", 25)) return 0;

  struct body b = {.save = -1};
  const char* name = strstr(target, "/files/save/");
  char path[4096];
  if (saveDir != NULL && name != NULL) {
    name += strlen("/files/save/");
    snprintf(path, sizeof path, "%s/%s.body", saveDir, name);
    b.save = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (b.save < 0) {
      perror("upload_sink: save");
      exit(1);
    }
  }
  int whole = chunked ? readChunked(&b) : readSized(&b, declared > 0 ? (uint64_t)declared : 0);
  if (b.save >= 0) {
    close(b.save);
    headLength += (size_t)snprintf(head + headLength, sizeof head - headLength,
                                   "Content-Length: %llu\r\n\r\n", (unsigned long long)b.got);
    snprintf(path, sizeof path, "%s/%s.head", saveDir, name);
    FILE* f = fopen(path, "wb");
    if (f == NULL || fwrite(head, 1, headLength, f) != headLength || fclose(f) != 0) {
      perror("upload_sink: save");
      exit(1);
    }
  }
  if (!whole) return 0;

  char closing[96];
  int ends = 0;
  if (boundary[0] != '\0') {
    size_t n = (size_t)snprintf(closing, sizeof closing, "--%s--\r\n", boundary);
    ends = b.tailLength >= n && memcmp(b.tail + b.tailLength - n, closing, n) == 0;
  }
  printf("%s %s got=%llu declared=%lld end=%s\n", method, target, (unsigned long long)b.got,
         declared, ends ? "ok" : "bad");
  fflush(stdout);

  char json[64], reply[256];
  int jsonLength = snprintf(json, sizeof json, "{\"discarded\":%llu}\n", (unsigned long long)b.got);
  int replyLength = snprintf(reply, sizeof reply,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=utf-8\r\n"
                             "Content-Length: %d\r\n\r\n%s",
                             jsonLength, json);
  return writeAll(reply, (size_t)replyLength);
}

int main(int argc, char** argv) {
  SSL_CTX* ctx = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-tls") == 0 && i + 2 < argc) {
      ctx = SSL_CTX_new(TLS_server_method());
      if (ctx == NULL || SSL_CTX_use_certificate_chain_file(ctx, argv[i + 1]) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, argv[i + 2], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
      }
      // Records are read as many as fit, not one read per record.
      SSL_CTX_set_read_ahead(ctx, 1);
      SSL_CTX_set_default_read_buffer_len(ctx, kBufferSize);
      i += 2;
    } else if (strcmp(argv[i], "-save") == 0 && i + 1 < argc) {
      saveDir = argv[++i];
    } else {
      fprintf(stderr, "usage: upload_sink [-tls CERT KEY] [-save DIR]\n");
      return 2;
    }
  }

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    perror("upload_sink: listen");
    return 1;
  }
  printf("127.0.0.1:%d\n", ntohs(address.sin_port));
  fflush(stdout);

  for (;;) {
    struct pollfd watch[2] = {{.fd = listener, .events = POLLIN}, {.fd = 0, .events = POLLIN}};
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      perror("upload_sink: poll");
      return 1;
    }
    if (watch[1].revents != 0) {
      char c;
      if (read(0, &c, 1) <= 0) return 0;
    }
    if ((watch[0].revents & POLLIN) == 0) continue;
    conn = accept(listener, NULL, NULL);
    if (conn < 0) continue;
    int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    at = have = 0;
    if (ctx != NULL) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_free(ssl);
        ssl = NULL;
        close(conn);
        continue;
      }
    }
    while (serveRequest()) {
    }
    if (ssl != NULL) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = NULL;
    }
    close(conn);
  }
}
