// SPDX-License-Identifier: GPL-3.0-or-later
// The SCSI transport of a real disk: SG_IO on its whole-disk node, opened O_RDONLY|O_NONBLOCK.
#pragma once
#include <memory>
#include <string>

#include "devices/passthrough.h"

namespace korv {

class clSgTransport : public clScsiTransport {
 public:
  ~clSgTransport() override;
  // Opens the node; none (with the error code in *error) when it cannot be opened.
  static std::unique_ptr<clSgTransport> Open(const std::string& node, int* error = nullptr);
  int Exec(const uint8_t* cdb, size_t cdbLength, DataDirection direction, uint8_t* data, uint32_t length,
           uint32_t& transferred) override;

  static constexpr unsigned kTimeoutMs = 10000;

 private:
  explicit clSgTransport(int fd) : fd_(fd) {}
  int fd_;
};

// SG_IO transport on a node as the base interface; none when the node cannot be opened.
std::unique_ptr<clScsiTransport> OpenNodeTransport(const std::string& node);

}  // namespace korv
