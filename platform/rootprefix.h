// SPDX-License-Identifier: GPL-3.0-or-later
// The root prefix: every path of the machine (sysfs, /dev, /run, /etc, /var/lib, /opt, ...) is
// reached through it, so tests can run the whole program on a generated tree. The prefix comes
// from the environment variable KORVANTHEL_ROOT and is empty on a real machine.
#pragma once
#include <string>
#include <string_view>

namespace korv {

// The prefix without a trailing slash ("" when unset or "/"). Read once per call; cheap.
std::string RootPrefix();

// The host path of an absolute machine path: UnderRoot("/sys/block") is
// "$KORVANTHEL_ROOT/sys/block". A relative path is returned unchanged.
std::string UnderRoot(std::string_view absolutePath);

// The inverse for paths found below the prefix (a link target read inside the tree, a realpath):
// strips the prefix when the path starts with it, else returns the path unchanged.
std::string StripRoot(std::string_view hostPath);

}  // namespace korv
