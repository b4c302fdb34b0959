/*
 * Stores the login session as one JSON object in a private file, and finds, reads, replaces and
 * removes that file. SessionPath builds the path, which callers pass to the other functions.
 * Saving prepares the directories, fills a temporary file and renames it into place, so a failure
 * before the rename leaves the previous session as it was.
 */
#include "kivo/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "base/env.h"
#include "base/json.h"

namespace kivo::cli {
namespace {

namespace bj = boost::json;

// Creates dir with mode 0700 when missing; an existing directory is left as it is.
base::Status makeDir(const std::string& dir) {
  // mkdir makes one level only, so a missing parent has to be created by an earlier call.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return base::Fail(base::PathError("mkdir", dir, errno));
}

}  // namespace

base::Result<std::string> SessionPath() {
  std::string config = base::envOr("XDG_CONFIG_HOME", "");
  if (config.empty()) {
    std::string home = base::envOr("HOME", "");
    if (home.empty()) return base::Fail("neither XDG_CONFIG_HOME nor HOME is set");
    config = home + "/.config";
  }
  return config + "/kivo/session";
}

// There are three outcomes: an error, success holding nullopt, and success holding a session.
// Callers must check both layers.
base::Result<std::optional<Session>> LoadSession(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<Session>();
    return base::Fail(base::PathError("open", path, errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  auto value = base::json::ParseOne(text.str());
  if (!value) return base::Fail(base::Error::Wrap("read " + path, value.error()));
  Session session;
  auto status = base::json::ObjectDecoder("session")
                    .Str("server", session.server)
                    .Str("user", session.user)
                    .Str("token", session.token)
                    .Decode(*value);
  if (!status) return base::Fail(base::Error::Wrap("read " + path, status.error()));
  // A record without a token cannot log anyone in, so it reads the same as a missing file.
  if (session.token.empty()) return std::optional<Session>();
  return std::optional<Session>(session);
}

base::Status SaveSession(const std::string& path, const Session& session) {
  auto dir = std::filesystem::path(path).parent_path();
  // The outer directory comes first: for /cfg/kivo/session that is /cfg, then /cfg/kivo.
  if (auto made = makeDir(dir.parent_path().string()); !made) return made;
  if (auto made = makeDir(dir.string()); !made) return made;
  bj::object record{{"server", session.server}, {"user", session.user}, {"token", session.token}};
  std::string text = base::json::Encode(record) + "\n";
  // Being in the same directory keeps the file on the same filesystem, which rename needs.
  std::string temp = path + ".tmp";
  // The token is a credential: the file is private from its first byte.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", temp, errno));
  ::fchmod(fd, 0600);  // a left-over temporary file keeps its old mode through O_CREAT
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Keeps the error of the write before close or unlink can change errno.
  int writeErr = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    writeErr = errno;
  }
  if (!written) {
    ::unlink(temp.c_str());
    return base::Fail(base::PathError("write", temp, writeErr));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::Fail(base::PathError("rename", path, err));
  }
  return {};
}

base::Status RemoveSession(const std::string& path) {
  // A file that is already gone counts as removed, so a repeated call succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(base::PathError("remove", path, errno));
}

}  // namespace kivo::cli
