#pragma once

// The session kivo keeps between runs: the server it was made for, the user name and the session
// token, in $XDG_CONFIG_HOME/kivo/session (~/.config when unset), mode 0600 in a 0700 directory.
// The git password is never written: deploys ask for it again.

#include <optional>
#include <string>

#include "base/error.h"

namespace kivo::cli {

struct Session {
  std::string server;  // ServerUrl::Text() of the server that issued the token
  std::string user;
  std::string token;
};

// The session file's path from XDG_CONFIG_HOME or HOME; an error when neither is set.
[[nodiscard]] base::Result<std::string> SessionPath();

// nullopt when there is no file; an unreadable or malformed file is an error.
[[nodiscard]] base::Result<std::optional<Session>> LoadSession(const std::string& path);
// Written to a temporary file beside path and renamed over it, so a reader never sees half.
[[nodiscard]] base::Status SaveSession(const std::string& path, const Session& session);
// No file is no error.
[[nodiscard]] base::Status RemoveSession(const std::string& path);

}  // namespace kivo::cli
