#include "gantrel/routes/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/ids.h"
#include "base/strings.h"

namespace kivo::gantrel {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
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

// O_NOFOLLOW makes opening a link fail with ELOOP: that is the refusal, named as such.
base::Error fsError(std::string_view op, const std::string& path, int err) {
  if (err == ELOOP) {
    return base::Error::WithCause(base::Cat(op, " ", path, ": ", ErrSymlink.message()), ErrSymlink);
  }
  base::Error e = base::PathError(op, path, err);
  if (err == ENOENT) return base::Error::WithCause(e.message(), ErrNotExist);
  return e;
}

// The directory that holds the last component of relative, opened component by component, with
// that last component's name and full path.
struct Parent {
  FileDescriptor dir;
  std::string name;
  std::string path;     // full path of the last component
  std::string dirPath;  // full path of dir
};

base::Result<Parent> openParent(const std::string& checkout, std::string_view relative) {
  Parent p;
  p.dirPath = std::string(checkout);
  while (p.dirPath.size() > 1 && p.dirPath.back() == '/') p.dirPath.pop_back();
  p.dir = FileDescriptor(::open(checkout.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (p.dir.get() < 0) return base::Fail(fsError("open", p.dirPath, errno));
  std::vector<std::string> parts;
  for (auto& part : base::Split(relative, '/')) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  if (parts.empty()) return base::Fail(base::PathError("open", p.dirPath, EISDIR));
  const std::string target = joinPath(checkout, relative);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    p.dirPath = joinPath(p.dirPath, parts[i]);
    FileDescriptor next(
        ::openat(p.dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int err = errno;
      // With O_DIRECTORY a link fails as "not a directory": look at what is there.
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(p.dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return base::Fail(fsError("open", p.dirPath, ELOOP));
      }
      // Any other failure names the file asked for, as opening it by its whole path would.
      return base::Fail(fsError("open", target, err));
    }
    p.dir = std::move(next);
  }
  p.name = parts.back();
  p.path = joinPath(p.dirPath, p.name);
  return p;
}

}  // namespace

std::string joinPath(std::string_view checkout, std::string_view relative) {
  while (checkout.size() > 1 && checkout.back() == '/') checkout.remove_suffix(1);
  std::string out(checkout);
  if (out != "/") out += '/';
  out += relative;
  return out;
}

base::Result<std::string> readFileIn(const std::string& checkout, std::string_view relative) {
  auto parent = openParent(checkout, relative);
  if (!parent) return base::Fail(parent.error());
  // Non-blocking open: a FIFO in the file's place must not hang the reader.
  FileDescriptor fd(
      ::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(fsError("open", parent->path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", parent->path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + parent->path + ": not a regular file");
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", parent->path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

base::Status replaceFileIn(const std::string& checkout, std::string_view relative,
                           const std::string& content, mode_t newMode) {
  auto parent = openParent(checkout, relative);
  if (!parent) return base::Fail(parent.error());
  const int dir = parent->dir.get();
  struct stat st {};
  bool exists = ::fstatat(dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return base::Fail(base::PathError("stat", parent->path, errno));
  // Renaming over a link would be safe, but a link here is a sign of tampering: refuse it as
  // every other link below the checkout.
  if (exists && S_ISLNK(st.st_mode)) return base::Fail(fsError("open", parent->path, ELOOP));

  // Beside the target, so the rename stays within one directory.
  std::string tmpName = parent->name + ".kivo-" + base::RandomHex(6);
  std::string tmpPath = joinPath(parent->dirPath, tmpName);
  FileDescriptor fd(
      ::openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newMode));
  if (fd.get() < 0) return base::Fail(fsError("open", tmpPath, errno));
  auto fail = [&](const char* op, const std::string& where, int err) -> base::Status {
    ::unlinkat(dir, tmpName.c_str(), 0);
    return base::Fail(base::PathError(op, where, err));
  };
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("chmod", tmpPath, errno);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmpPath, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", tmpPath, errno);
  if (int err = fd.Close(); err != 0) return fail("close", tmpPath, err);
  if (::renameat(dir, tmpName.c_str(), dir, parent->name.c_str()) != 0) {
    return fail("rename", tmpPath + " " + parent->path, errno);
  }
  return {};
}

base::Status makeDirIn(const std::string& checkout, std::string_view relative, mode_t mode) {
  auto parent = openParent(checkout, relative);
  if (!parent) return base::Fail(parent.error());
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), mode) == 0) return {};
  int err = errno;
  struct stat st {};
  if (err != EEXIST) return base::Fail(base::PathError("mkdir", parent->path, err));
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("stat", parent->path, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Fail(fsError("mkdir", parent->path, ELOOP));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::PathError("mkdir", parent->path, ENOTDIR));
  return {};
}

}  // namespace kivo::gantrel
