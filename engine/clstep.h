// SPDX-License-Identifier: GPL-3.0-or-later
// Progress and cancel node. Counters are written by the clone worker and read by the display
// thread without locks (relaxed atomics); a torn pair only affects one displayed value.
#pragma once
#include <atomic>
#include <cstdint>

namespace korv {

// Milliseconds of a monotonic counter, wrapping at 2^32.
uint32_t TickCount();

class clStep {
 public:
  explicit clStep(clStep* parentStep = nullptr) : parent(parentStep) {}
  clStep(const clStep&) = delete;
  clStep& operator=(const clStep&) = delete;

  // Each walks from this node to the root, applying the same change at every level.
  void AddReadTotal(uint64_t bytes);
  void AddWriteTotal(uint64_t bytes);
  void AddReadDone(uint64_t bytes);   // a node counts it only when its readTotal != 0
  void AddWriteDone(uint64_t bytes);  // only when writeTotal != 0
  void StartStep();                   // this node: start time, done counters and cancel cleared
  void FinishStep();                  // totals := done, up the chain
  void CancelStep();                  // cancel on this node and every ancestor
  void Tick();                        // lastTick := now on the root
  float GetPercent() const;
  // Elapsed seconds and estimated total seconds for the given percentage.
  void GetTimes(float percent, uint32_t& elapsedSeconds, uint32_t& totalSeconds) const;
  clStep* Root();

  clStep* parent = nullptr;
  std::atomic<uint64_t> readDone{0};
  std::atomic<uint64_t> writeDone{0};
  std::atomic<uint64_t> readTotal{0};
  std::atomic<uint64_t> writeTotal{0};
  std::atomic<bool> cancelled{false};
  std::atomic<uint32_t> startTick{0};
  std::atomic<uint32_t> lastTick{0};
};

// The run-wide abort flag (set by a cancel from any thread).
extern std::atomic<bool> Aborted;
// The run's root step, consulted by IsCancelled (set by the run control for a run).
void SetRunRootStep(clStep* root);
// True when Aborted is set or the run's root step is cancelled.
bool IsCancelled();

}  // namespace korv
