// Preloaded into kvr-appserver by the disk tests: the fsyncs of a file named *-wal obey files
// in $KVR_TEST_DISK_DIR. "fail" there: the sync fails with EIO. "hold" there: the sync writes
// "held" beside it and waits until "hold" is gone, as a slow disk would.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int IsWal(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 4) return 0;
  path[n] = '\0';
  return strcmp(path + n - 4, "-wal") == 0;
}

int Present(const char* name) {
  const char* dir = getenv("KVR_TEST_DISK_DIR");
  if (!dir) return 0;
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return access(path, F_OK) == 0;
}

void Touch(const char* name) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", getenv("KVR_TEST_DISK_DIR"), name);
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// 0: go on with the real sync.
int Obey(int fd) {
  if (!IsWal(fd)) return 0;
  if (Present("fail")) {
    errno = EIO;
    return -1;
  }
  if (Present("hold")) {
    Touch("held");
    const timespec ms = {0, 1000000};
    while (Present("hold")) nanosleep(&ms, nullptr);
  }
  return 0;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static int (*real)(int) = nullptr;
  if (!real) real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return Obey(fd) ? -1 : real(fd);
}

extern "C" int fsync(int fd) {
  static int (*real)(int) = nullptr;
  if (!real) real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return Obey(fd) ? -1 : real(fd);
}
