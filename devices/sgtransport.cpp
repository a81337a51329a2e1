// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/sgtransport.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace korv {

// Opens a device node and sends SCSI command blocks to it through the SG_IO ioctl. Open makes the
// descriptor and hands it to the object, which owns it until this destructor closes it; the
// constructor is private, so Open is the way to get one. Exec builds a fresh request header per
// call and keeps no state between calls.
clSgTransport::~clSgTransport() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<clSgTransport> clSgTransport::Open(const std::string& node, int* error) {
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = LastErrorCode();
    return nullptr;
  }
  if (error) *error = 0;
  return std::unique_ptr<clSgTransport>(new clSgTransport(fd));
}

int clSgTransport::Exec(const uint8_t* cdb, size_t cdbLength, DataDirection direction, uint8_t* data,
                        uint32_t length, uint32_t& transferred) {
  transferred = 0;
  // A command block must be 1 to 16 bytes, since cdbCopy holds 16; other lengths return 87 before
  // the device is touched.
  if (!cdb || cdbLength == 0 || cdbLength > 16) return 87;
  uint8_t cdbCopy[16] = {};
  std::memcpy(cdbCopy, cdb, cdbLength);
  uint8_t sense[32] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmd_len = static_cast<unsigned char>(cdbLength);
  h.cmdp = cdbCopy;
  h.mx_sb_len = sizeof sense;
  h.sbp = sense;
  h.timeout = kTimeoutMs;
  h.dxfer_len = direction == DataDirection::None ? 0 : length;
  h.dxferp = direction == DataDirection::None ? nullptr : data;
  h.dxfer_direction = direction == DataDirection::In    ? SG_DXFER_FROM_DEV
                      : direction == DataDirection::Out ? SG_DXFER_TO_DEV
                                                        : SG_DXFER_NONE;
  if (::ioctl(fd_, SG_IO, &h) != 0) return LastErrorCode();
  if (h.status != 0 || h.host_status != 0 || h.driver_status != 0 || h.sb_len_wr != 0)
    return kDeviceReportedError;
  if (direction != DataDirection::None) {
    // resid is the part of the request that did not move: 512 bytes asked with resid 476 gives 36.
    // A negative result is reported as 0.
    int moved = static_cast<int>(h.dxfer_len) - h.resid;
    transferred = moved > 0 ? static_cast<uint32_t>(moved) : 0;
  }
  return 0;
}

std::unique_ptr<clScsiTransport> OpenNodeTransport(const std::string& node) {
  return clSgTransport::Open(node);
}

}  // namespace korv
