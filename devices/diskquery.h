// SPDX-License-Identifier: GPL-3.0-or-later
// Disk queries: length and sector size of a node, READ CAPACITY through a transport, and the write
// open that refuses a disk whose kernel name now belongs to another disk.
#pragma once
#include <cstdint>
#include <string>

namespace korv {

class clDisk;
class clScsiTransport;

// BLKGETSIZE64 of a node opened O_RDONLY|O_NONBLOCK. Returns the error code.
int QueryNodeLength(const std::string& node, uint64_t& bytes);
// BLKSSZGET (logical sector size) of a node. Returns the error code.
int QueryNodeSectorSize(const std::string& node, uint32_t& bytes);

// READ CAPACITY(10); when it answers a last block address of 0xFFFFFFFF, READ CAPACITY(16).
// bytes = (last address + 1) x block length. Returns the error code (1 on a malformed answer).
int ReadCapacity(clScsiTransport& t, uint64_t& bytes, uint32_t& blockLength);

// Length of a listed disk in bytes: sysfs size x 512; when that is 0 the node's length, then
// READ CAPACITY through the disk's transport; -1 when none answers.
int64_t DiskLength(const clDisk& disk);
// Logical sector size of a listed disk (sysfs, else the node); 0 when unknown.
uint32_t DiskSectorSize(const clDisk& disk);

// Opens a listed disk's node for writing (O_RDWR|O_EXCL|O_CLOEXEC) after checking that the node
// still is the same disk: its disk sequence number and its identity key must equal the record's.
// Returns 0 and the descriptor, or the error code (2 when the disk changed; the failure is logged).
int OpenDiskForWrite(const clDisk& disk, int& fd);

}  // namespace korv
