#pragma once

// Reading and replacing the files gantrel keeps inside the gateway checkout (the configuration,
// the snapshot and the overrides file) without following symbolic links. A branch, or a container
// that writes into the checkout, can turn any component below the checkout into a link; so every
// component is opened by itself relative to its parent directory's descriptor with O_NOFOLLOW,
// and a link anywhere below the checkout is refused (ErrSymlink) rather than followed. Nothing
// outside the checkout is read or written, even when the tree changes while an operation runs.
// The checkout path itself is the operator's setting and is opened as given.
//
// Files are named by the checkout and a path relative to it ("application/config/production/
// config.php"); errors name the full path of the component that failed. Thread-safe.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kivo::gantrel {

inline const base::Error ErrSymlink = base::Error::Sentinel("symbolic link not followed");
// The file (or a directory on its way) does not exist; the error's text is the file-system one.
inline const base::Error ErrNotExist = base::Error::Sentinel("no such file or directory");

// The file's bytes. Fails with "open <path>: symbolic link not followed" (Is(ErrSymlink)),
// "open <path>: not a regular file", or the file-system error ("open <path>: ...",
// "read <path>: ...").
base::Result<std::string> readFileIn(const std::string& checkout, std::string_view relative);

// Replaces the file with content so that a crash never leaves it half written: the text goes into
// a new file beside it, is synced, and is renamed over it. An existing file's permission bits are
// kept; a new file gets newMode (less the umask). A link in the file's place is refused too.
base::Status replaceFileIn(const std::string& checkout, std::string_view relative,
                           const std::string& content, mode_t newMode);

// Makes the directory (mode less the umask) when it is missing; an existing directory is
// success, a link in its place is refused, anything else fails with "mkdir <path>: not a
// directory".
base::Status makeDirIn(const std::string& checkout, std::string_view relative, mode_t mode);

// checkout joined with relative, one "/" between them: the path errors and replies name.
std::string joinPath(std::string_view checkout, std::string_view relative);

}  // namespace kivo::gantrel
