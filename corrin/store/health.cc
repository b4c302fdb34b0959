// The store's health check.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/ids.h"
#include "corrin/store/store.h"

namespace kivo::store {

base::Status Store::Check() const {
  {
    auto db = lockDB();
    if (!db) return base::Fail("database: " + db.error().message());
    auto st = db->db.Prepare("SELECT 1");
    if (!st) return base::Fail("database: " + st.error().message());
    if (auto row = st->Step(); !row) return base::Fail("database: " + row.error().message());
  }
  // A real write, not access(2): a full disk or a read-only remount must fail it too. The name
  // is fresh each time, so concurrent checks never meet.
  std::string probe = dir_ + "/.check-" + base::newID();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("data directory: " + base::PathError("open", probe, errno).message());
  bool written = ::write(fd, "ok\n", 3) == 3;
  int writeErr = errno;
  bool closed = ::close(fd) == 0;
  int closeErr = errno;
  ::unlink(probe.c_str());
  if (!written) return base::Fail("data directory: " + base::PathError("write", probe, writeErr).message());
  if (!closed) return base::Fail("data directory: " + base::PathError("close", probe, closeErr).message());
  return {};
}

}  // namespace kivo::store
