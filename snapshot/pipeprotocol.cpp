// SPDX-License-Identifier: GPL-3.0-or-later
#include "snapshot/pipeprotocol.h"

#include <cstring>

#include "platform/endian.h"

namespace korv::pipe {

// Turns pipe messages into bytes and back: BuildMessage puts the 19-byte header before a payload,
// ParseMessages walks a receive buffer and hands complete messages on, and the Encode and Decode
// pairs convert the payloads those messages carry. Nothing here keeps state between calls. A
// MessageView points into the caller's buffer, so a handler must copy what it wants to keep.
std::vector<uint8_t> BuildMessage(int32_t sequence, uint8_t command, const void* payload, size_t payloadSize) {
  if (payloadSize > kMaxMessage - kHeaderSize) return {};
  std::vector<uint8_t> m(kHeaderSize + payloadSize);
  std::memcpy(m.data(), kMagic, kMagicSize);
  Put32(m.data() + kLengthOffset, static_cast<uint32_t>(m.size()));
  Put32(m.data() + kSequenceOffset, static_cast<uint32_t>(sequence));
  m[kCommandOffset] = command;
  if (payloadSize) std::memcpy(m.data() + kHeaderSize, payload, payloadSize);
  return m;
}

size_t ParseMessages(const uint8_t* data, size_t n, const std::function<void(const MessageView&)>& handle) {
  size_t consumed = 0;
  while (n - consumed >= kHeaderSize) {
    const uint8_t* p = data + consumed;
    // Read as signed so that a value such as 0xFFFFFFFF becomes -1 and fails the lower bound
    // below. That bound also guarantees that each pass moves on by at least 19 bytes.
    const int32_t length = static_cast<int32_t>(Get32(p + kLengthOffset));
    const bool good = std::memcmp(p, kMagic, kMagicSize) == 0 && length >= static_cast<int32_t>(kHeaderSize) &&
                      length <= static_cast<int32_t>(kMaxMessage);
    if (!good) return consumed == 0 ? n + 1 : consumed;
    if (static_cast<size_t>(length) > n - consumed) break;  // incomplete: the caller keeps it
    MessageView m;
    m.length = length;
    m.sequence = static_cast<int32_t>(Get32(p + kSequenceOffset));
    m.command = p[kCommandOffset];
    m.payload = p + kHeaderSize;
    m.payloadSize = static_cast<size_t>(length) - kHeaderSize;
    handle(m);
    // With 30 bytes that begin with a 23-byte message, 7 remain, fewer than a header, and the
    // result is 23. The completeness check keeps consumed at or below n, so the unsigned n -
    // consumed cannot wrap.
    consumed += static_cast<size_t>(length);
  }
  return consumed;
}

std::vector<uint8_t> EncodeVolumeList(const std::vector<std::u16string>& names) {
  std::vector<uint8_t> out;
  auto unit = [&](char16_t c) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  };
  for (const auto& name : names) {
    for (char16_t c : name) unit(c);
    unit(0);
  }
  unit(0);  // the empty name that closes the list
  unit(0);  // and one more NUL unit
  return out;
}

std::vector<std::u16string> SplitVolumeList(const uint8_t* payload, size_t size) {
  std::vector<std::u16string> names;
  std::u16string current;
  // Testing i + 1 keeps the two-byte read inside the payload and also works for size 0, where size
  // - 1 would wrap.
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(Get16(payload + i));
    if (c != 0) {
      current.push_back(c);
      continue;
    }
    if (current.empty()) return names;
    names.push_back(std::move(current));
    // A moved-from string has no specified content, so it is emptied before the next name.
    current.clear();
  }
  // A name without its NUL at the payload's end is not a complete name.
  return names;
}

std::vector<uint8_t> EncodeIndex(int32_t index) {
  std::vector<uint8_t> out(4);
  Put32(out.data(), static_cast<uint32_t>(index));
  return out;
}

std::optional<int32_t> DecodeQueryIndex(const MessageView& m) {
  if (m.length != static_cast<int32_t>(kHeaderSize + 4) || m.payloadSize != 4) return std::nullopt;
  return static_cast<int32_t>(Get32(m.payload));
}

std::vector<uint8_t> EncodeDevicePath(const std::u16string& path) {
  std::vector<uint8_t> out;
  if (path.empty()) return out;
  out.reserve(path.size() * 2 + 2);
  for (char16_t c : path) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::optional<std::u16string> DecodeDevicePath(const uint8_t* payload, size_t size) {
  // Size 7 gives 6, so the terminator is looked for in bytes 4 and 5 and the odd byte is ignored.
  // A lone NUL unit is accepted and gives an empty path, which differs from nullopt.
  const size_t even = size & ~static_cast<size_t>(1);
  if (even < 2) return std::nullopt;
  if (Get16(payload + even - 2) != 0) return std::nullopt;
  std::u16string path;
  for (size_t i = 0; i + 1 < even; i += 2) {
    char16_t c = static_cast<char16_t>(Get16(payload + i));
    if (c == 0) break;
    path.push_back(c);
  }
  return path;
}

std::vector<uint8_t> EncodeLogPath(const std::string& path) {
  std::vector<uint8_t> out(path.begin(), path.end());
  out.push_back(0);
  return out;
}

std::optional<std::string> DecodeLogPath(const uint8_t* payload, size_t size) {
  const void* nul = std::memchr(payload, 0, size);
  if (!nul) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(payload), static_cast<const uint8_t*>(nul) - payload);
}

}  // namespace korv::pipe
