// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/rootprefix.h"

#include <cstdlib>

namespace korv {

// Maps machine paths to host paths below a prefix and back. UnderRoot adds the prefix and
// StripRoot removes it, both asking RootPrefix, which reads the environment anew each time.
std::string RootPrefix() {
  const char* r = std::getenv("KORVANTHEL_ROOT");
  std::string p = r ? r : "";
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string UnderRoot(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  return RootPrefix() + std::string(absolutePath);
}

std::string StripRoot(std::string_view hostPath) {
  std::string prefix = RootPrefix();
  if (prefix.empty()) return std::string(hostPath);
  // The prefix must end at a path boundary: with "/tmp/r", "/tmp/r/etc" gives "/etc" and "/tmp/r"
  // gives "/", but "/tmp/root" stays unchanged.
  if (hostPath.size() >= prefix.size() && hostPath.substr(0, prefix.size()) == prefix &&
      (hostPath.size() == prefix.size() || hostPath[prefix.size()] == '/'))
    return hostPath.size() == prefix.size() ? std::string("/") : std::string(hostPath.substr(prefix.size()));
  return std::string(hostPath);
}

}  // namespace korv
