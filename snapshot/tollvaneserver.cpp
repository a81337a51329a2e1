// SPDX-License-Identifier: GPL-3.0-or-later
#include "snapshot/tollvaneserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/inifile.h"
#include "platform/utf16.h"
#include "snapshot/pipeprotocol.h"

namespace korv {

// Serves the pipe requests of one clone run: log, snapshot set and device queries. The reader
// thread's OnData puts a message into a one-place slot guarded by slotLock_; Run takes it out and
// Handle answers it on its own thread. Cancel bypasses the slot through an atomic flag that Check
// tests between the steps of Sequence. A failed Sequence rolls back through Cleanup at once, while
// a successful set lives until the client disconnects or a signal arrives, when Completion must
// run before Cleanup. Step results are turned into HRESULT values, negative meaning failure.
int32_t HResultOf(int code) {
  if (code == 0) return 0;
  if (code == -1) return kEFail;
  if (code < 0) return code;
  // A positive code keeps its low 16 bits below the Win32 facility: 5 becomes 0x80070005, logged
  // as -2147024891.
  return static_cast<int32_t>((static_cast<uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

// An empty file name means a machine without writers and succeeds. On a malformed component the
// writers of earlier sections stay in the list, so the result has to be checked before the list is
// used.
int LoadMachineWriters(const std::string& writersFile, std::vector<WriterEntry>& writers) {
  writers.clear();
  if (writersFile.empty()) return 0;
  IniFile ini;
  int r = ini.Load(writersFile);
  if (r != 0) return r;
  for (const std::string& section : ini.Sections()) {
    // The prefix needs at least one more character: "Writer1" is taken, a bare "Writer" is not.
    if (section.size() < 7 || strncasecmp(section.c_str(), "Writer", 6) != 0) continue;
    WriterEntry w;
    w.name = Utf8ToUtf16(ini.Value(section, "Name", section));
    for (const std::string& key : ini.Keys(section)) {
      if (strncasecmp(key.c_str(), "Component", 9) != 0) continue;
      std::string v = ini.Value(section, key);
      std::vector<std::string> f;
      size_t start = 0;
      // Splits at each bar and keeps empty fields: "a|b|1" gives three fields and type 0, "a|b|"
      // gives three with an empty last one, and "a|b" is rejected below.
      for (;;) {
        size_t bar = v.find('|', start);
        f.push_back(v.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      if (f.size() < 3) return kBadParameter;
      ComponentEntry c;
      c.logicalPath = Utf8ToUtf16(f[0]);
      c.name = Utf8ToUtf16(f[1]);
      c.selectable = f[2] == "1";
      c.type = f.size() > 3 ? std::atoi(f[3].c_str()) : 0;
      w.components.push_back(std::move(c));
    }
    writers.push_back(std::move(w));
  }
  return 0;
}

void TollvaneServer::ReadTestKnobs(Options& o) {
  if (const char* f = std::getenv("KORVANTHEL_TOLLVANE_FAULT"); f && *f) {
    std::string s = f;
    size_t eq = s.find('=');
    o.faultStep = s.substr(0, eq);
    // "DoSnapshotSet=5" fails that step with code 5; a step name alone fails with -1. A delay
    // without "=" is ignored instead.
    o.faultCode = eq == std::string::npos ? -1 : std::atoi(s.c_str() + eq + 1);
  }
  if (const char* d = std::getenv("KORVANTHEL_TOLLVANE_DELAY"); d && *d) {
    std::string s = d;
    size_t eq = s.find('=');
    if (eq != std::string::npos) {
      o.delayStep = s.substr(0, eq);
      o.delayMs = std::atoi(s.c_str() + eq + 1);
    }
  }
}

TollvaneServer::TollvaneServer(Options options) : options_(std::move(options)) {
  endpoint_.onDisconnect = [this] {
    // The flag is set before the wake-up, so Run sees it as soon as its wait ends.
    quit_.store(true);
    std::lock_guard<std::mutex> lock(slotLock_);
    wake_.notify_all();
  };
  endpoint_.onData = [this](const uint8_t* data, size_t n, int fd) { return OnData(data, n, fd); };
}

TollvaneServer::~TollvaneServer() {
  endpoint_.Close();  // joins the reader thread before anything it uses goes away
  Cleanup();
  // A message that was queued but never handled still owns its descriptor.
  if (slot_ && slot_->fd >= 0) ::close(slot_->fd);
  if (logFd_ >= 0) ::close(logFd_);
}

bool TollvaneServer::Stopping() const {
  return quit_.load() || (options_.externalQuit && options_.externalQuit());
}

// Runs on the reader thread and owns fd: the first open-log message that gets the slot takes it
// over, otherwise it is closed at the end. Setting fd to -1 keeps a second message in the same
// data from claiming it too.
size_t TollvaneServer::OnData(const uint8_t* data, size_t n, int fd) {
  size_t used = pipe::ParseMessages(data, n, [&](const pipe::MessageView& m) {
    if (m.command == pipe::kCmdCancel) {
      cancel_.store(true);  // at once, never queued
      return;
    }
    std::lock_guard<std::mutex> lock(slotLock_);
    if (slot_) return;  // one message pending at most: this one is dropped
    auto p = std::make_unique<Pending>();
    const uint8_t* start = m.payload - pipe::kHeaderSize;
    // Copies the message with its header, because Handle parses it again on the other thread after
    // this call has returned.
    p->bytes.assign(start, start + m.length);
    if (m.command == pipe::kCmdOpenLog && fd >= 0) {
      p->fd = fd;
      fd = -1;
    }
    slot_ = std::move(p);
    wake_.notify_all();
  });
  if (fd >= 0) ::close(fd);
  return used;
}

void TollvaneServer::Reply(int32_t sequence, uint8_t command, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m = pipe::BuildMessage(sequence, command, payload.data(), payload.size());
  if (!m.empty()) endpoint_.Write(m.data(), m.size());
}

void TollvaneServer::WriteLine(const std::u16string& line) {
  if (logFd_ < 0) return;
  std::u16string text = line + u"\r\n";
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    // Low byte first, so the log is UTF-16LE whatever the host's byte order: "A" is written as 41
    // 00.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  // One write per line at the file's end (O_APPEND): the cloning program writes the same file.
  ssize_t w;
  do w = ::write(logFd_, bytes.data(), bytes.size());
  while (w < 0 && errno == EINTR);
}

// Takes ownership of fd on every path. The first log stays in use until a close request; a later
// open is ignored.
void TollvaneServer::OpenLog(const uint8_t* payload, size_t size, int fd) {
  if (logFd_ >= 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  struct stat st;
  if (fd >= 0) {
    // The client's own open log: only a regular file, written at its end.
    int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      // The flag belongs to the open file shared with the client, so the client's own writes
      // append from now on as well.
      if (!(flags & O_APPEND)) ::fcntl(fd, F_SETFL, flags | O_APPEND);
      logFd_ = fd;
    } else {
      ::close(fd);
    }
    return;
  }
  // Without a descriptor: an absolute path to an existing regular file, never created, never
  // through a final symbolic link, never a terminal.
  std::optional<std::string> path = pipe::DecodeLogPath(payload, size);
  if (!path || path->empty() || (*path)[0] != '/') return;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; the flag is cleared once
  // the descriptor is known to be a regular file.
  int f = ::open(path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return;
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    return;
  }
  ::fcntl(f, F_SETFL, O_APPEND);
  logFd_ = f;
}

void TollvaneServer::Handle(Pending& message) {
  pipe::MessageView m;
  pipe::ParseMessages(message.bytes.data(), message.bytes.size(), [&](const pipe::MessageView& v) { m = v; });
  switch (m.command) {
    case pipe::kCmdOpenLog:
      OpenLog(m.payload, m.payloadSize, message.fd);
      // OpenLog has already kept or closed the descriptor; without this reset the close at the end
      // of Handle would hit the live log.
      message.fd = -1;
      Reply(m.sequence, pipe::kReplyLogOpened);
      break;
    case pipe::kCmdCloseLog:
      if (logFd_ >= 0) ::close(logFd_);
      logFd_ = -1;
      Reply(m.sequence, pipe::kReplyLogClosed);
      break;
    case pipe::kCmdSnapshot: {
      std::vector<std::u16string> names = pipe::SplitVolumeList(m.payload, m.payloadSize);
      // One snapshot set per process: a second request is answered and changes nothing.
      if (!names.empty() && !sequenceRan_) {
        // Set before the run, so a failed or cancelled set also uses up the one attempt.
        sequenceRan_ = true;
        Sequence(names);
      }
      // The reply carries no result. The client learns of a failure from the device queries, which
      // then return empty paths.
      Reply(m.sequence, pipe::kReplySnapshotDone);
      break;
    }
    case pipe::kCmdQueryDevice: {
      std::optional<int32_t> index = pipe::DecodeQueryIndex(m);
      std::u16string path;
      if (index && *index >= 0 && static_cast<size_t>(*index) < devicePaths_.size())
        path = Utf8ToUtf16(devicePaths_[static_cast<size_t>(*index)]);
      Reply(m.sequence, pipe::kReplyDevice, pipe::EncodeDevicePath(path));
      break;
    }
    default:
      break;  // unknown codes are ignored
  }
  if (message.fd >= 0) ::close(message.fd);
  message.fd = -1;
}

// Returns 1 only when the connection fails; the outcome of the snapshot set does not change the 0.
int TollvaneServer::Run(const std::string& socketPath) {
  int r = endpoint_.Connect(socketPath, options_.acceptListener);
  if (r != 0) return 1;
  while (!Stopping()) {
    std::unique_ptr<Pending> message;
    {
      std::unique_lock<std::mutex> lock(slotLock_);
      if (!slot_) {
        // The wait is bounded because a signal handler sets its flag without notifying; the loop
        // looks at Stopping again every 10 ms or so.
        wake_.wait_for(lock, std::chrono::milliseconds(10));
        continue;
      }
      // Moving the message out empties the slot, so the reader can queue the next one while Handle
      // works without the lock.
      message = std::move(slot_);
    }
    Handle(*message);
  }
  // Close joins the reader thread first; what it still delivers lands in the slot and is dropped.
  endpoint_.Close();
  Completion();
  Cleanup();
  return 0;
}

// Gate after each step: test delay first, then the injected fault, which replaces only a success,
// then errors, then cancel. A step that failed is therefore logged as an error even if a cancel is
// pending.
bool TollvaneServer::Check(int32_t hr, const char* step) {
  if (!options_.delayStep.empty() && options_.delayStep == step) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.delayMs);
    while (std::chrono::steady_clock::now() < end && !cancel_.load() && !Stopping()) ::usleep(10000);
  }
  if (hr >= 0 && !options_.faultStep.empty() && options_.faultStep == step) hr = HResultOf(options_.faultCode);
  if (hr < 0) {
    WriteLine(Utf8ToUtf16(" * VssError : " + std::string(step) + ", code=[" + std::to_string(hr) + "]"));
    return false;
  }
  if (cancel_.load() || Stopping()) {
    WriteLine(u" * Cancelled.");
    return false;
  }
  return true;
}

// Logs a failure without stopping anything. It leaves out the cancel test because Completion runs
// when Stopping is already true, where Check would report a cancel each time.
void TollvaneServer::Note(int32_t hr, const char* step) {
  if (hr >= 0 && !options_.faultStep.empty() && options_.faultStep == step) hr = HResultOf(options_.faultCode);
  if (hr < 0) WriteLine(Utf8ToUtf16(" * VssError : " + std::string(step) + ", code=[" + std::to_string(hr) + "]"));
}

bool TollvaneServer::Sequence(const std::vector<std::u16string>& names) {
  // Forgets a cancel received earlier; only one arriving from here on ends this set.
  cancel_.store(false);
  bool ok = [&]() -> bool {
    try {
      // 1. the set's context
      backup_ = true;
      // backup_ is already set, so Cleanup does its work even when this first step fails.
      if (!Check(0, "CreateVssBackupComponents")) return false;
      // 2. leftovers of a server that was killed
      if (!Check(HResultOf(options_.removeStale ? options_.removeStale() : 0), "InitializeForBackup")) return false;
      // 3. writers
      int r = options_.loadWriters ? options_.loadWriters(writers_) : 0;
      if (!Check(HResultOf(r), "GatherWriterMetadata")) return false;
      if (!Check(0, "GatherWriterMetadataWait")) return false;
      if (!Check(0, "GatherWriterMetadataQueryStatus")) return false;
      // 4. their components
      if (!Check(0, "GetWriterMetadataCount")) return false;
      for (WriterEntry& w : writers_) {
        if (!Check(0, "GetWriterMetadata") || !Check(0, "GetIdentity") || !Check(0, "GetFileCounts")) return false;
        for (size_t c = 0; c < w.components.size(); ++c)
          if (!Check(0, "GetComponent") || !Check(0, "GetComponentInfo") || !Check(0, "FreeComponentInfo"))
            return false;
        LinkComponents(w.components);
      }
      // 5.
      if (!Check(0, "StartSnapshotSet")) return false;
      // 6. a provider per volume
      providers_.clear();
      // The three lists share the volume's position in the request, which is also the index of a
      // device query. Places not yet filled hold null, which ReleaseAll skips.
      providers_.resize(names.size());
      hasId_.assign(names.size(), false);
      devicePaths_.assign(names.size(), std::string());
      for (size_t i = 0; i < names.size(); ++i) {
        int error = 0;
        providers_[i] = options_.makeProvider ? options_.makeProvider(Utf16ToUtf8(names[i]), static_cast<int>(i), error)
                                              : nullptr;
        // A missing provider without an error code must still fail the check, or the next line
        // would use a null pointer.
        if (!providers_[i] && error == 0) error = 2;
        if (!Check(HResultOf(error), "AddToSnapshotSet")) return false;
        hasId_[i] = providers_[i]->MakesSnapshot();
      }
      // 7. components
      for (WriterEntry& w : writers_) {
        w.added = ComponentsToAdd(w.components);
        for (size_t c = 0; c < w.components.size(); ++c)
          if (w.added[c] && !Check(0, "AddComponent")) return false;
      }
      // 8.
      if (!Check(0, "SetBackupState")) return false;
      r = 0;
      // Every snapshot is prepared before the first one is taken; the loop ends at the first
      // error, which the check reports.
      for (size_t i = 0; i < providers_.size() && r == 0; ++i)
        if (hasId_[i]) r = providers_[i]->Prepare();
      if (!Check(HResultOf(r), "PrepareForBackup")) return false;
      if (!Check(0, "PrepareForBackupWait")) return false;
      if (!Check(0, "PrepareForBackupQueryStatus")) return false;
      // 9.
      AbortFn abort = [this] { return cancel_.load() || Stopping(); };
      r = 0;
      for (size_t i = 0; i < providers_.size() && r == 0; ++i)
        if (hasId_[i]) r = providers_[i]->Take(abort);
      if (r == kCancelled) r = 0;  // the check below reports the cancel
      if (!Check(HResultOf(r), "DoSnapshotSet")) return false;
      if (!Check(0, "DoSnapshotWait")) return false;
      // Set only after all providers have been taken; an earlier failure is rolled back without a
      // DeleteSnapshots line.
      taken_ = true;
      if (!Check(0, "DoSnapshotSetQueryStatus")) return false;
      // 10.
      std::vector<std::string> paths(providers_.size());
      for (size_t i = 0; i < providers_.size(); ++i) {
        if (!hasId_[i]) continue;
        paths[i] = providers_[i]->DevicePath();
        // A snapshot without a device path counts as not found: 2 becomes 0x80070002.
        if (!Check(paths[i].empty() ? HResultOf(2) : 0, "GetSnapshotProperties")) return false;
      }
      devicePaths_ = std::move(paths);
      return true;
    } catch (...) {
      return false;
    }
  }();
  if (!ok) {
    failed_ = true;
    // Blanks the paths but keeps their number, so no query can return the device of a snapshot
    // released below.
    devicePaths_.assign(devicePaths_.size(), std::string());
    Cleanup();
  }
  return ok;
}

// Goes on after a failure so that one bad volume does not keep the others; the first error is
// returned.
int TollvaneServer::ReleaseAll() {
  int first = 0;
  for (auto& p : providers_)
    if (p) {
      int r = p->Release();
      if (r != 0 && first == 0) first = r;
    }
  return first;
}

void TollvaneServer::Completion() {
  // A set that failed has already been cleaned up and has nothing to complete.
  if (!backup_) return;
  try {
    for (const WriterEntry& w : writers_)
      for (size_t c = 0; c < w.added.size(); ++c)
        if (w.added[c]) Note(0, "SetBackupSucceeded");
    if (taken_) {
      int r = 0;
      for (size_t i = 0; i < providers_.size() && r == 0; ++i)
        if (providers_[i] && hasId_[i]) r = providers_[i]->Validate();
      Note(HResultOf(r), "BackupComplete");
    }
  } catch (...) {
  }
  // Tells Cleanup that this is the normal end, so it releases the set without logging
  // DeleteSnapshots.
  completionPending_ = false;
}

void TollvaneServer::Cleanup() {
  // Makes repeated calls harmless: Sequence, Run and the destructor may each call this, and only
  // the first after a start does anything.
  if (!backup_) return;
  try {
    if (completionPending_ && taken_) Note(HResultOf(ReleaseAll()), "DeleteSnapshots");
  } catch (...) {
  }
  // After the logged release above this is a second pass over the same providers, so Release has
  // to bear being called again.
  ReleaseAll();
  providers_.clear();
  taken_ = false;
  completionPending_ = true;
  backup_ = false;
}

}  // namespace korv
