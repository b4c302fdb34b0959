#include "gantrel/routes/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ids.h"

namespace kivo::gantrel {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting close's errno (0 on success).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> readWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

base::Status replaceFile(const std::string& path, const std::string& content, mode_t newMode) {
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::Fail(base::PathError("stat", path, errno));

  // Beside the target, so the rename stays within one file system.
  std::string tmp = path + ".kivo-" + base::RandomHex(6);
  FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode));
  if (fd.get() < 0) return base::Fail(base::PathError("open", tmp, errno));
  auto fail = [&tmp](const char* op, const std::string& where, int err) -> base::Status {
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError(op, where, err));
  };
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("chmod", tmp, errno);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", tmp, errno);
  if (int err = fd.Close(); err != 0) return fail("close", tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename", tmp + " " + path, errno);
  }
  return {};
}

}  // namespace kivo::gantrel
