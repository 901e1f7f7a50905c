// Opening files on POSIX inside the folder start-up keeps a descriptor of (keep_folder): files
// there are opened relative to that descriptor, so neither a link nor another folder put at
// the folder's path later is followed; a link at the file's own name never is (O_NOFOLLOW).
#pragma once

#include <sys/types.h>

#include "platform/platform.hpp"

namespace kp::platform {

// open(2) with O_NOFOLLOW and O_CLOEXEC added, through the kept folder when `path` lies in it.
int open_file(const Path& path, int flags, mode_t mode = 0);

}  // namespace kp::platform
