// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target of the snapshot pipe's parser: any bytes as received records (the first byte
// chooses where the input is cut into two records, as the endpoint reassembles them), then each
// message's payload read by the decoders of both ends, with the parser's promises checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "snapshot/pipeprotocol.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

size_t Parse(const uint8_t* data, size_t n) {
  using namespace korv::pipe;
  size_t seen = 0;
  size_t used = ParseMessages(data, n, [&](const MessageView& m) {
    Check(m.length >= static_cast<int32_t>(kHeaderSize) && m.length <= static_cast<int32_t>(kMaxMessage));
    Check(m.payload == data + seen + kHeaderSize);
    Check(m.payloadSize == static_cast<size_t>(m.length) - kHeaderSize);
    seen += static_cast<size_t>(m.length);
    Check(seen <= n);
    for (const auto& name : SplitVolumeList(m.payload, m.payloadSize)) Check(!name.empty());
    if (auto path = DecodeDevicePath(m.payload, m.payloadSize)) Check(path->size() * 2 < m.payloadSize);
    if (DecodeQueryIndex(m)) Check(m.length == 23);
    if (auto log = DecodeLogPath(m.payload, m.payloadSize)) Check(log->size() < m.payloadSize);
  });
  Check(used == seen || (seen == 0 && used == n + 1));
  return used;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  const size_t first = cut < n ? cut : n;
  // First record; what it leaves unused is kept and the second record appended.
  size_t used = Parse(body, first);
  std::vector<uint8_t> joined;
  if (used < first) joined.assign(body + used, body + first);
  joined.insert(joined.end(), body + first, body + n);
  Parse(joined.data(), joined.size());
  return 0;
}
