#include "pkg/platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

const Error ErrFileMissing = NewError("file not found");

namespace {

// What a name that is not a regular file points at, for the error line.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; the type check below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    const std::string msg = path + ": " + std::strerror(e);
    return e == ENOENT ? WrapError(msg, ErrFileMissing) : NewError(msg);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return NewError(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return NewError(path + ": is " + kindOf(st.st_mode) + ", not a regular file");
  const std::string tooLarge = path + ": larger than " + sizeText(maxBytes);
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return NewError(tooLarge);

  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError(path + ": " + std::strerror(errno));
    }
    if (n == 0) return text;
    // The file may have grown since fstat.
    if (static_cast<size_t>(n) > maxBytes - text.size()) return NewError(tooLarge);
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace platform
