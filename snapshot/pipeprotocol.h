// SPDX-License-Identifier: GPL-3.0-or-later
// The framing of the snapshot pipe: a 19-byte little-endian header (10 magic bytes, total length
// including the header, sequence number, command) and a payload, at most 65,536 bytes in all.
// Pure functions; both ends and the fuzz target use them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korv::pipe {

inline constexpr char kMagic[10] = {'K', 'o', 'r', 'v', 'a', 'n', 't', 'h', 'e', 'l'};
inline constexpr size_t kMagicSize = 10;
inline constexpr size_t kLengthOffset = 10;
inline constexpr size_t kSequenceOffset = 14;
inline constexpr size_t kCommandOffset = 18;
inline constexpr size_t kHeaderSize = 19;
inline constexpr size_t kMaxMessage = 65536;  // also the initial buffer size and growth step

// Command codes; a reply is its command plus kReplyOffset.
enum Command : uint8_t {
  kCmdSnapshot = 1,
  kCmdCancel = 2,
  kCmdQueryDevice = 3,
  kCmdOpenLog = 4,
  kCmdCloseLog = 5,
};
inline constexpr uint8_t kReplyOffset = 16;
enum Reply : uint8_t {
  kReplySnapshotDone = kCmdSnapshot + kReplyOffset,  // 17
  kReplyDevice = kCmdQueryDevice + kReplyOffset,     // 19
  kReplyLogOpened = kCmdOpenLog + kReplyOffset,      // 20
  kReplyLogClosed = kCmdCloseLog + kReplyOffset,     // 21
};

// One framed message as seen by the parser. `payload` points into the parsed buffer.
struct MessageView {
  int32_t length = 0;
  int32_t sequence = 0;
  uint8_t command = 0;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
};

// Builds a whole message; empty when header plus payload would exceed kMaxMessage.
std::vector<uint8_t> BuildMessage(int32_t sequence, uint8_t command, const void* payload, size_t payloadSize);

// Parses `n` received bytes. While at least 19 bytes remain, each message must have the magic, a
// length field of at least 19 and at most kMaxMessage, and be complete in the buffer; it is then
// handed to `handle` and counted. The result is the number of bytes used; a bad header at the
// start (nothing used yet) answers n + 1 so the caller drops the whole buffer, a bad header later
// answers what was used before it. An incomplete trailing message is not used (the caller keeps
// those bytes and appends the next record).
size_t ParseMessages(const uint8_t* data, size_t n, const std::function<void(const MessageView&)>& handle);

// CMD_SNAPSHOT payload: each name followed by one NUL unit, an empty name closing the list, and one
// more NUL unit (so a list "X" is X, NUL, NUL, NUL). Names must not hold NUL units.
std::vector<uint8_t> EncodeVolumeList(const std::vector<std::u16string>& names);
// The names of a CMD_SNAPSHOT payload, read up to the first empty name (or the payload's end; an
// odd last byte is ignored). A first empty name gives no names.
std::vector<std::u16string> SplitVolumeList(const uint8_t* payload, size_t size);

// CMD_QUERY_DEVICE payload: the int32 index.
std::vector<uint8_t> EncodeIndex(int32_t index);
// The index of a CMD_QUERY_DEVICE message, only when its length is exactly 23.
std::optional<int32_t> DecodeQueryIndex(const MessageView& m);

// REPLY_DEVICE payload: the path in UTF-16 with a terminating NUL unit; an empty path gives none.
std::vector<uint8_t> EncodeDevicePath(const std::u16string& path);
// The client's reading of a REPLY_DEVICE payload: nothing when the payload is empty, a single byte,
// or its last complete UTF-16 unit is not NUL; otherwise the text before the first NUL unit.
std::optional<std::u16string> DecodeDevicePath(const uint8_t* payload, size_t size);

// CMD_OPEN_LOG payload: the path bytes and one NUL byte.
std::vector<uint8_t> EncodeLogPath(const std::string& path);
// The path of a CMD_OPEN_LOG payload: the bytes before the first NUL; nothing without a NUL.
std::optional<std::string> DecodeLogPath(const uint8_t* payload, size_t size);

}  // namespace korv::pipe
