// SPDX-License-Identifier: GPL-3.0-or-later
// The pipe framing: header fields, the parser's length rules, split and joined records, and the
// payload codecs of both ends.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/endian.h"
#include "snapshot/pipeprotocol.h"
#include "snapshot/tollvaneclient.h"

namespace korv::pipe {
namespace {

// Checks the wire format by passing messages from BuildMessage, or from Header where the length
// must be wrong, through ParseMessages, and by running the payload codecs on hand-written bytes.
// ParseAll collects the message views and returns the parser's result through used: 0 means wait
// for more bytes, a value up to the buffer size is the number of bytes consumed, and the buffer
// size plus one reports a bad header. The tests keep the parsed buffer alive and unchanged while
// they read the views. The last test feeds parsed messages to the client's ReadReply.
std::vector<MessageView> ParseAll(const std::vector<uint8_t>& b, size_t& used) {
  std::vector<MessageView> out;
  used = ParseMessages(b.data(), b.size(), [&](const MessageView& m) { out.push_back(m); });
  return out;
}

// The length is written as given, so it can be negative or disagree with the bytes that follow.
// The layout is 10 bytes of magic, length at 10, sequence at 14 and command at 18, which makes 19
// bytes.
std::vector<uint8_t> Header(int32_t length, int32_t seq, uint8_t cmd) {
  std::vector<uint8_t> h(kHeaderSize);
  std::memcpy(h.data(), kMagic, kMagicSize);
  Put32(h.data() + 10, static_cast<uint32_t>(length));
  Put32(h.data() + 14, static_cast<uint32_t>(seq));
  h[18] = cmd;
  return h;
}

TEST(PipeProtocol, HeaderLayoutIsLittleEndian) {
  uint8_t payload[4] = {1, 2, 3, 4};
  // The four bytes of the sequence all differ, so a swapped byte order shows: the low byte 0x04
  // must be at offset 14 and the high byte 0x01 at 17.
  std::vector<uint8_t> m = BuildMessage(0x01020304, kCmdQueryDevice, payload, 4);
  ASSERT_EQ(m.size(), 23u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 10), "Korvanthel");
  EXPECT_EQ(m[10], 23);
  EXPECT_EQ(m[11], 0);
  EXPECT_EQ(m[14], 0x04);
  EXPECT_EQ(m[17], 0x01);
  EXPECT_EQ(m[18], 3);
  EXPECT_EQ(m[19], 1);
  // The largest message fits exactly; one byte more is refused.
  std::vector<uint8_t> big(kMaxMessage - kHeaderSize);
  EXPECT_EQ(BuildMessage(1, 1, big.data(), big.size()).size(), kMaxMessage);
  big.push_back(0);
  // The refusal is an empty vector, not an error code, so a caller has to look at the result
  // before writing it.
  EXPECT_TRUE(BuildMessage(1, 1, big.data(), big.size()).empty());
}

TEST(PipeProtocol, ReplyCodesAreCommandPlusSixteen) {
  // These numbers go over the wire, so both ends must agree on them. 18 is absent here, and the
  // client test below treats it as an unknown code.
  EXPECT_EQ(kReplySnapshotDone, 17);
  EXPECT_EQ(kReplyDevice, 19);
  EXPECT_EQ(kReplyLogOpened, 20);
  EXPECT_EQ(kReplyLogClosed, 21);
}

TEST(PipeProtocol, LengthRules) {
  struct Case {
    const char* what;
    int32_t length;
    size_t extra;        // bytes after the header actually present
    size_t wantUsed;     // result of the parser
    size_t wantMessages;
  };
  // The length counts the header, so 19 is the smallest valid value and 65,536 the largest. A bad
  // length is reported at once instead of waiting for more bytes: -5 with 4 extra bytes gives 19 +
  // 4 + 1 = 24. Length 23 with only 22 bytes present is merely incomplete and gives 0.
  const Case cases[] = {
      {"length 18 is a bad header", 18, 0, kHeaderSize + 1, 0},
      {"length 19 is a message without payload", 19, 0, kHeaderSize, 1},
      {"length 23 with its payload", 23, 4, 23, 1},
      {"length 23 with 3 payload bytes waits for more", 23, 3, 0, 0},
      {"length 65,536 complete", 65536, 65536 - 19, 65536, 1},
      {"length 65,537 is a bad header", 65537, 65537 - 19, 65537 + 1, 0},
      {"a negative length is a bad header", -5, 4, kHeaderSize + 4 + 1, 0},
      {"length 0 is a bad header", 0, 0, kHeaderSize + 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = Header(c.length, 7, kReplyLogOpened);
    b.resize(b.size() + c.extra, 0xAB);
    size_t used = 0;
    auto msgs = ParseAll(b, used);
    EXPECT_EQ(used, c.wantUsed) << c.what;
    EXPECT_EQ(msgs.size(), c.wantMessages) << c.what;
    if (!msgs.empty()) {
      EXPECT_EQ(msgs[0].sequence, 7) << c.what;
      // Only rows with a valid length get here, so the cast never sees a negative number; 23 gives
      // a payload of 4.
      EXPECT_EQ(msgs[0].payloadSize, static_cast<size_t>(c.length) - kHeaderSize) << c.what;
    }
  }
}

TEST(PipeProtocol, FewerThanNineteenBytesWait) {
  std::vector<uint8_t> m = BuildMessage(1, kCmdCancel, nullptr, 0);
  // n = 0 also covers an empty buffer, whose data() may be null. One byte beyond the last n, this
  // message would be complete, as it has no payload.
  for (size_t n = 0; n < kHeaderSize; ++n) {
    std::vector<uint8_t> part(m.begin(), m.begin() + static_cast<long>(n));
    size_t used = 0;
    EXPECT_TRUE(ParseAll(part, used).empty());
    EXPECT_EQ(used, 0u) << n;
  }
}

TEST(PipeProtocol, BadMagicDropsTheBufferOrStopsAfterGoodMessages) {
  std::vector<uint8_t> bad = BuildMessage(1, kCmdCancel, nullptr, 0);
  // Flipping 0x20 turns the v of the magic into V, so the comparison has to be case-sensitive.
  bad[3] ^= 0x20;
  size_t used = 0;
  EXPECT_TRUE(ParseAll(bad, used).empty());
  EXPECT_EQ(used, bad.size() + 1);

  std::vector<uint8_t> good = BuildMessage(2, kCmdCancel, nullptr, 0);
  std::vector<uint8_t> both = good;
  both.insert(both.end(), bad.begin(), bad.end());
  auto msgs = ParseAll(both, used);
  ASSERT_EQ(msgs.size(), 1u);
  // The result covers only the 19 good bytes. The bad rest stays with the caller and is reported
  // as size plus one once it stands at the front of the buffer, as in the first half of this test.
  EXPECT_EQ(used, good.size());
}

TEST(PipeProtocol, TwoMessagesInOneRecordAreBothHandled) {
  std::vector<uint8_t> a = BuildMessage(1, kCmdCancel, nullptr, 0);
  std::vector<uint8_t> idx = EncodeIndex(4);
  std::vector<uint8_t> b = BuildMessage(2, kCmdQueryDevice, idx.data(), idx.size());
  a.insert(a.end(), b.begin(), b.end());
  size_t used = 0;
  auto msgs = ParseAll(a, used);
  ASSERT_EQ(msgs.size(), 2u);
  // 19 bytes for the first message and 23 for the second: 42 consumed in one call.
  EXPECT_EQ(used, a.size());
  EXPECT_EQ(msgs[0].command, kCmdCancel);
  EXPECT_EQ(msgs[1].sequence, 2);
  EXPECT_EQ(DecodeQueryIndex(msgs[1]).value_or(-1), 4);
}

// A message cut at every offset: the first part is never used, the joined whole is one message.
TEST(PipeProtocol, MessageSplitAtEveryOffsetIsReassembled) {
  // Each name takes 9 units and a NUL, and the closing NUL makes 21 units or 42 bytes. With the
  // header the message has 61 bytes, so the cuts run from 1 to 60 and fall in the header as well
  // as in the payload.
  std::vector<uint8_t> payload = EncodeVolumeList({u"/dev/sdb1", u"/dev/sdb2"});
  std::vector<uint8_t> m = BuildMessage(9, kCmdSnapshot, payload.data(), payload.size());
  for (size_t cut = 1; cut < m.size(); ++cut) {
    std::vector<uint8_t> first(m.begin(), m.begin() + static_cast<long>(cut));
    size_t used = 0;
    ASSERT_TRUE(ParseAll(first, used).empty()) << cut;
    ASSERT_EQ(used, 0u) << cut;
    // The caller keeps the unused bytes and appends the next record.
    first.insert(first.end(), m.begin() + static_cast<long>(cut), m.end());
    auto msgs = ParseAll(first, used);
    ASSERT_EQ(msgs.size(), 1u) << cut;
    EXPECT_EQ(used, m.size());
    EXPECT_EQ(SplitVolumeList(msgs[0].payload, msgs[0].payloadSize),
              (std::vector<std::u16string>{u"/dev/sdb1", u"/dev/sdb2"}));
  }
}

TEST(PipeProtocol, VolumeListEncoding) {
  std::vector<uint8_t> one = EncodeVolumeList({u"X"});
  // X, its NUL and the closing NUL are 6 bytes, but the encoder adds one more zero unit and gives
  // 8. That agrees with the length rule: 2 x 3 + 21 = 27 = 19 + 8.
  EXPECT_EQ(one, (std::vector<uint8_t>{'X', 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BuildMessage(1, kCmdSnapshot, one.data(), one.size()).size(), 27u);
  // length = 2 x (units of the list including its closing NUL) + 21
  std::vector<uint8_t> two = EncodeVolumeList({u"C:\\", u"D:\\"});
  // Each name is 3 units and a NUL, and the list's closing NUL makes 9: 2 x 9 + 21 = 39, so the
  // payload is 20 bytes.
  EXPECT_EQ(two.size() + kHeaderSize, 2u * (4 + 4 + 1) + 21);

  struct Case {
    std::vector<uint8_t> payload;
    std::vector<std::u16string> names;
  };
  // The splitter is more lenient than the encoder: it needs no closing NUL and keeps the names
  // completed before a defect.
  const Case cases[] = {
      {{0, 0, 'A', 0, 0, 0}, {}},                    // a first empty name: no names
      {{'A', 0, 0, 0, 'B', 0, 0, 0, 0, 0}, {u"A", u"B"}},
      {{'A', 0, 0, 0, 0, 0, 'B', 0, 0, 0}, {u"A"}},  // the list ends at the first empty name
      {{'A', 0, 'B', 0}, {}},                        // a name without its NUL is incomplete
      {{'A', 0, 0, 0, 'C'}, {u"A"}},                 // an odd last byte is ignored
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitVolumeList(c.payload.data(), c.payload.size()), c.names);
}

TEST(PipeProtocol, DevicePathPayloads) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    // No value means a malformed payload; an empty string is a well-formed path of length zero.
    // The two must stay apart.
    std::optional<std::u16string> want;
  };
  // Only whole 16-bit units count, and the last of them must be NUL. Five bytes hold two units, so
  // the fifth byte neither helps nor harms.
  const Case cases[] = {
      {"size 0", {}, std::nullopt},
      {"size 1", {0}, std::nullopt},
      {"one NUL unit", {0, 0}, u""},
      {"without a final NUL", {'a', 0, 'b', 0}, std::nullopt},
      {"odd size, the whole units end with NUL", {'a', 0, 0, 0, 7}, u"a"},
      {"odd size, the last whole unit is not NUL", {'a', 0, 'b', 0, 0}, std::nullopt},
      {"a path", {'/', 0, 'd', 0, 0, 0}, u"/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeDevicePath(c.payload.data(), c.payload.size()), c.want) << c.what;
  std::vector<uint8_t> enc = EncodeDevicePath(u"/dev/sdb1");
  // Nine characters and one NUL are 20 bytes, 39 with the header. Unlike the volume list, there is
  // no extra zero unit.
  EXPECT_EQ(enc.size() + kHeaderSize, 2u * 9 + 21);
  EXPECT_EQ(DecodeDevicePath(enc.data(), enc.size()), std::u16string(u"/dev/sdb1"));
  // An empty path becomes an empty payload, which decodes to no value and not to an empty string.
  EXPECT_TRUE(EncodeDevicePath(u"").empty());
}

TEST(PipeProtocol, QueryIndexOnlyWithLengthTwentyThree) {
  // Five payload bytes make a message of 24. The index is refused although its four bytes are
  // there, because only a length of exactly 23 counts.
  std::vector<uint8_t> five = {1, 0, 0, 0, 0};
  std::vector<uint8_t> m = BuildMessage(1, kCmdQueryDevice, five.data(), 5);
  size_t used = 0;
  auto msgs = ParseAll(m, used);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(DecodeQueryIndex(msgs[0]).has_value());
  std::vector<uint8_t> neg = EncodeIndex(-3);
  m = BuildMessage(1, kCmdQueryDevice, neg.data(), neg.size());
  msgs = ParseAll(m, used);
  // The fallback 0 differs from -3, so a missing value cannot pass for the decoded one.
  EXPECT_EQ(DecodeQueryIndex(msgs[0]).value_or(0), -3);
}

TEST(PipeProtocol, LogPathPayload) {
  std::vector<uint8_t> p = EncodeLogPath("/tmp/r/Log.TXT");
  // This path is sent as single bytes, not 16-bit units: 14 characters, one NUL and the 19-byte
  // header give 34.
  EXPECT_EQ(BuildMessage(1, kCmdOpenLog, p.data(), p.size()).size(), std::string("/tmp/r/Log.TXT").size() + 20);
  EXPECT_EQ(DecodeLogPath(p.data(), p.size()).value_or(""), "/tmp/r/Log.TXT");
  std::vector<uint8_t> noNul = {'/', 'a'};
  EXPECT_FALSE(DecodeLogPath(noNul.data(), noNul.size()).has_value());
}

TEST(PipeProtocol, ClientTakesOnlyTheAwaitedReply) {
  struct Case {
    const char* what;
    int32_t sequence;
    uint8_t command;
    std::vector<uint8_t> payload;
    // Accepted and path are separate: a reply can be the awaited one and still carry no usable
    // path.
    bool accepted;
    std::optional<std::u16string> path;
  };
  // A device reply with the awaited sequence is accepted even when its payload is malformed; only
  // the path is then missing. A snapshot-done reply is stricter, and one payload byte is enough to
  // have it ignored. Sequences 4 and 6 lie on both sides of the awaited 5.
  const Case cases[] = {
      {"done, awaited", 5, kReplySnapshotDone, {}, true, std::nullopt},
      {"done, another sequence", 4, kReplySnapshotDone, {}, false, std::nullopt},
      {"done with a payload", 5, kReplySnapshotDone, {0}, false, std::nullopt},
      {"log opened", 5, kReplyLogOpened, {}, true, std::nullopt},
      {"log closed", 5, kReplyLogClosed, {}, true, std::nullopt},
      {"device path", 5, kReplyDevice, {'/', 0, 'x', 0, 0, 0}, true, u"/x"},
      {"device, another sequence", 6, kReplyDevice, {'/', 0, 0, 0}, false, std::nullopt},
      {"device, length 19", 5, kReplyDevice, {}, true, std::nullopt},
      {"device, length 20", 5, kReplyDevice, {0}, true, std::nullopt},
      {"device without a final NUL", 5, kReplyDevice, {'/', 0, 'x', 0}, true, std::nullopt},
      {"device, odd size", 5, kReplyDevice, {'/', 0, 0, 0, 9}, true, u"/"},
      {"a command code", 5, kCmdSnapshot, {}, false, std::nullopt},
      {"unknown code", 5, 18, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m = BuildMessage(c.sequence, c.command, c.payload.data(), c.payload.size());
    size_t used = 0;
    auto msgs = ParseAll(m, used);
    ASSERT_EQ(msgs.size(), 1u) << c.what;
    korv::ClientReply r = korv::ReadReply(msgs[0], 5);
    EXPECT_EQ(r.accepted, c.accepted) << c.what;
    EXPECT_EQ(r.path, c.path) << c.what;
  }
}

}  // namespace
}  // namespace korv::pipe
