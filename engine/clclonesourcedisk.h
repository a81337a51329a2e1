// SPDX-License-Identifier: GPL-3.0-or-later
// Per-run proxy of the selected source disk. Reads go to the selected disk; a mirror (the details
// image) can receive every sector that a source partition view reads.
#pragma once
#include <memory>

#include "engine/clcustomdiskobject.h"

namespace korv {

// Bytes the running job has written to its details image so far (the run panel's details phase
// shows them); counted from the attach of a mirror. Any thread.
uint64_t DetailsBytesWritten();

class clCloneSourceDisk : public clCustomDiskObject {
 public:
  // Copies geometry, layout, signature and flags from the selected disk (not owned; it must
  // outlive the proxy).
  explicit clCloneSourceDisk(clCustomDiskObject* selected);
  ~clCloneSourceDisk() override;

  int ReadSectors(void* buffer, uint64_t lba, uint64_t count) override;
  void OnSectorsRead(const void* buffer, uint64_t lba, uint64_t count) override;

  // Attaches a mirror (owned from now on), or detaches it and hands it back.
  void AttachMirror(std::unique_ptr<clCustomDiskObject> mirror);
  std::unique_ptr<clCustomDiskObject> DetachMirror();
  clCustomDiskObject* Selected() const { return selected_; }

  // Set when a strategy failed to read or convert source metadata.
  bool detailsWanted = false;

 private:
  clCustomDiskObject* selected_;
  std::unique_ptr<clCustomDiskObject> mirror_;
};

}  // namespace korv
