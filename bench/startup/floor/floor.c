// startup_floor: the least that the metadata request takes, as the floor of the start-up
// benchmark. It connects to the host at 127.0.0.1:<port>, writes the plug-in's own
// registration (recorded from the built plug-in by startup_record), reads the host's reply
// and exits 0 when the reply says true, 1 otherwise.
//
//   startup_floor <port> SendMetadata
//
// It does nothing that the request does not need: no ping before it, no encoding (the
// bytes are fixed), no buffered output, and the reply is read only as far as the result.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "registration.h"

static int fd;
static unsigned char reply[4096];
static size_t have;

// Makes sure that reply holds at least n bytes.
static int fill(size_t n) {
  while (have < n) {
    if (n > sizeof reply) return 0;
    ssize_t got = read(fd, reply + have, sizeof reply - have);
    if (got <= 0) return 0;
    have += (size_t)got;
  }
  return 1;
}

// Decodes gob's unsigned integer at *at: one byte below 128, else the negated count of the
// big-endian bytes that follow.
static int decode_uint(size_t* at, unsigned long long* value) {
  if (!fill(*at + 1)) return 0;
  unsigned char first = reply[(*at)++];
  if (first < 128) {
    *value = first;
    return 1;
  }
  size_t count = (size_t)(256 - first);
  if (count > 8 || !fill(*at + count)) return 0;
  *value = 0;
  while (count-- > 0) *value = *value << 8 | reply[(*at)++];
  return 1;
}

// Reads the reply's messages: type definitions (negative ids), the rpc.Response, then the
// result. True is the bool (type id 1) sent as a singleton: field delta 0, value 1. An
// error reply carries an empty struct in its place.
static int reply_says_true(void) {
  size_t at = 0;
  int header_seen = 0;
  for (;;) {
    unsigned long long length, id;
    if (!decode_uint(&at, &length) || length == 0 || length > sizeof reply) return 0;
    size_t end = at + (size_t)length;
    if (!fill(end) || !decode_uint(&at, &id)) return 0;
    if (id & 1) {  // negative: a type definition
      at = end;
      continue;
    }
    if (!header_seen) {
      header_seen = 1;
      at = end;
      continue;
    }
    return id >> 1 == 1 && end - at == 2 && reply[at] == 0 && reply[at + 1] == 1;
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  size_t sent = 0;
  while (sent < sizeof kRegistration) {
    ssize_t n = write(fd, kRegistration + sent, sizeof kRegistration - sent);
    if (n <= 0) return 1;
    sent += (size_t)n;
  }
  return reply_says_true() ? 0 : 1;
}
