// upload_readfloor: the least that reading a tree takes on one thread, as the limit of the
// upload of many small files. It walks the tree below DIR (readdir, by descriptor) and
// reads every regular file whole: open, read, close; nothing is kept, packed or sent.
// It prints "<files> <bytes>".
//
//   upload_readfloor DIR
#define _GNU_SOURCE  // O_DIRECTORY

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[64 << 10];
static uint64_t files, bytes;

// Reads every file below the open directory dir, which it closes.
static int walk(int dir) {
  DIR* d = fdopendir(dir);
  if (d == NULL) return 0;
  for (struct dirent* e; (e = readdir(d)) != NULL;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {  // a file system that does not tell in the entry
      struct stat info;
      if (fstatat(dirfd(d), e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY);
      if (sub < 0 || !walk(sub)) return 0;
    } else if (type == DT_REG) {
      int fd = openat(dirfd(d), e->d_name, O_RDONLY);
      if (fd < 0) return 0;
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) return 0;
        bytes += (uint64_t)n;
      }
      close(fd);
      ++files;
    }
  }
  closedir(d);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: upload_readfloor DIR\n");
    return 2;
  }
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (dir < 0 || !walk(dir)) {
    perror("upload_readfloor");
    return 1;
  }
  printf("%llu %llu\n", (unsigned long long)files, (unsigned long long)bytes);
  return 0;
}
