#include "cmd/agent/file_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {
namespace {

platform::Error sysError(const std::string& what, int err) { return platform::NewError(what + ": " + std::strerror(err)); }

}  // namespace

platform::Error WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& data, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');

  int fd = mkstemp(name.data());  // O_CREAT|O_EXCL: a new file of our own, mode 0600
  if (fd < 0) return sysError("create " + path, errno);
  std::string tmp(name.data());
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(what + " " + path, err);
  };
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("write " + path, err);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // In a shared directory such as /tmp another user can take the name first; say so rather than leave
    // a bare "Operation not permitted".
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || S_ISDIR(st.st_mode))) {
      const char* what = S_ISDIR(st.st_mode) ? "a directory" : S_ISLNK(st.st_mode) ? "a link" : "a file";
      return platform::NewError(path + " is blocked: " + what + " of that name owned by uid " +
                                std::to_string(st.st_uid) + " is in the way (" + std::strerror(err) + ")");
    }
    return sysError("rename to " + path, err);
  }
  return platform::Error();
}

}  // namespace agent
