// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-file reads and replace-by-rename writes that never follow a planted symbolic link.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korv {

// Reads a whole regular file. The last path component is opened with O_NOFOLLOW, so a symbolic
// link there fails (ELOOP, mapped). Files above maxBytes fail with 223. 0 or a mapped errno
// (2 when absent).
int ReadWholeFileNoFollow(const std::string& path, std::string& bytes, size_t maxBytes = 64u << 20);

// Replaces path by a file holding bytes with exactly the given mode:
// a temporary file ".<name>.XXXXXX" in the same folder is created with O_EXCL|O_NOFOLLOW, written,
// fsynced, renamed over path (rename replaces a link itself, never its target) and the folder is
// fsynced. When path already holds exactly these bytes with this mode it is left untouched (same
// inode and modification time). On any failure the temporary file is removed and the old file
// stays as it was. 0 or a mapped errno.
int WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);

// The write function used for the file's bytes; tests replace it to inject failures midway.
// nullptr restores ::write.
using WriteFunction = ssize_t (*)(int fd, const void* buf, size_t count);
void SetAtomicWriteFunction(WriteFunction fn);

}  // namespace korv
