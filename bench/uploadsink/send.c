// upload_send: the limit of the upload benchmark. It sends a form that is ready on disk,
// request head and body as upload_sink saved them from the plug-in's own upload, to
// upload_sink in the least work this machine offers: the head with one write, the body
// with sendfile (plain) or from a 1 MiB buffer with SSL_write (TLS: this kernel has no
// kTLS). Then it reads the reply and exits 0 when it is a 200.
//
//   upload_send [-tls CA] -target PATH HEAD BODY HOST:PORT
//
// The head's request line is sent with PATH as its target, everything else as saved. With
// -tls the server's certificate is checked against CA, for the name "localhost".
#define _GNU_SOURCE  // strcasestr

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[1 << 20];

static void fail(const char* what) {
  perror(what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

static int conn;
static SSL* ssl;

static void writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ssl != NULL ? SSL_write(ssl, data, (int)size) : write(conn, data, size);
    if (n <= 0) fail("upload_send: write");
    data += n;
    size -= (size_t)n;
  }
}

int main(int argc, char** argv) {
  const char *ca = NULL, *target = NULL;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-tls") == 0 && i + 1 < argc) {
      ca = argv[++i];
    } else if (strcmp(argv[i], "-target") == 0 && i + 1 < argc) {
      target = argv[++i];
    } else {
      break;
    }
  }
  if (target == NULL || argc - i != 3) {
    fprintf(stderr, "usage: upload_send [-tls CA] -target PATH HEAD BODY HOST:PORT\n");
    return 2;
  }
  const char *headPath = argv[i], *bodyPath = argv[i + 1], *hostPort = argv[i + 2];

  // The head, its request line's target replaced.
  FILE* f = fopen(headPath, "rb");
  if (f == NULL) fail(headPath);
  static char saved[16384], head[16384];
  size_t savedLength = fread(saved, 1, sizeof saved, f);
  fclose(f);
  const char* firstSpace = memchr(saved, ' ', savedLength);
  const char* lineEnd = memchr(saved, '\r', savedLength);
  if (firstSpace == NULL || lineEnd == NULL || firstSpace > lineEnd) {
    fprintf(stderr, "upload_send: %s holds no request line\n", headPath);
    return 1;
  }
  int headLength = snprintf(head, sizeof head, "%.*s %s HTTP/1.1%.*s", (int)(firstSpace - saved),
                            saved, target, (int)(saved + savedLength - lineEnd), lineEnd);
  if (headLength <= 0 || (size_t)headLength >= sizeof head) {
    fprintf(stderr, "upload_send: the head is too long\n");
    return 1;
  }

  int body = open(bodyPath, O_RDONLY);
  struct stat info;
  if (body < 0 || fstat(body, &info) != 0) fail(bodyPath);

  const char* colon = strrchr(hostPort, ':');
  if (colon == NULL) fail("upload_send: HOST:PORT");
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons(atoi(colon + 1)),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  conn = socket(AF_INET, SOCK_STREAM, 0);
  if (conn < 0 || connect(conn, (struct sockaddr*)&address, sizeof address) != 0) {
    fail("upload_send: connect");
  }
  int one = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (ca != NULL) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL || SSL_CTX_load_verify_locations(ctx, ca, NULL) != 1) fail("upload_send: CA");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) fail("upload_send: handshake");
  }

  writeAll(head, (size_t)headLength);
  if (ssl == NULL) {
    for (off_t offset = 0; offset < info.st_size;) {
      ssize_t n = sendfile(conn, body, &offset, (size_t)(info.st_size - offset));
      if (n <= 0) fail("upload_send: sendfile");
    }
  } else {
    for (;;) {
      ssize_t n = read(body, buffer, sizeof buffer);
      if (n < 0) fail("upload_send: read");
      if (n == 0) break;
      writeAll(buffer, (size_t)n);
    }
  }

  // The reply: interim answers skipped, then the head and the body its length announces.
  size_t got = 0;
  buffer[0] = '\0';
  for (;;) {
    const char* end = strstr(buffer, "\r\n\r\n");
    if (end != NULL && strncmp(buffer, "HTTP/1.1 1", 10) == 0) {
      got -= (size_t)(end + 4 - buffer);
      memmove(buffer, end + 4, got + 1);
      continue;
    }
    const char* length = strcasestr(buffer, "\r\nContent-Length:");
    if (end != NULL && length != NULL && length < end &&
        got >= (size_t)(end + 4 - buffer) + (size_t)atol(length + 17)) {
      break;
    }
    ssize_t n = ssl != NULL ? SSL_read(ssl, buffer + got, (int)(sizeof buffer - 1 - got))
                            : read(conn, buffer + got, sizeof buffer - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
    buffer[got] = '\0';
  }
  buffer[got] = '\0';
  if (strncmp(buffer, "HTTP/1.1 200 ", 13) != 0) {
    fprintf(stderr, "upload_send: the reply is not a 200:\n%s\n", buffer);
    return 1;
  }
  const char* end = strstr(buffer, "\r\n\r\n");
  fputs(end != NULL ? end + 4 : "", stdout);
  return 0;
}
