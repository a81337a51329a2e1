// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clstep.h"

#include <time.h>

namespace korv {

// Keeps byte counters and cancel state in a tree of steps. Totals, done bytes and cancellation
// climb from a node through parent to the root, so the root stands for the whole run. StartStep
// comes before work is counted, because it zeroes that node's done counters, and FinishStep later
// moves the planned totals to what was really done. IsCancelled joins the global flag with the
// registered root's cancel state, so a worker can notice a stop without holding a step.
std::atomic<bool> Aborted{false};

namespace {
std::atomic<clStep*> g_rootStep{nullptr};
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

uint32_t TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void clStep::AddReadTotal(uint64_t bytes) {
  for (clStep* s = this; s; s = s->parent) s->readTotal.fetch_add(bytes, kRelaxed);
}
void clStep::AddWriteTotal(uint64_t bytes) {
  for (clStep* s = this; s; s = s->parent) s->writeTotal.fetch_add(bytes, kRelaxed);
}
void clStep::AddReadDone(uint64_t bytes) {
  for (clStep* s = this; s; s = s->parent)
    if (s->readTotal.load(kRelaxed) != 0) s->readDone.fetch_add(bytes, kRelaxed);
}
void clStep::AddWriteDone(uint64_t bytes) {
  for (clStep* s = this; s; s = s->parent)
    if (s->writeTotal.load(kRelaxed) != 0) s->writeDone.fetch_add(bytes, kRelaxed);
}

void clStep::StartStep() {
  startTick.store(TickCount(), kRelaxed);
  lastTick.store(startTick.load(kRelaxed), kRelaxed);
  readDone.store(0, kRelaxed);
  writeDone.store(0, kRelaxed);
  cancelled.store(false, kRelaxed);
}

void clStep::FinishStep() {
  // Signed differences: the totals may have been planned above or below what was done.
  int64_t dr = static_cast<int64_t>(readDone.load(kRelaxed) - readTotal.load(kRelaxed));
  int64_t dw = static_cast<int64_t>(writeDone.load(kRelaxed) - writeTotal.load(kRelaxed));
  // Both differences are taken before this loop, which changes the node's own totals first. With
  // 100 planned and 80 done, dr is -20, and adding it as unsigned wraps to a subtraction of 20 at
  // every level.
  for (clStep* s = this; s; s = s->parent) {
    s->readTotal.fetch_add(static_cast<uint64_t>(dr), kRelaxed);
    s->writeTotal.fetch_add(static_cast<uint64_t>(dw), kRelaxed);
  }
}

void clStep::CancelStep() {
  for (clStep* s = this; s; s = s->parent) s->cancelled.store(true, kRelaxed);
}

clStep* clStep::Root() {
  clStep* s = this;
  while (s->parent) s = s->parent;
  return s;
}

void clStep::Tick() { Root()->lastTick.store(TickCount(), kRelaxed); }

float clStep::GetPercent() const {
  uint64_t t = readTotal.load(kRelaxed) + writeTotal.load(kRelaxed);
  uint64_t d = readDone.load(kRelaxed) + writeDone.load(kRelaxed);
  if (t == 0) return 0.0f;
  if (d >= t) return 100.0f;
  return static_cast<float>(static_cast<double>(d) * 100.0 / static_cast<double>(t));
}

// Projects the total from the time spent so far: 30000 ms at 25 percent gives 30000 / 25 / 10 =
// 120 seconds. Use the root, since Tick moves only the root's lastTick.
void clStep::GetTimes(float percent, uint32_t& elapsedSeconds, uint32_t& totalSeconds) const {
  // Unsigned subtraction survives one wrap of the counter: 0x100 - 0xFFFFFF00 is 0x200, or 512 ms.
  uint32_t elapsedMs = lastTick.load(kRelaxed) - startTick.load(kRelaxed);
  elapsedSeconds = elapsedMs / 1000;
  if (percent <= 0.0f)
    totalSeconds = 0;
  else if (percent >= 100.0f)
    totalSeconds = elapsedSeconds;
  else
    totalSeconds = static_cast<uint32_t>(static_cast<double>(elapsedMs) / percent / 10.0);
}

void SetRunRootStep(clStep* root) { g_rootStep.store(root, kRelaxed); }

bool IsCancelled() {
  if (Aborted.load(kRelaxed)) return true;
  clStep* root = g_rootStep.load(kRelaxed);
  return root && root->cancelled.load(kRelaxed);
}

}  // namespace korv
