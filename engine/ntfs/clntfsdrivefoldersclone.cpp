// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/clntfsdrivefoldersclone.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/clcustomdiskobject.h"
#include "engine/currentpath.h"
#include "engine/ntfs/bootfixups.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfslogfile.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsruns.h"
#include "engine/transferbuffer.h"
#include "platform/bitmap.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

using namespace ntfs;

namespace {

// Allocate returns this code and also stores it in fatal_, so running out of target clusters ends
// the whole run, while an ordinary copy error drops only the file it belongs to.
constexpr int kDiskFull = 112;
// CloneFolder and CloneIndexDirItem call each other once per folder level, so this limit also
// bounds the use of the call stack. Depth 4096 is still accepted, 4097 is refused.
constexpr uint32_t kMaxFolderDepth = 4096;
// ReadAttrList holds the real size to this limit and the allocated size to this limit plus one
// cluster: with 4 KiB clusters that is at most 65 clusters.
constexpr uint64_t kMaxAttributeList = 0x40000;
// Data loaded whole into memory (index allocations, files passed to a data modifier) is refused
// beyond this; a damaged size cannot make the copy allocate without bound.
constexpr uint64_t kMaxLoadBytes = 0x40000000;

// The lines of a file whose data cannot be copied, from the attribute up to the file (a held
// write that fails later logs them too).
constexpr char kCopyNonResidentFail[] = "NTFS CopyNonResidentAttribute - Copy ClusterList fail";
constexpr char kNormalAttributeFail[] = "NTFS CopyAttributeNormal - Copy NonResidentAttribute fail";
constexpr char kRecordCopyFail[] = "NTFS copy FileRecord - copy fail";
constexpr char kBaseRecordFail[] = "NTFS copy Base FileRecord fail";
constexpr char kExtRecordFail[] = "NTFS copy Ext FileRecord[%zu] fail";
constexpr char kCloneFileFail[] = "NTFS Clone File fail";

// Rounds up, so CeilDiv(9, 8) is 2 and CeilDiv(0, 8) is 0. b must not be 0, and a + b - 1 must
// stay below 2^64.
inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
inline uint64_t RoundUp(uint64_t a, uint64_t b) { return CeilDiv(a, b) * b; }
// Attribute lengths inside a file record are multiples of 8, so a computed length of 73 has to
// become 80 before it is compared with the room or stored.
inline uint32_t RoundUp8(uint32_t v) { return (v + 7u) & ~7u; }

std::unique_ptr<uint8_t[]> NewZeroed(uint64_t bytes) { return NewZeroedBuffer(bytes); }

// The old contents are lost in either case. The old buffer is given up before the larger one is
// reserved, so the two never exist together. False means out of memory, and the vector may then be
// empty.
bool ResizeZeroed(std::vector<uint8_t>& v, uint64_t bytes) {
  try {
    if (bytes > v.capacity()) {
      // A new buffer, offered huge pages before it is first touched.
      std::vector<uint8_t>().swap(v);
      v.reserve(bytes);
      AdviseLargeBuffer(v.data(), bytes);
    }
    // This is the first write to the new memory, which is why the advice above has to come before
    // it.
    v.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

// ---- Construction and the run ---------------------------------------------------------------

std::unique_ptr<clCustomDriveClone> clNtfsDriveFoldersClone::Create(clDriveCloneProcess* process) {
  // Works from the boot sector already held by the process and reads nothing from the disk. Null
  // means that this volume cannot be cloned by this class; the source geometry may already have
  // been filled in by then, so a caller must not take it as untouched.
  if (!process || !process->source || !process->target || process->source->geometry.totalSectors == 0)
    return nullptr;
  if (process->bootSector.size() < kBootBytes) return nullptr;
  std::unique_ptr<clNtfsDriveFoldersClone> s(new (std::nothrow) clNtfsDriveFoldersClone(process));
  if (!s || !ReadNtfsBoot(process->bootSector.data(), s->boot_)) return nullptr;
  FsGeometry& sg = process->source->geometry;
  const uint32_t bps = sg.bytesPerSector;
  // Later code turns these byte sizes into sector counts by plain division, for example 4096 / 512
  // = 8, so each of them must be a whole number of sectors. A 1024-byte file record on a source
  // with 4096-byte sectors is refused here.
  if (bps == 0 || s->boot_.bytesPerCluster % bps != 0 || s->boot_.fileRecordSize % bps != 0 ||
      s->boot_.indexRecordSize % bps != 0)
    return nullptr;
  sg.bytesPerCluster = s->boot_.bytesPerCluster;
  // NTFS has no reserved area, FAT or fixed root directory: cluster 0 is the first sector of the
  // volume, so all these places are 0.
  sg.reservedSectors = 0;
  sg.rootDirBytes = 0;
  sg.fatBytes = 0;
  sg.fat1Sector = sg.fat2Sector = sg.rootSector = 0;
  sg.dataSector = 0;
  sg.firstCluster = 0;
  sg.fileRecordSize = s->boot_.fileRecordSize;
  sg.indexRecordSize = s->boot_.indexRecordSize;
  FsGeometry& tg = process->target->geometry;
  NtfsTargetGeometry(s->boot_, tg.bytesPerSector, tg);
  if (tg.bytesPerSector == 0 || tg.bytesPerCluster % tg.bytesPerSector != 0) return nullptr;
  // One cluster size serves both sides. TouchSourceMft and LoadMft turn source clusters into bytes
  // with it, and Allocate and the write paths use it for target clusters, so the code depends on
  // source and target clusters being equally large.
  s->bpc_ = tg.bytesPerCluster;
  s->targetFrs_ = tg.fileRecordSize;
  s->targetIrs_ = tg.indexRecordSize;
  s->targetVcnUnit_ = IndexVcnUnit(s->targetIrs_, s->bpc_, tg.bytesPerSector);
  process->source->lastCluster = 0;
  return s;
}

clNtfsDriveFoldersClone::~clNtfsDriveFoldersClone() = default;

// Runs CloneNtfs and then settles the held writes whatever the result: they are written after
// success and dropped after a failure or a cancel. The step is not finished after a cancel.
// Release runs on each path, so the object keeps no run state afterwards.
int clNtfsDriveFoldersClone::Clone() {
  int r = kNotPermitted;
  if (process->BeforeCloneProcess()) r = CloneNtfs();
  // Normally nothing is held any more: the last metadata writes wrote it.
  if (r == 0)
    process->WriteHeld();
  else
    process->DropHeld();
  if (!IsCancelled() && process->step) process->step->FinishStep();
  Release();
  return r;
}

// targetMft_ may point into sourceMft_ and owns nothing itself, so it is set to null together with
// the buffers it can refer to. fastMode_ has to go off as well, because ReadRecord copies from
// sourceMft_ while it is on.
void clNtfsDriveFoldersClone::Release() {
  fastMode_ = false;
  sourceMftRuns_.Clear();
  sourceMftBitmapRuns_.Clear();
  sourceMftBitmapResident_.clear();
  sourceMft_.reset();
  sourceMftBitmap_.reset();
  convertedRecords_ = {};
  badRecords_ = {};
  targetBitmap_ = {};
  targetMftBitmap_ = {};
  targetMft_ = nullptr;
  targetMftOwned_.reset();
  targetMftBytes_ = 0;
  visiting_ = {};
  markLog_ = {};
  cleared_ = {};
  scratch_ = {};
  links_.clear();
}

// How many VCN units one index record takes: 4096 / 4096 gives 1, 4096 / 512 gives 8. The result
// goes into the header of the index roots, and it must agree with the unit that BuildIndex is
// given for its VCNs.
uint8_t clNtfsDriveFoldersClone::ClustersPerIndexByte() const {
  return static_cast<uint8_t>(targetIrs_ / targetVcnUnit_);
}

// Copies file by file and keeps the target's MFT and both bitmaps in memory until the end, because
// each copied file still changes them. The system files come first, then the tree, then the
// records that depend on what the tree kept (links, reserved records, object id and reparse
// indexes), and WriteTargetBuffer last. Moving a later stage forward would make it decide on
// incomplete marks.
int clNtfsDriveFoldersClone::CloneNtfs() {
  clCloneSourceDrive& source = *process->source;
  const size_t rootPath = CurrentPath().Seed(source.driveLetter);
  // All ones stands for "none found", since 0 would be a valid record number. ReleaseSince and the
  // index stage test for exactly this value.
  rootRef_ = objIdRef_ = reparseRef_ = ~0ull;
  nextCluster_ = 0;
  fatal_ = 0;
  bitmapLocation_ = mftLocation_ = mftBitmapLocation_ = mirrorLocation_ = Location();

  // The source MFT: where it lies and how many records it holds.
  int r = TouchSourceMft(false);
  if (r != 0) {
    LogError("NTFS Clone - Touch MFT fail");
    source.MarkReadFailed();
    return r;
  }

  // Target buffers.
  const FsGeometry& tg = process->target->geometry;
  const uint64_t spc = tg.SectorsPerCluster();
  // One sector is held back because the last sector of the partition takes the backup boot sector.
  // With 8 sectors per cluster, 8001 sectors give 1000 clusters, but 8000 sectors give only 999.
  clusters_ = tg.totalSectors > 1 && spc ? (tg.totalSectors - 1) / spc : 0;
  // The real size of the volume bitmap, in whole 8-byte units: 1000 clusters need 125 bytes and
  // get 128. The 24 spare bits are set further down. The buffer itself is rounded up again to
  // whole clusters, since it is written that way.
  targetBitmapBytes_ = RoundUp(CeilDiv(clusters_, 8), 8);
  // The MFT is extended to fill its last cluster, so the target can have a few more records than
  // the source: 1001 records of 1024 bytes with 4 KiB clusters become 251 clusters and thus 1004
  // records.
  targetMftBytes_ = RoundUp(mftRecordCount_ * targetFrs_, bpc_);
  targetMftRecords_ = targetMftBytes_ / targetFrs_;
  targetMftBitmapBytes_ = RoundUp(CeilDiv(targetMftRecords_, 8), 8);
  if (clusters_ == 0 || !ResizeZeroed(targetBitmap_, RoundUp(targetBitmapBytes_, bpc_)) ||
      !ResizeZeroed(targetMftBitmap_, RoundUp(targetMftBitmapBytes_, bpc_)) ||
      !ResizeZeroed(visiting_, CeilDiv(mftRecordCount_, 8)) || !ResizeZeroed(cleared_, CeilDiv(mftRecordCount_, 8)) ||
      !ResizeZeroed(scratch_, targetFrs_)) {
    LogErrorCode("NTFS Clone - Allocate target buffer fail", kNoMemory);
    return kNoMemory;
  }
  markLog_.clear();
  try {
    // Mark logs a number only when it turns a clear bit on, so one entry per target record
    // normally lets it append without allocating in the middle of the walk.
    markLog_.reserve(targetMftRecords_);
  } catch (const std::bad_alloc&) {
    LogErrorCode("NTFS Clone - Allocate target buffer fail", kNoMemory);
    return kNoMemory;
  }
  // Bits past the last cluster count as in use.
  BitSetRange(targetBitmap_.data(), clusters_, targetBitmapBytes_ * 8 - clusters_);

  // Fast mode: the whole source MFT in memory.
  if (LoadMft(false) != 0) {
    // Not an error for the run: without the MFT in memory, ReadRecord reads each record from the
    // disk through sourceMftRuns_.
    LogText("NTFS Clone - Disable Fast Mode.");
    fastMode_ = false;
    sourceMft_.reset();
  }
  // When record sizes match and the buffer is long enough, the target MFT is built inside the
  // source's buffer, which saves a second copy of it. The price is that making a target record
  // overwrites the source's record in memory. A file's records must therefore be read into an
  // NtfsFileRecords before CreateTargetRecords is called for them.
  if (fastMode_ && targetFrs_ == boot_.fileRecordSize && targetMftBytes_ <= sourceMftRuns_.ClusterCount() * bpc_) {
    targetMft_ = sourceMft_.get();
  } else {
    targetMftOwned_ = NewLazyZeroedBuffer(targetMftBytes_);
    targetMft_ = targetMftOwned_.get();
    if (!targetMft_) {
      LogErrorCode("NTFS Clone - Allocate target buffer fail", kNoMemory);
      return kNoMemory;
    }
  }

  // The root folder.
  NtfsFileRecords root;
  r = ReadFileRecords(kRecordRoot, root);
  // ReadFileRecords reports a record that is not in use as success with an empty result. For the
  // root folder that cannot be accepted.
  if (r == 0 && root.Count() == 0) r = kDamaged;
  if (r != 0) {
    LogErrorCode("NTFS Clone - Read ROOT fail", r);
    source.MarkReadFailed();
    return r;
  }
  // Only the record headers are made here. The root's attributes, with its new index, follow when
  // CloneFolder has been through all of its entries.
  r = CreateTargetRecords(root);
  if (r != 0) {
    LogErrorCode("NTFS Clone - allocate target ROOT fail", r);
    return r;
  }
  // A file reference has the record number in its low 48 bits and the sequence number in the top
  // 16, so record 5 with sequence 5 is 0x0005000000000005.
  rootRef_ = kRecordRoot | (static_cast<uint64_t>(Get16(root.Record(0) + kFrSequence)) << 48);

  // System files; $Boot first so that its data lands at cluster 0.
  const struct {
    uint32_t record;
    Handler handler;
    Modifier modifier;
  } systemFiles[] = {
      {kRecordBoot, Handler::kNormal, Modifier::kNone},       {kRecordBitmap, Handler::kBitmap, Modifier::kNone},
      {kRecordMft, Handler::kMft, Modifier::kNone},           {kRecordMftMirror, Handler::kMftMirror, Modifier::kNone},
      {kRecordLogFile, Handler::kModifyData, Modifier::kLogFile}, {kRecordVolume, Handler::kVolume, Modifier::kNone},
  };
  // CopyRecords marks these records, so the walk later finds them marked and keeps their entries
  // in the root folder without copying them again. An error in one of them ends the run, unlike an
  // error in an ordinary file.
  for (const auto& f : systemFiles) {
    r = CopyRootFile(f.record, f.handler, f.modifier);
    if (r != 0) return r;
  }

  // The tree ($BadClus is passed by).
  Mark(kRecordBadClus);
  // CloneFolder puts each entry's name behind this length, so the path has to be back at the root
  // before the walk starts.
  CurrentPath().SetLength(rootPath);
  const bool rootCopied = CloneFolder(root, rootPath, 0);

  // CloneFolder returns false for a cancel, for a fatal error and for a root that could not be
  // copied, so the cause has to be told apart here. The order of the tests decides which code the
  // caller sees.
  if (IsCancelled()) {
    LogErrorCode("NTFS Clone - ", kCancelled);
    return kCancelled;
  }
  if (fatal_ != 0) return fatal_;
  if (!rootCopied) return kDamaged;
  // Only after the whole walk is it known which names of a hard-linked file were kept, and the
  // records must be final before they are written.
  r = PruneLinks();
  if (r != 0) return r;

  // $BadClus and the reserved records.
  r = CopyRootFile(kRecordBadClus, Handler::kBadClus, Modifier::kNone);
  if (r != 0) return r;
  // Has to follow the walk: it takes up just those low records that are still unmarked.
  r = CopyReserveFiles();
  if (r != 0) return r;

  // The object id and reparse point indexes.
  if (objIdRef_ != ~0ull) {
    r = CloneIndexFile(objIdRef_, u"$O", "NTFS Clone ObjId - ", kObjIdEntryReference);
    if (r != 0) return r;
  }
  if (reparseRef_ != ~0ull) {
    r = CloneIndexFile(reparseRef_, u"$R", "NTFS Clone Reparse - ", kReparseEntryReference);
    if (r != 0) return r;
  }
  // Mark can set fatal_ without any return value telling of it, so it is looked at once more
  // before the metadata goes out.
  if (fatal_ != 0) return fatal_;

  // Bitmaps, MFT, MFT mirror and boot sectors.
  r = WriteTargetBuffer();
  if (r != 0) {
    LogErrorCode("NTFS Clone - write buffer fail", r);
    return r;
  }
  return 0;
}

// ---- Source records ---------------------------------------------------------------------------

int clNtfsDriveFoldersClone::TouchSourceMft(bool quiet) {
  // Finds the MFT from its own first record. That record is read by sector number, because the
  // runs that ReadRecord would need come out of it. The data runs give the record count, an
  // attribute list adds further extents, and last the MFT's bitmap is located but not loaded. With
  // quiet set, only the logging is left out; the codes returned are the same.
  auto fail = [&](const char* text, int code) {
    if (!quiet) LogErrorCode(text, code);
    return code;
  };
  const uint32_t frs = boot_.fileRecordSize;
  const uint32_t bps = process->source->geometry.bytesPerSector;
  if (boot_.mftCluster == kNoCluster || boot_.mftCluster >= boot_.clusters)
    return fail("NTFS TouchSourceMft - MftStart fail", kDamaged);
  std::unique_ptr<uint8_t[]> rec = NewZeroed(frs);
  if (!rec) return fail("NTFS TouchSourceMft - allocate FileRecord buffer fail", kNoMemory);
  int r = process->ReadSource(rec.get(), boot_.mftCluster * (bpc_ / bps), frs / bps);
  if (r != 0) return fail("NTFS TouchSourceMft - Read MFT FileRecord fail", r);
  if (!ConvertFileRecord(rec.get(), frs)) return fail("NTFS TouchSourceMft - FileRecord convert fail", kDamaged);
  NtfsFileRecords records;
  records.recordSize = frs;
  records.Add(kRecordMft, rec.get());
  std::vector<AttrLocation> data = FindAttributes(records, kAttrData, u"");
  const uint8_t* first = nullptr;
  // Only the extent that starts at VCN 0 is of use here. It maps the start of the MFT, and its
  // attribute is the one that holds the sizes.
  for (const AttrLocation& l : data) {
    const uint8_t* a = records.Record(0) + l.offset;
    if (AttrNonResident(a) && AttrStartVcn(a) == 0) first = a;
  }
  if (!first) return fail("NTFS TouchSourceMft - Attr DATA not found", kDamaged);
  if (DecodeRuns(first, AttrLength(first), sourceMftRuns_, boot_.clusters) != RunsError::kNone)
    return fail("NTFS TouchSourceMft - Load DATA ClusterList fail", kDamaged);
  // The record must agree with the boot sector that led to it: its first run has to begin at the
  // very cluster the record was read from.
  if (sourceMftRuns_.Runs().empty() || sourceMftRuns_.Runs()[0].first != boot_.mftCluster)
    return fail("NTFS TouchSourceMft - ClusterOnDrive fail", kDamaged);
  // The smaller of data size and mapped clusters counts, so no record without a cluster behind it
  // is ever addressed. 256 clusters of 4 KiB hold 1024 records of 1024 bytes, and a partial record
  // at the end is dropped by the division.
  mftRecordCount_ = std::min(sourceMftRuns_.byteSize, sourceMftRuns_.ClusterCount() * bpc_) / frs;
  if (mftRecordCount_ <= kRecordExtend) return fail("NTFS TouchSourceMft - Load DATA ClusterList fail", kDamaged);
  // An MFT with an attribute list keeps further extents of its data in extension records, which
  // lie in the part the first extent maps.
  NtfsFileRecords all;
  if (!FindAttributes(records, kAttrAttributeList, u"").empty()) {
    const bool wasFast = fastMode_;
    // ReadRecord must go to the disk through the first extent here, as no MFT buffer matches these
    // runs yet. mftRecordCount_ still covers the first extent only, so an extension record outside
    // of it is refused rather than read from a wrong place.
    fastMode_ = false;
    r = ReadFileRecords(kRecordMft, all);
    fastMode_ = wasFast;
    if (r != 0 || all.Count() == 0) return fail("NTFS TouchSourceMft - Load DATA ClusterList fail", kDamaged);
    ClusterList merged;
    if (MergedRuns(all, FindAttributes(all, kAttrData, u""), merged, boot_.clusters) != RunsError::kNone)
      return fail("NTFS TouchSourceMft - Load DATA ClusterList fail", kDamaged);
    // From here on the runs cover the entire MFT, so the record count has to be worked out anew.
    sourceMftRuns_ = merged;
    mftRecordCount_ = std::min(sourceMftRuns_.byteSize, sourceMftRuns_.ClusterCount() * bpc_) / frs;
  } else {
    all = std::move(records);
  }
  std::vector<AttrLocation> bitmap = FindAttributes(all, kAttrBitmap, u"");
  if (bitmap.empty()) return fail("NTFS TouchSourceMft - Attr BITMAP not found", kDamaged);
  const uint8_t* b = all.Record(bitmap[0].record) + bitmap[0].offset;
  // A small MFT may keep its bitmap inside the record. Its bytes are copied now, because the
  // record buffers end with this method. Otherwise just the runs are kept, and LoadMft reads the
  // data.
  mftBitmapResident_ = !AttrNonResident(b);
  if (mftBitmapResident_) {
    uint32_t length = 0;
    const uint8_t* v = AttrValue(b, length);
    sourceMftBitmapResident_.assign(v, v + length);
  } else if (MergedRuns(all, bitmap, sourceMftBitmapRuns_, boot_.clusters) != RunsError::kNone) {
    return fail("NTFS TouchSourceMft - Load BITMAP ClusterList fail", kDamaged);
  }
  return 0;
}

// Reads the whole MFT and its bitmap and converts the records in use within the buffer.
// TouchSourceMft must have succeeded before. On failure fastMode_ stays off and the MFT buffer is
// given up.
int clNtfsDriveFoldersClone::LoadMft(bool quiet) {
  fastMode_ = false;
  const uint32_t frs = boot_.fileRecordSize;
  uint64_t size = 0;
  int error = 0;
  if (!quiet) {
    // LoadClusterListData logs its own failure.
    sourceMft_ = process->LoadClusterListData(sourceMftRuns_, size, error);
  } else {
    sourceMft_ = NewZeroed(sourceMftRuns_.ClusterCount() * bpc_);
    error = sourceMft_ ? process->ReadClusterList(sourceMftRuns_, sourceMft_.get(), 0,
                                                  sourceMftRuns_.ClusterCount() * bpc_ /
                                                      process->source->geometry.bytesPerSector)
                       : kNoMemory;
  }
  if (!sourceMft_ || error != 0) {
    sourceMft_.reset();
    if (!quiet) LogErrorCode("NTFS LoadMft - Load DATA fail", error ? error : kNoMemory);
    return error ? error : kNoMemory;
  }
  if (process->step) process->step->AddReadDone(sourceMftRuns_.ClusterCount() * bpc_);
  if (mftBitmapResident_) {
    sourceMftBitmapBytes_ = sourceMftBitmapResident_.size();
    sourceMftBitmap_ = NewZeroed(sourceMftBitmapBytes_);
    if (sourceMftBitmap_ && sourceMftBitmapBytes_ != 0)
      std::memcpy(sourceMftBitmap_.get(), sourceMftBitmapResident_.data(), sourceMftBitmapBytes_);
  } else {
    sourceMftBitmapBytes_ = sourceMftBitmapRuns_.ClusterCount() * bpc_;
    sourceMftBitmap_ = NewZeroed(sourceMftBitmapBytes_);
    if (sourceMftBitmap_) {
      error = process->ReadClusterList(sourceMftBitmapRuns_, sourceMftBitmap_.get(), 0,
                                       sourceMftBitmapBytes_ / process->source->geometry.bytesPerSector);
      if (error != 0) sourceMftBitmap_.reset();
    }
  }
  if (!sourceMftBitmap_) {
    if (!quiet) LogErrorCode("NTFS LoadMft - Load BITMAP fail", error ? error : kNoMemory);
    sourceMft_.reset();
    return error ? error : kNoMemory;
  }
  // The two bitmaps tell three states apart: converted in the buffer, failed to convert, and not
  // tried because the MFT bitmap shows the record as free. ReadRecord needs the difference so that
  // it does not convert a record twice.
  if (!ResizeZeroed(convertedRecords_, CeilDiv(mftRecordCount_, 8)) ||
      !ResizeZeroed(badRecords_, CeilDiv(mftRecordCount_, 8))) {
    sourceMft_.reset();
    sourceMftBitmap_.reset();
    return kNoMemory;
  }
  // The bitmap can be longer or shorter than the MFT. 1000 records with a 128-byte bitmap (1024
  // bits) stop at 1000, and records beyond a short bitmap stay untried.
  const uint64_t inBitmap = std::min<uint64_t>(mftRecordCount_, sourceMftBitmapBytes_ * 8);
  for (uint64_t n = 0; n < inBitmap; ++n) {
    if (!BitTest(sourceMftBitmap_.get(), n)) continue;
    if (ConvertFileRecord(sourceMft_.get() + n * frs, frs)) {
      BitSet(convertedRecords_.data(), n);
    } else {
      BitSet(badRecords_.data(), n);
      if (!quiet) {
        // One damaged record does not stop the loading. The file it belongs to fails when the walk
        // asks for it, and the source is noted as not fully readable.
        LogError(Format("FileRecord[%llu] convert fail", static_cast<unsigned long long>(n)));
        process->source->MarkReadFailed();
      }
    }
  }
  // Set last, when MFT, bitmap and both state bitmaps are complete, because ReadRecord relies on
  // all of them once this is true.
  fastMode_ = true;
  return 0;
}

// Gives the caller a converted copy of its own, so the MFT buffer may be overwritten afterwards.
// `record` must have room for one source file record. After a failure its contents are of no use.
int clNtfsDriveFoldersClone::ReadRecord(uint64_t n, uint8_t* record) {
  const uint32_t frs = boot_.fileRecordSize;
  if (n >= mftRecordCount_) {
    LogError("NTFS read FileRecord fail - index too large");
    return kDamaged;
  }
  // A record cleared in the shared MFT buffer is read from the disk again.
  if (fastMode_ && !(n / 8 < cleared_.size() && BitTest(cleared_.data(), n))) {
    std::memcpy(record, sourceMft_.get() + n * frs, frs);
    if (BitTest(convertedRecords_.data(), n)) return 0;
    // A record that was not tried at loading is converted in the caller's copy only. The buffer
    // keeps its raw form and its bit stays clear, so the next call converts a fresh copy again.
    if (!BitTest(badRecords_.data(), n) && ConvertFileRecord(record, frs)) return 0;
  } else {
    const uint32_t bps = process->source->geometry.bytesPerSector;
    // Position and count are in sectors within the MFT data: record 5 of 1024 bytes with 512-byte
    // sectors is sector 10, 2 sectors long. Create made sure that these divisions leave no
    // remainder.
    int r = process->ReadClusterList(sourceMftRuns_, record, n * frs / bps, frs / bps);
    if (r != 0) {
      LogErrorCode("NTFS read FileRecord fail - read sectors fail", r);
      return r;
    }
    if (ConvertFileRecord(record, frs)) return 0;
  }
  LogError("NTFS read FileRecord fail - convert fail");
  return kDamaged;
}

// Returns the list's exact bytes, whether it is resident or not. `data` is replaced only on
// success.
int clNtfsDriveFoldersClone::ReadAttrList(const uint8_t* a, std::vector<uint8_t>& data) {
  if (!AttrNonResident(a)) {
    uint32_t length = 0;
    const uint8_t* v = AttrValue(a, length);
    data.assign(v, v + length);
    return 0;
  }
  // The runs of an attribute list must be complete in this one attribute, since a list is what
  // would be needed to find further extents.
  if (AttrStartVcn(a) != 0) {
    LogError("NTFS ReadAttrList - StartVcn fail");
    return kDamaged;
  }
  ClusterList list;
  int r = DecodeRunsLogged(a, AttrLength(a), list, boot_.clusters);
  // Checked before anything is allocated, so a damaged size cannot ask for a large buffer or claim
  // more bytes than the runs hold.
  if (r != 0 || list.byteSize > list.ClusterCount() * bpc_ || list.byteSize > kMaxAttributeList ||
      list.ClusterCount() * bpc_ > kMaxAttributeList + bpc_) {
    LogError("NTFS ReadAttrList - Load ClusterList fail");
    return r ? r : kDamaged;
  }
  std::vector<uint8_t> buffer;
  if (!ResizeZeroed(buffer, list.ClusterCount() * bpc_)) {
    LogErrorCode("NTFS ReadAttrList - allocate buffer fail", kNoMemory);
    return kNoMemory;
  }
  r = process->ReadClusterList(list, buffer.data(), 0, buffer.size() / process->source->geometry.bytesPerSector);
  if (r != 0) {
    LogErrorCode("NTFS ReadAttrList - read fail", r);
    return r;
  }
  // The disk is read in whole clusters. What lies behind the real size must not reach
  // ParseAttributeList as if it were list items.
  buffer.resize(list.byteSize);
  data.swap(buffer);
  return 0;
}

// Collects a file's base record and all its extension records, base first. Success with no records
// means that the record is not in use, so callers must look at Count before they touch record 0.
// After an error the result may hold part of the file and must not be used.
int clNtfsDriveFoldersClone::ReadFileRecords(uint64_t n, NtfsFileRecords& records) {
  const uint32_t frs = boot_.fileRecordSize;
  records.Clear();
  records.recordSize = frs;
  std::vector<uint8_t> rec(frs);
  int r = ReadRecord(n, rec.data());
  if (r != 0) {
    LogErrorCode("NTFS read FileRecords - read base FileRecord fail", r);
    return r;
  }
  if (!(Get16(rec.data() + kFrFlags) & kFrFlagInUse)) return 0;  // not in use: an empty result
  std::vector<uint32_t> offsets;
  // A base record has a zero base reference. A record with another value is an extension of some
  // other file and must not be copied as a file itself.
  if (!ListAttributes(rec.data(), frs, offsets) || RefRecord(Get64(rec.data() + kFrBaseRecord)) != 0) {
    LogError("NTFS read FileRecords - check base FileRecord fail");
    return kDamaged;
  }
  try {
    records.Add(n, rec.data());
  } catch (const std::bad_alloc&) {
    LogErrorCode("NTFS FileRecords allocate ext data fail", kNoMemory);
    return kNoMemory;
  }
  const uint32_t listAt = FindAttribute(rec.data(), frs, kAttrAttributeList, u"");
  if (listAt == 0) return 0;
  r = ReadAttrList(rec.data() + listAt, records.attributeList);
  std::vector<AttrListItem> items;
  if (r == 0 && !ParseAttributeList(records.attributeList.data(), records.attributeList.size(), items)) r = kDamaged;
  if (r != 0) {
    LogErrorCode("NTFS read FileRecords - read AttrList fail", r);
    return r;
  }
  for (uint64_t ext : ExtensionRecordNumbers(items, n)) {
    if (ext >= mftRecordCount_) {
      LogError("NTFS read FileRecords - SaveExtMftNo fail");
      return kDamaged;
    }
    r = ReadRecord(ext, rec.data());
    if (r != 0) {
      LogErrorCode("NTFS read FileRecords - read Ext fail", r);
      return r;
    }
    // An extension must be in use and point back to this base. Otherwise an outdated list item
    // would bring another file's attributes into the copy.
    if (!(Get16(rec.data() + kFrFlags) & kFrFlagInUse) || RefRecord(Get64(rec.data() + kFrBaseRecord)) != n ||
        !ListAttributes(rec.data(), frs, offsets)) {
      LogError("NTFS read FileRecords - check ext FileRecoed fail");
      return kDamaged;
    }
    try {
      records.Add(ext, rec.data());
    } catch (const std::bad_alloc&) {
      LogErrorCode("NTFS FileRecords allocate ext data fail", kNoMemory);
      return kNoMemory;
    }
  }
  return 0;
}

// Joins the extents and loads the data as whole clusters. `length` is the real size, which can be
// smaller than the buffer, and it is set only on success.
int clNtfsDriveFoldersClone::LoadNonResident(const NtfsFileRecords& records, const std::vector<AttrLocation>& extents,
                                             std::unique_ptr<uint8_t[]>& data, uint64_t& length) {
  ClusterList list;
  RunsError e = MergedRuns(records, extents, list, boot_.clusters);
  if (e != RunsError::kNone) {
    LogError(RunsErrorText(e));
    LogError("NonResidentAttributeLoad - ClusterList fail");
    return e == RunsError::kAllocate ? kNoMemory : kDamaged;
  }
  const uint64_t bytes = list.ClusterCount() * bpc_;
  if (list.byteSize > bytes) {
    LogError("NonResidentAttributeLoad - RealSize > AllocSize");
    return kDamaged;
  }
  if (bytes > kMaxLoadBytes) {
    LogErrorCode("NonResidentAttributeLoad - allocate fail", kNoMemory);
    return kNoMemory;
  }
  data = NewZeroed(bytes);
  if (!data) {
    LogErrorCode("NonResidentAttributeLoad - allocate fail", kNoMemory);
    return kNoMemory;
  }
  int r = process->ReadClusterList(list, data.get(), 0, bytes / process->source->geometry.bytesPerSector);
  if (process->step) process->step->AddReadDone(bytes);
  if (r != 0) {
    LogErrorCode("NonResidentAttributeLoad - read ListSectors fail", r);
    data.reset();
    return r;
  }
  length = list.byteSize;
  return 0;
}

// The view only points into this object, so it is valid as long as the object lives and its
// vectors stay unchanged. Index record size and VCN unit are not set here; each caller fills them
// in before using it.
IndexSourceData clNtfsDriveFoldersClone::IndexData::View() {
  IndexSourceData d;
  d.root = root.data();
  d.rootLength = static_cast<uint32_t>(root.size());
  d.allocation = allocation.get();
  d.allocationLength = allocation ? allocationLength : 0;
  d.bitmap = bitmap.data();
  d.bitmapLength = bitmap.size();
  return d;
}

// Fetches the index root, index allocation and bitmap of one named index and converts the index
// records within the loaded buffer. Callers then build their own view on the data and must not
// convert it again.
int clNtfsDriveFoldersClone::ReadIndexData(const NtfsFileRecords& records, std::u16string_view name, IndexData& data) {
  std::vector<AttrLocation> root = FindAttributes(records, kAttrIndexRoot, name);
  const uint8_t* ra = root.empty() ? nullptr : records.Record(root[0].record) + root[0].offset;
  if (!ra || AttrNonResident(ra)) {
    LogError("NTFS Read IndexData - IndexRoot not found");
    return kDamaged;
  }
  uint32_t length = 0;
  const uint8_t* value = AttrValue(ra, length);
  if (length < kIrHeader + kIhBytes || Get32(value + kIrIndexRecordSize) != boot_.indexRecordSize) {
    LogError(Format("NTFS Read IndexData - IndexRecordSize=[%u], IndexSize=[%u]",
                    length >= kIrHeader ? Get32(value + kIrIndexRecordSize) : 0u, boot_.indexRecordSize));
    return kDamaged;
  }
  data.root.assign(value, value + length);
  std::vector<AttrLocation> allocation = FindAttributes(records, kAttrIndexAllocation, name);
  // A small index fits in its root alone. It then needs no bitmap, and this is a complete result.
  if (allocation.empty()) return 0;
  int r = LoadNonResident(records, allocation, data.allocation, data.allocationLength);
  if (r != 0) {
    LogErrorCode("NTFS Read IndexData - IndexAlloc load fail", r);
    return r;
  }
  std::vector<AttrLocation> bitmap = FindAttributes(records, kAttrBitmap, name);
  // With an index allocation the bitmap is required, as it tells which index records are in use.
  r = bitmap.empty() ? kDamaged : 0;
  if (r == 0) {
    const uint8_t* ba = records.Record(bitmap[0].record) + bitmap[0].offset;
    if (!AttrNonResident(ba)) {
      uint32_t bl = 0;
      const uint8_t* bv = AttrValue(ba, bl);
      data.bitmap.assign(bv, bv + bl);
    } else {
      std::unique_ptr<uint8_t[]> bits;
      uint64_t bitsLength = 0;
      r = LoadNonResident(records, bitmap, bits, bitsLength);
      if (r == 0 && !ResizeZeroed(data.bitmap, bitsLength)) r = kNoMemory;
      if (r == 0) std::memcpy(data.bitmap.data(), bits.get(), bitsLength);
    }
  }
  if (r != 0) {
    LogErrorCode("NTFS Read IndexData - BITMAP load fail", r);
    return r;
  }
  IndexSourceData view = data.View();
  view.indexRecordSize = boot_.indexRecordSize;
  view.vcnUnit = IndexVcnUnit(boot_.indexRecordSize, bpc_, process->source->geometry.bytesPerSector);
  const uint64_t count = IndexRecordCount(view);
  // Each index record needs its bit: 10 records need at least 2 bytes. A shorter bitmap would be
  // read past its end.
  if (data.bitmap.size() * 8 < count) {
    LogError(Format("NTFS Read IndexData - RecordCount=[%llu], BitmapSize=[%zu]", static_cast<unsigned long long>(count),
                    data.bitmap.size()));
    return kDamaged;
  }
  if (!ConvertIndexRecords(view)) {
    LogError("NTFS Read IndexData - IndexRecordsConvert fail");
    return kDamaged;
  }
  return 0;
}

// ---- Target records ---------------------------------------------------------------------------

void clNtfsDriveFoldersClone::Mark(uint64_t n) {
  // A marked record is not logged twice, and numbers beyond the target MFT are passed over.
  if (n >= targetMftRecords_ || BitTest(targetMftBitmap_.data(), n)) return;
  BitSet(targetMftBitmap_.data(), n);
  try {
    markLog_.push_back(n);
  } catch (const std::bad_alloc&) {
    LogErrorCode("NTFS Mark FileRecord - allocate fail", kNoMemory);
    // ReleaseSince can only undo what stands in the log, so a mark that could not be logged ends
    // the run.
    fatal_ = kNoMemory;
  }
}

bool clNtfsDriveFoldersClone::Marked(uint64_t n) const {
  return n < targetMftRecords_ && BitTest(targetMftBitmap_.data(), n);
}

// Frees the record number and wipes the record made for it. If the buffer is shared, the source's
// record is gone as well, and the bit in cleared_ sends a later ReadRecord to the disk for it.
void clNtfsDriveFoldersClone::ClearTargetRecord(uint64_t n) {
  if (n >= targetMftRecords_) return;
  BitClear(targetMftBitmap_.data(), n);
  std::memset(TargetRecord(n), 0, targetFrs_);
  if (targetMft_ == sourceMft_.get() && n < mftRecordCount_) BitSet(cleared_.data(), n);
}

// Clears the records whether they were marked or not, but leaves the log as it is; only
// ReleaseSince shortens it.
void clNtfsDriveFoldersClone::Unmark(const NtfsFileRecords& records) {
  for (uint64_t n : records.numbers) ClearTargetRecord(n);
}

// Takes back everything since a checkpoint. With a checkpoint of 40 marks and cluster 1000, and
// now 43 marks and next cluster 1200, the last three records are cleared and clusters 1000 to 1199
// become free, while nextCluster_ stays at 1200.
void clNtfsDriveFoldersClone::ReleaseSince(const Checkpoint& at) {
  if (at.marks > markLog_.size() || at.cluster > nextCluster_) return;
  std::vector<uint64_t> released(markLog_.begin() + static_cast<std::ptrdiff_t>(at.marks), markLog_.end());
  markLog_.resize(at.marks);
  // The binary searches below depend on this order.
  std::sort(released.begin(), released.end());
  for (uint64_t n : released) ClearTargetRecord(n);
  // Everything allocated since lies in one range (clusters are handed out in turn); it is freed
  // but not handed out again, so a failing target area is not met a second time.
  BitClearRange(targetBitmap_.data(), at.cluster, nextCluster_ - at.cluster);
  // "None" has to be tested first, because RefRecord would turn the all-ones value into an
  // ordinary-looking record number.
  const auto isReleased = [&](uint64_t ref) {
    return ref != ~0ull && std::binary_search(released.begin(), released.end(), RefRecord(ref));
  };
  // If the folder with these files was dropped, the final index stage must not create them again
  // without a folder entry.
  if (isReleased(objIdRef_)) objIdRef_ = ~0ull;
  if (isReleased(reparseRef_)) reparseRef_ = ~0ull;
  // Hard links: a released file is forgotten; a name kept inside a released folder is not kept.
  for (auto it = links_.begin(); it != links_.end();) {
    if (std::binary_search(released.begin(), released.end(), it->first)) {
      it = links_.erase(it);
      continue;
    }
    // Without this, PruneLinks would leave a file name in the record whose folder no longer exists
    // on the target.
    auto& kept = it->second.kept;
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const KeptName& k) { return isReleased(k.parent); }),
               kept.end());
    ++it;
  }
}

// Prepares empty target records under the same numbers as in the source, so file references stay
// valid without translation. They are not marked here; CopyRecords does that. With a shared buffer
// this step destroys the source's records in memory.
int clNtfsDriveFoldersClone::CreateTargetRecords(const NtfsFileRecords& records) {
  if (records.Count() == 0) {
    LogError("NTFS create target FileRecords - create buffer fail");
    return kDamaged;
  }
  for (size_t i = 0; i < records.Count(); ++i) {
    const uint64_t n = records.numbers[i];
    // NewFileRecord takes a 32-bit number, so a larger one is refused rather than cut off.
    if (n >= targetMftRecords_ || n > 0xFFFFFFFFull) {
      LogError(Format("NTFS create target ext FileRecord[%zu] fail", i));
      return kDamaged;
    }
    NewFileRecord(TargetRecord(n), targetFrs_, static_cast<uint32_t>(n), records.Record(i));
  }
  return 0;
}

// Hands out clusters strictly in rising order and never goes back to freed ones. Because of that
// everything allocated since a checkpoint is one range, which ReleaseSince depends on. A request
// for 0 clusters succeeds and takes nothing.
int clNtfsDriveFoldersClone::Allocate(uint64_t clusters, uint64_t& first) {
  // With 1000 clusters and the next one at 990, a request for 10 fits and one for 11 fails.
  // Comparing with what is left avoids an overflow of nextCluster_ + clusters, and std::min keeps
  // the subtraction from going below zero.
  if (clusters > clusters_ - std::min(nextCluster_, clusters_)) {
    LogErrorCode(Format("NTFS Allocate Clusters [%llu] fail - beyond the last cluster [%llu]",
                        static_cast<unsigned long long>(clusters), static_cast<unsigned long long>(clusters_)),
                 kDiskFull);
    fatal_ = kDiskFull;
    return kDiskFull;
  }
  first = nextCluster_;
  BitSetRange(targetBitmap_.data(), first, clusters);
  nextCluster_ += clusters;
  return 0;
}

// Describes the data with a single run; kSparseCluster as lcn makes it a sparse one. `length`
// follows the new attribute length and is left alone on failure.
int clNtfsDriveFoldersClone::SingleRunAt(uint8_t* a, uint32_t& length, uint32_t room, uint64_t lcn, uint64_t size) {
  if (!SetSingleRun(a, room, bpc_, lcn, size)) {
    LogError("NTFS SetSingleRun - datarun does not fit the FileRecord");
    return kDamaged;
  }
  length = AttrLength(a);
  return 0;
}

// Copies one extent and rewrites its runs for the target. Clusters are packed one behind the
// other, and sparse stretches stay sparse. With the next free cluster at 2000, source runs of 8
// clusters at 500, 16 sparse and 4 at 900 become 8 at 2000, 16 sparse and 4 at 2008, and 12
// clusters are allocated.
int clNtfsDriveFoldersClone::CopyNonResidentAttribute(uint8_t* a, uint32_t& length, uint32_t room) {
  ClusterList source;
  if (DecodeRunsLogged(a, length, source, boot_.clusters) != 0) {
    LogError("NTFS CopyNonResidentAttribute - Load ClusterList fail");
    process->source->MarkReadFailed();
    return kDamaged;
  }
  ClusterList target;
  uint64_t allocated = 0;
  for (const ClusterRun& run : source.Runs())
    if (run.first != kSparseCluster) allocated += run.length;
  try {
    // The target runs are worked out before Allocate is called, on the assumption that it will
    // start at nextCluster_. Nothing may allocate clusters between here and that call.
    uint64_t cursor = nextCluster_;
    for (const ClusterRun& run : source.Runs()) {
      if (run.first == kSparseCluster) {
        target.AppendSparse(run.length);
      } else {
        target.Append(cursor, run.length);
        cursor += run.length;
      }
    }
  } catch (const std::bad_alloc&) {
    LogErrorCode("NTFS CopyNonResidentAttribute - allocate TargetClusterList fail", kNoMemory);
    return kNoMemory;
  }
  target.byteSize = source.byteSize;
  // The runs must fit the record before any data moves.
  const uint64_t newLength = RoundUp8(Get16(a + kAtRunsOffset) + EncodedRunsSize(target));
  if (newLength > room) {
    LogError("NTFS CopyNonResidentAttribute - datarun does not fit the FileRecord");
    return kDamaged;
  }
  uint64_t first = 0;
  int r = Allocate(allocated, first);
  if (r != 0) return r;
  r = process->CopyClusterList(source, target);
  if (r != 0) {
    if (r != kCancelled) LogErrorCode(kCopyNonResidentFail, r);
    return r;
  }
  // An extent keeps its place in the file: one that starts at VCN 100 and has 20 clusters ends at
  // VCN 119.
  const uint64_t start = AttrStartVcn(a);
  if (target.ClusterCount() != 0) Put64(a + kAtLastVcn, start + target.ClusterCount() - 1);
  // Only the first extent of an attribute holds the allocated size, so later extents get 0 here.
  Put64(a + kAtAllocatedSize, start == 0 ? target.ClusterCount() * bpc_ : 0);
  EncodeRuns(target, a, room);
  length = AttrLength(a);
  return 0;
}

// Loads a file's data, lets the modifier change it and writes it out as one new run. The size may
// change on the way, and runs and sizes in `a` follow. $LogFile takes the route through
// CopyLogFile and is not held in memory as a whole.
int clNtfsDriveFoldersClone::ModifyFileData(uint8_t* a, uint32_t& length, uint32_t room, Modifier modifier) {
  ClusterList list;
  if (DecodeRunsLogged(a, length, list, boot_.clusters) != 0) {
    LogError("NTFS NonResidentAttributeLoadData - CLoad ClusterList fail");
    LogError("NTFS ModifyFileData - LoadClusterListData fail");
    process->source->MarkReadFailed();
    return kDamaged;
  }
  if (modifier == Modifier::kLogFile) return CopyLogFile(a, length, room, list);
  const uint64_t bytes = list.ClusterCount() * bpc_;
  // Modifiers are given the real size only, while the buffer covers whole clusters so that it can
  // be written without another copy.
  uint64_t size = std::min(list.byteSize, bytes);
  std::vector<uint8_t> data;
  if (!ResizeZeroed(data, bytes)) {
    LogErrorCode("NTFS NonResidentAttributeLoadData - allocate buffer fail", kNoMemory);
    LogError("NTFS ModifyFileData - LoadClusterListData fail");
    return kNoMemory;
  }
  int r = process->ReadClusterList(list, data.data(), 0, bytes / process->source->geometry.bytesPerSector);
  if (process->step) process->step->AddReadDone(bytes);
  if (r != 0) {
    LogErrorCode("NTFS NonResidentAttributeLoadData - read fail", r);
    LogError("NTFS ModifyFileData - LoadClusterListData fail");
    process->source->MarkReadFailed();
    return r;
  }
  // Translates a partition's byte offset on the source disk into the one on the target, in the
  // form both boot file modifiers expect.
  auto map = [this](uint64_t s, uint64_t& t) { return process->MapSourceOffset(s, t); };
  switch (modifier) {
    case Modifier::kBcd:
      FixBcd(data.data(), size, process->source->GetDiskSignature(), map);
      break;
    case Modifier::kReAgent: {
      std::vector<uint8_t> changed;
      uint64_t newSize = 0;
      // FixBcd works in place and keeps the size, but this one delivers a new buffer with a new
      // size. If it returns false, the data goes out as it was read.
      if (FixReAgent(data.data(), size, bpc_, map, changed, newSize)) {
        data.swap(changed);
        size = newSize;
      }
      break;
    }
    case Modifier::kLogFile:  // CopyLogFile
    case Modifier::kNone:
      break;
  }
  // Taken from the size after the change: 5000 bytes need 2 clusters of 4 KiB. With size 0 nothing
  // is written and the run is sparse.
  const uint64_t clusters = CeilDiv(size, bpc_);
  if (data.size() < clusters * bpc_) return kDamaged;  // every modifier keeps whole clusters
  uint64_t lcn = 0;
  r = AllocateSingleRun(a, length, room, clusters, size, lcn);
  if (r != 0) return r;
  if (clusters != 0) {
    r = process->WriteClusters(data.data(), lcn, clusters);
    if (process->step) process->step->AddWriteDone(clusters * bpc_);
    if (r != 0) {
      LogErrorCode("NTFS ModifyFileData - WriteClusters fail", r);
      return r;
    }
  }
  return 0;
}

// Gives the data of attribute `a` one run of `clusters` new clusters (none: sparse) for `size`
// bytes. The run must fit the record before anything is allocated.
int clNtfsDriveFoldersClone::AllocateSingleRun(uint8_t* a, uint32_t& length, uint32_t room, uint64_t clusters,
                                               uint64_t size, uint64_t& lcn) {
  {
    // The probe uses the cluster that Allocate will hand out next, so its encoded length is that
    // of the real run.
    ClusterList probe;
    if (clusters) probe.Append(nextCluster_, clusters);
    if (RoundUp8(Get16(a + kAtRunsOffset) + EncodedRunsSize(probe)) > room) {
      LogError("NTFS SetSingleRun - datarun does not fit the FileRecord");
      return kDamaged;
    }
  }
  const uint32_t savedLength = length;
  int r = Allocate(clusters, lcn);
  if (r != 0) return r;
  r = SingleRunAt(a, length, room, clusters ? lcn : kSparseCluster, size);
  if (r != 0) length = savedLength;
  return r;
}

// The $LogFile is reset on its way through the transfer buffer: only its two restart pages can
// change, so the clusters that hold them are kept back and written last, once the whole log has
// been seen. The target gets the bytes a reset of the whole file in memory gives, without a
// buffer the size of the log.
int clNtfsDriveFoldersClone::CopyLogFile(uint8_t* a, uint32_t& length, uint32_t room, const ClusterList& list) {
  const uint64_t sourceClusters = list.ClusterCount();
  // Bytes beyond the allocated clusters cannot be read, so a larger real size is cut down to what
  // the runs cover.
  const uint64_t size = std::min(list.byteSize, sourceClusters * bpc_);
  const uint64_t clusters = CeilDiv(size, bpc_);
  const uint64_t spc = bpc_ / process->source->geometry.bytesPerSector;
  const uint64_t chunkClusters = std::max<uint64_t>(1, kMaxTransfer / bpc_);
  // Enough clusters for the two restart pages: two if a page is as large as a cluster, one if both
  // fit in a single cluster. A log shorter than that is held completely.
  const uint64_t heldClusters = std::min<uint64_t>(clusters, CeilDiv(2 * kLogPageSize, bpc_));
  std::vector<uint8_t> held;
  // At least two full pages even for a very short file, because Finish receives no length and
  // works on both restart pages.
  if (!ResizeZeroed(held, std::max<uint64_t>(heldClusters * bpc_, 2 * kLogPageSize)) ||
      !AllocDataBuffer(chunkClusters * bpc_)) {
    LogErrorCode("NTFS NonResidentAttributeLoadData - allocate buffer fail", kNoMemory);
    LogError("NTFS ModifyFileData - LoadClusterListData fail");
    return kNoMemory;
  }
  uint64_t lcn = 0;
  int r = AllocateSingleRun(a, length, room, clusters, size, lcn);
  if (r != 0) return r;
  // `first` counts from the start of the file. Since the target data is one run, adding lcn gives
  // the cluster on the target.
  auto write = [&](const uint8_t* data, uint64_t first, uint64_t count) {
    if (count == 0) return 0;
    int w = process->WriteClusters(const_cast<uint8_t*>(data), lcn + first, count);
    if (process->step) process->step->AddWriteDone(count * bpc_);
    if (w != 0) LogErrorCode("NTFS ModifyFileData - WriteClusters fail", w);
    return w;
  };
  LogFileReset reset(size);
  uint8_t* buffer = TransferBuffer();
  // All source clusters are read, but only bytes below the real size reach the reset and only
  // clusters below `clusters` are written. With chunks of 256 clusters and 2 held ones, the first
  // round writes clusters 2 to 255 and the second starts at 256.
  for (uint64_t c = 0; c < sourceClusters;) {
    const uint64_t n = std::min(chunkClusters, sourceClusters - c);
    r = process->ReadClusterList(list, buffer, c * spc, n * spc);
    if (process->step) process->step->AddReadDone(n * bpc_);
    if (r != 0) {
      LogErrorCode("NTFS NonResidentAttributeLoadData - read fail", r);
      LogError("NTFS ModifyFileData - LoadClusterListData fail");
      process->source->MarkReadFailed();
      return r;
    }
    if (c * bpc_ < size) reset.Feed(buffer, std::min(n * bpc_, size - c * bpc_));
    // This holds only in the first round as long as a chunk covers the held clusters. If the
    // transfer size became smaller than two log pages, the copy would read past the chunk.
    if (c < heldClusters) std::memcpy(held.data(), buffer, heldClusters * bpc_);  // within the first chunk
    const uint64_t from = std::max(c, heldClusters);
    const uint64_t to = std::min(c + n, clusters);
    if (to > from && (r = write(buffer + (from - c) * bpc_, from, to - from)) != 0) return r;
    c += n;
  }
  // Finish needs the whole log to have been fed. The restart pages go out after it, so an error in
  // the loop leaves them unwritten.
  reset.Finish(held.data());
  return write(held.data(), 0, heldClusters);
}

// ---- Copying records ----------------------------------------------------------------------------

int clNtfsDriveFoldersClone::CopyAttribute(CopyContext& c, uint8_t* a, uint32_t& length, uint32_t room, bool& drop) {
  // Changes one attribute, a private copy in scratch_, for the target. `length` is updated when
  // the attribute grows or shrinks, and it must not go beyond `room`. With `drop` set and a result
  // of 0, the attribute is left out of the target record. The handler decides which attributes are
  // rebuilt; the other non-resident ones are copied with their clusters.
  const uint32_t type = AttrType(a);
  const bool nonResident = AttrNonResident(a);
  const bool unnamed = a[kAtNameLength] == 0;
  auto copyNonResident = [&](const char* context) {
    int r = CopyNonResidentAttribute(a, length, room);
    if (r != 0 && r != kCancelled) LogErrorCode(context, r);
    return r;
  };
  auto value = [&](uint32_t& valueLength) { return const_cast<uint8_t*>(AttrValue(a, valueLength)); };
  uint64_t lcn = 0;
  int r = 0;
  switch (c.handler) {
    case Handler::kNormal:
      if (nonResident) return copyNonResident(kNormalAttributeFail);
      // Index records of the target can have another size than those of the source, so the root
      // has to name the target's.
      if (type == kAttrIndexRoot) {
        uint32_t vl = 0;
        uint8_t* v = value(vl);
        if (vl >= kIrHeader) {
          Put32(v + kIrIndexRecordSize, targetIrs_);
          v[kIrClustersPerIndexRecord] = ClustersPerIndexByte();
        }
      }
      return 0;

    case Handler::kBitmap:
      if (nonResident && type == kAttrData && unnamed) {
        // The rebuilt data is described completely by the first extent, so later extents would map
        // the same file a second time. They are dropped here and leave the attribute list in
        // FixAttributeList.
        if (AttrStartVcn(a) != 0) return drop = true, 0;
        // Space is only reserved now. The contents follow in WriteTargetBuffer, because each later
        // allocation still changes this bitmap. The buffer was rounded to whole clusters, so the
        // division has no remainder.
        const uint64_t clusters = targetBitmap_.size() / bpc_;
        if ((r = Allocate(clusters, lcn)) != 0) return r;
        bitmapLocation_ = {lcn, clusters};
        return SingleRunAt(a, length, room, lcn, targetBitmapBytes_);
      }
      if (nonResident) return copyNonResident("NTFS CopyAttributeBitmap - CopyNonResidentAttribute fail");
      // The file name attribute repeats the sizes of the data, so it has to follow the new size of
      // the bitmap.
      if (type == kAttrFileName) {
        uint32_t vl = 0;
        uint8_t* v = value(vl);
        if (vl >= kFnName) {
          Put64(v + kFnAllocatedSize, targetBitmap_.size());
          Put64(v + kFnDataSize, targetBitmapBytes_);
        }
      }
      return 0;

    case Handler::kMft:
      if (nonResident && unnamed && (type == kAttrData || type == kAttrBitmap)) {
        if (AttrStartVcn(a) != 0) return drop = true, 0;
        const bool data = type == kAttrData;
        // Both sizes are whole clusters already. As with the volume bitmap, only the place is
        // fixed now, and the contents are written when all records are final.
        const uint64_t clusters = (data ? targetMftBytes_ : targetMftBitmap_.size()) / bpc_;
        if ((r = Allocate(clusters, lcn)) != 0) return r;
        (data ? mftLocation_ : mftBitmapLocation_) = {lcn, clusters};
        return SingleRunAt(a, length, room, lcn, data ? targetMftBytes_ : targetMftBitmapBytes_);
      }
      // WriteTargetBuffer writes this bitmap to clusters of its own. A resident one gives it no
      // location to write to.
      if (!nonResident && unnamed && type == kAttrBitmap) {
        LogError("NTFS CopyAttributeMft - resident BITMAP");
        return kDamaged;
      }
      if (nonResident) return copyNonResident("NTFS CopyAttributeMft - CopyNonResidentAttribute fail");
      return 0;

    case Handler::kMftMirror:
      if (nonResident && type == kAttrData && unnamed) {
        if (AttrStartVcn(a) != 0) return drop = true, 0;
        // The mirror holds the first four records, but at least one cluster: 1024-byte records
        // with 4 KiB clusters give 1 cluster, 4096-byte records give 4, and with 64 KiB clusters
        // the mirror is 65536 bytes long.
        const uint64_t bytes = std::max<uint64_t>(4ull * targetFrs_, bpc_);
        const uint64_t clusters = CeilDiv(bytes, bpc_);
        if ((r = Allocate(clusters, lcn)) != 0) return r;
        mirrorLocation_ = {lcn, clusters};
        return SingleRunAt(a, length, room, lcn, bytes);
      }
      if (nonResident) return copyNonResident("NTFS CopyAttributeMftMirror - CopyNonResidentAttribute fail");
      return 0;

    case Handler::kModifyData:
      // Only plain data that lies completely in this one extent and stays within the load limit
      // can be modified in memory. The test for an all-ones last VCN comes before the addition of
      // 1, which would otherwise wrap to 0. Data that does not qualify is copied unchanged.
      if (nonResident && type == kAttrData && unnamed && AttrStartVcn(a) == 0 &&
          (Get16(a + kAtFlags) & (kAtFlagCompressed | kAtFlagEncrypted | kAtFlagSparse)) == 0 &&
          AttrLastVcn(a) != ~0ull && AttrLastVcn(a) < kMaxLoadBytes / bpc_ &&
          (AttrLastVcn(a) + 1) * bpc_ >= Get64(a + kAtDataSize))
        return ModifyFileData(a, length, room, c.modifier);
      if (nonResident) return copyNonResident("NTFS CopyAttributeModifyData - CopyNonResidentAttribute fail");
      return 0;

    case Handler::kVolume:
      if (nonResident) return copyNonResident("NTFS CopyAttributeVol - CopyNonResidentAttribute fail");
      // The flags describe the state of the source volume, the dirty flag among them. The new
      // volume starts with none set.
      if (type == kAttrVolumeInformation) {
        uint32_t vl = 0;
        uint8_t* v = value(vl);
        if (vl >= kViMinBytes) Put16(v + kViFlags, 0);
      }
      return 0;

    case Handler::kBadClus:
      if (nonResident && type == kAttrData) {
        if (AttrStartVcn(a) != 0) return drop = true, 0;
        // The data becomes one sparse run over the whole target, which means that no cluster is
        // bad. Runs for bad clusters of the source say nothing about the target's medium.
        return SingleRunAt(a, length, room, kSparseCluster, clusters_ * bpc_);
      }
      if (nonResident) return copyNonResident("NTFS CopyAttributeBad - CopyNonResidentAttribute fail");
      return 0;

    case Handler::kIndex:
      return CopyIndexAttribute(c, a, length, room, drop);
  }
  return 0;
}

// Puts the index built by BuildIndex into the folder's or index file's attributes: root,
// allocation and bitmap of the name in the context are replaced, and all others are copied as
// usual. It can only fill attributes the source has and adds none, which is why CopyRecords checks
// afterwards that those needed were there.
int clNtfsDriveFoldersClone::CopyIndexAttribute(CopyContext& c, uint8_t* a, uint32_t& length, uint32_t room,
                                                bool& drop) {
  const uint32_t type = AttrType(a);
  const bool nonResident = AttrNonResident(a);
  const bool ours = AttrNameIs(a, c.indexName);
  const BuiltIndex& index = *c.index;
  uint64_t lcn = 0;
  int r = 0;
  if (ours && type == kAttrIndexRoot && !nonResident) {
    uint32_t vl = 0;
    const uint8_t* v = AttrValue(a, vl);
    if (vl < kIrHeader) {
      LogError("NTFS FoldersClone IndexRoot - Get IndexRoot Entries fail");
      return kDamaged;
    }
    // Built in a buffer of its own, because v points into the very attribute that is cleared and
    // overwritten below.
    std::vector<uint8_t> root = MakeIndexRootValue(v, index, targetIrs_, ClustersPerIndexByte());
    const uint32_t valueOffset = Get16(a + kAtValueOffset);
    // With the value at offset 32 and 100 bytes of root the attribute becomes 136 bytes long. The
    // clearing below covers the 4 bytes of padding too.
    const uint32_t newLength = RoundUp8(valueOffset + static_cast<uint32_t>(root.size()));
    if (newLength > room) {
      LogError("NTFS FoldersClone - Clone IndexRoot fail");
      return kDamaged;
    }
    std::memset(a + valueOffset, 0, newLength - valueOffset);
    std::memcpy(a + valueOffset, root.data(), root.size());
    Put32(a + kAtValueLength, static_cast<uint32_t>(root.size()));
    Put32(a + kAtLength, newLength);
    length = newLength;
    return 0;
  }
  if (ours && type == kAttrIndexAllocation) {
    c.sawAllocation = true;
    // Later extents go because one new run replaces them all. When all entries fit in the root,
    // the folder needs no allocation at all.
    if (!nonResident || AttrStartVcn(a) != 0 || index.recordCount == 0) return drop = true, 0;
    // Three records of 4 KiB take three 4 KiB clusters, but just one cluster of 64 KiB. The zeroed
    // buffer fills the remainder of that cluster.
    const uint64_t bytes = static_cast<uint64_t>(index.recordCount) * targetIrs_;
    const uint64_t clusters = CeilDiv(bytes, bpc_);
    std::vector<uint8_t> buffer;
    if (!ResizeZeroed(buffer, clusters * bpc_)) {
      LogErrorCode("NTFS FoldersClone - Clone IndexAlloc fail", kNoMemory);
      return kNoMemory;
    }
    std::memcpy(buffer.data(), index.records.data(), bytes);
    if ((r = Allocate(clusters, lcn)) != 0) return r;
    if ((r = SingleRunAt(a, length, room, lcn, bytes)) != 0) {
      LogError("NTFS FoldersClone - Clone IndexAlloc fail");
      return r;
    }
    r = process->WriteClusters(buffer.data(), lcn, clusters);
    if (process->step) process->step->AddWriteDone(clusters * bpc_);
    if (r != 0) {
      LogErrorCode("NTFS FoldersClone IndexAlloc - WriteClusters fail", r);
      LogError("NTFS FoldersClone - Clone IndexAlloc fail");
    }
    return r;
  }
  if (ours && type == kAttrBitmap) {
    c.sawBitmap = true;
    if ((nonResident && AttrStartVcn(a) != 0) || index.recordCount == 0) return drop = true, 0;
    // 10 index records need 2 bytes, which are rounded up to 8.
    const uint64_t bytes = RoundUp(CeilDiv(index.recordCount, 8), 8);
    if (!nonResident) {
      const uint32_t valueOffset = Get16(a + kAtValueOffset);
      const uint32_t newLength = RoundUp8(valueOffset + static_cast<uint32_t>(bytes));
      if (newLength > room) {
        LogError("NTFS FoldersClone - Clone IndexBitmapResident fail");
        return kDamaged;
      }
      std::memset(a + valueOffset, 0, newLength - valueOffset);
      // The rebuilt index has no gaps: its records are numbered from 0 and all in use.
      BitSetRange(a + valueOffset, 0, index.recordCount);
      Put32(a + kAtValueLength, static_cast<uint32_t>(bytes));
      Put32(a + kAtLength, newLength);
      length = newLength;
      return 0;
    }
    const uint64_t clusters = CeilDiv(bytes, bpc_);
    std::vector<uint8_t> buffer;
    if (!ResizeZeroed(buffer, clusters * bpc_)) {
      LogErrorCode("NTFS FoldersClone IndexBitmap - Allocate buffer fail", kNoMemory);
      LogError("NTFS FoldersClone - Clone Bitmap fail");
      return kNoMemory;
    }
    BitSetRange(buffer.data(), 0, index.recordCount);
    if ((r = Allocate(clusters, lcn)) != 0) return r;
    if ((r = SingleRunAt(a, length, room, lcn, bytes)) != 0) {
      LogError("NTFS FoldersClone - Clone Bitmap fail");
      return r;
    }
    r = process->WriteClusters(buffer.data(), lcn, clusters);
    if (process->step) process->step->AddWriteDone(clusters * bpc_);
    if (r != 0) {
      LogErrorCode("NTFS FoldersClone IndexBitmap - WriteClusters fail", r);
      LogError("NTFS FoldersClone - Clone Bitmap fail");
    }
    return r;
  }
  // Attributes outside the rebuilt index, such as named data streams of a folder, keep their data.
  if (nonResident) {
    r = CopyNonResidentAttribute(a, length, room);
    if (r != 0 && r != kCancelled) LogErrorCode("NTFS FoldersClone - CopyNonResidentAttribute fail", r);
    return r;
  }
  return 0;
}

// Moves the attributes of all records of a file one by one through scratch_ into the target
// records. CreateTargetRecords must have made those before. On failure the records stay half
// filled and marked, and the caller has to take them back. indexTexts only selects the wording of
// the log lines.
int clNtfsDriveFoldersClone::CopyRecords(const NtfsFileRecords& records, CopyContext& c, bool indexTexts) {
  const char* lengthZero = indexTexts ? "Ntfs Clone IndexFileRecord - Length zero" : "NTFS copy FileRecord - Attr length zero";
  const char* sourceOffset =
      indexTexts ? "Ntfs Clone IndexFileRecord - Source Offset fail" : "NTFS copy FileRecord - source offset too big";
  const char* targetOffset =
      indexTexts ? "Ntfs Clone IndexFileRecord - Target Offset fail" : "NTFS copy FileRecord - taregt offset too big";
  const char* copyFail = indexTexts ? "Ntfs Clone IndexFileRecord - Clone Attr fail" : kRecordCopyFail;
  const uint32_t sourceFrs = records.recordSize;
  std::vector<uint32_t> offsets;
  // The destructor ends the holding on each way out, so writes of the next file or of metadata are
  // not attributed to this one.
  struct StopHolding {
    clCustomDriveCloneProcess* p;
    ~StopHolding() { p->StopHoldingWrites(); }
  } stopHolding{process};
  for (size_t i = 0; i < records.Count(); ++i) {
    const uint64_t n = records.numbers[i];
    if (c.held) process->HoldSmallWrites(c.held, i);
    // Marked before the first attribute is copied, so a failure halfway still leaves the number in
    // the log for ReleaseSince.
    Mark(n);
    const uint8_t* source = records.Record(i);
    uint8_t* target = TargetRecord(n);
    // The header of the new record can have another length than the source's, so attributes are
    // placed by the target's own first offset.
    uint32_t pos = Get16(target + kFrFirstAttribute);
    int r = 0;
    if (!ListAttributes(source, sourceFrs, offsets)) {
      LogError(sourceOffset);
      r = kDamaged;
    }
    for (size_t k = 0; r == 0 && k < offsets.size(); ++k) {
      const uint8_t* a = source + offsets[k];
      uint32_t length = AttrLength(a);
      if (length == 0) {
        LogError(lengthZero);
        r = kDamaged;
        break;
      }
      // The attribute must lie within the source record and also fit in scratch_, which is only as
      // large as a target record.
      if (offsets[k] + static_cast<uint64_t>(length) > sourceFrs || length > scratch_.size()) {
        LogError(sourceOffset);
        r = kDamaged;
        break;
      }
      std::memcpy(scratch_.data(), a, length);
      // What is left once the end marker is accounted for: at position 400 of a 1024-byte record,
      // with a marker of 8 bytes, that is 616. It is 0 when not even the marker fits.
      const uint32_t room = pos + kFrEndMarkerBytes < targetFrs_ ? targetFrs_ - kFrEndMarkerBytes - pos : 0;
      bool drop = false;
      r = CopyAttribute(c, scratch_.data(), length, std::min<uint32_t>(room, static_cast<uint32_t>(scratch_.size())),
                        drop);
      if (r != 0) {
        // A cancel is no failure worth a line, and a fatal error was logged where it arose, so
        // neither is repeated at each level.
        if (r != kCancelled && fatal_ == 0) LogErrorCode(copyFail, r);
        break;
      }
      if (drop) {
        c.dropped = true;
        // pos is not moved, so the next attribute takes the place of the one left out.
        continue;
      }
      // Attributes that pass through unchanged were not compared with the room by their handler,
      // so they are checked here. This matters when target records are smaller than those of the
      // source.
      if (pos + static_cast<uint64_t>(length) + kFrEndMarkerBytes > targetFrs_) {
        LogError(targetOffset);
        r = kDamaged;
        break;
      }
      std::memcpy(target + pos, scratch_.data(), length);
      pos += length;
    }
    if (r != 0) {
      if (r != kCancelled && fatal_ == 0) {
        if (i == 0)
          LogErrorCode(indexTexts ? "Ntfs Clone Base IndexFileRecord fail" : kBaseRecordFail, r);
        else
          LogErrorCode(Format(indexTexts ? "Ntfs Clone Ext IndexFileRecord[%zu] fail" : kExtRecordFail,
                              i),
                       r);
      }
      return r;
    }
    EndRecord(target, pos);
  }
  // BuildIndex needed index records, but the source had no allocation or no bitmap attribute that
  // could carry them. Without both, the entries outside the root could not be reached.
  if (c.handler == Handler::kIndex && c.index->recordCount != 0 && (!c.sawAllocation || !c.sawBitmap)) {
    LogError(c.sawAllocation ? "NTFS FoldersClone - Clone Bitmap fail" : "NTFS FoldersClone - Clone IndexAlloc fail");
    return kDamaged;
  }
  // An attribute list is only out of step with the records when something was left out.
  return c.dropped ? FixAttributeList(records) : 0;
}

// The held file of a plain file at `path`: a held write of its data that fails later logs the
// lines its copy would have logged above CopySectors had it failed at once (the file stays in
// its folder; a target that failed a write gets no layout, so the run fails).
std::shared_ptr<HeldFile> clNtfsDriveFoldersClone::NewHeldFile(const std::u16string& path) {
  try {
    auto file = std::make_shared<HeldFile>();
    // The path is copied into the callback, since the write may fail long after the file's own
    // turn. `this` is kept as a plain pointer, so the held writes must be settled before the
    // object goes away; Clone does that with WriteHeld or DropHeld.
    file->report = [this, path](int r, size_t record) {
      LogErrorCode(kCopyClusterListCopyFail, r);
      LogErrorCode(kCopyNonResidentFail, r);
      LogErrorCode(kNormalAttributeFail, r);
      // After a fatal error the record and file lines are left out here too, as they are in
      // CopyRecords and its callers.
      if (fatal_ != 0) return;
      LogErrorCode(kRecordCopyFail, r);
      LogErrorCode(record == 0 ? std::string(kBaseRecordFail) : Format(kExtRecordFail, record), r);
      LogPathErrorCode(path, kCloneFileFail, r);
    };
    return file;
  } catch (const std::bad_alloc&) {
    return nullptr;  // not held: the file's writes go out at once
  }
}

// Attributes left out of a file with an attribute list (later extents of rebuilt data, index
// attributes of a folder that fits its root) are removed from the list as well.
int clNtfsDriveFoldersClone::FixAttributeList(const NtfsFileRecords& records) {
  // Expects the target records to be complete, because the list is compared with the attributes
  // they now hold. Of `records` it uses only the numbers and the source's list bytes, not the
  // record contents.
  if (records.attributeList.empty() || records.Count() == 0) return 0;
  uint8_t* base = TargetRecord(records.numbers[0]);
  const uint32_t at = FindAttribute(base, targetFrs_, kAttrAttributeList, u"");
  if (at == 0) return 0;
  std::vector<std::pair<uint64_t, const uint8_t*>> targets;
  for (uint64_t n : records.numbers) targets.emplace_back(n, TargetRecord(n));
  std::vector<uint8_t> kept;
  if (!FilterAttributeList(records.attributeList, targets, targetFrs_, kept)) return 0;
  uint8_t* a = base + at;
  if (!AttrNonResident(a)) {
    if (!ReplaceResidentValue(base, targetFrs_, at, kept.data(), static_cast<uint32_t>(kept.size()))) {
      LogError("NTFS FixAttributeList - replace fail");
      return kDamaged;
    }
    return 0;
  }
  ClusterList list;
  // The runs in this record are already those of the target, so they are checked against the
  // target's cluster count.
  if (DecodeRunsLogged(a, AttrLength(a), list, clusters_) != 0 || list.ClusterCount() * bpc_ < kept.size()) {
    LogError("NTFS FixAttributeList - ClusterList fail");
    return kDamaged;
  }
  std::vector<uint8_t> buffer;
  if (!ResizeZeroed(buffer, list.ClusterCount() * bpc_)) {
    LogErrorCode("NTFS FixAttributeList - allocate fail", kNoMemory);
    return kNoMemory;
  }
  std::memcpy(buffer.data(), kept.data(), kept.size());
  uint64_t done = 0;
  for (const ClusterRun& run : list.Runs()) {
    if (run.first == kSparseCluster) {
      // `done` counts clusters of the list, so it has to move over a sparse run as well, or the
      // next run would get the wrong part of the buffer.
      done += run.length;
      continue;
    }
    int r = process->WriteClusters(buffer.data() + done * bpc_, run.first, run.length);
    if (r != 0) return r;
    done += run.length;
  }
  // The clusters stay allocated, so the allocated size is unchanged and only the real and
  // initialized sizes shrink to the filtered list.
  Put64(a + kAtDataSize, kept.size());
  Put64(a + kAtInitializedSize, kept.size());
  return 0;
}

// Copies one system file by record number, with the handler that suits it. It releases nothing on
// failure, because CloneNtfs ends the run on any error from here.
int clNtfsDriveFoldersClone::CopyRootFile(uint64_t n, Handler handler, Modifier modifier) {
  NtfsFileRecords records;
  int r = ReadFileRecords(n, records);
  if (r != 0) {
    LogErrorCode("Ntfs CopyRootFile - ReadFileRecords fail", r);
    process->source->MarkReadFailed();
    return r;
  }
  if (records.Count() == 0) {
    if (n < targetMftRecords_) BitClear(targetMftBitmap_.data(), n);  // marked ahead, not in use
    return 0;
  }
  r = CreateTargetRecords(records);
  if (r != 0) {
    LogErrorCode("Ntfs CopyRootFile - CreateTargetFileRecords fail", r);
    return r;
  }
  CopyContext c;
  c.handler = handler;
  c.modifier = modifier;
  r = CopyRecords(records, c, false);
  if (r != 0) {
    if (r != kCancelled && fatal_ == 0) LogErrorCode("Ntfs CopyRootFile - CopyFileRecords fail", r);
    return r;
  }
  std::vector<uint8_t*> targets;
  for (uint64_t m : records.numbers) targets.push_back(TargetRecord(m));
  // Done when all records are complete, since file name and data attributes can lie in different
  // records of the same file.
  FixAllocatedSizes(targets, targetFrs_, bpc_);
  return 0;
}

int clNtfsDriveFoldersClone::CopyReserveFiles() {
  // An error in one reserved record does not keep the others from being tried. The last error is
  // returned at the end, and CloneNtfs then stops with it. A cancel or a fatal error returns at
  // once.
  int failed = 0;
  for (uint64_t n = 0; n < kFirstUserRecord && n < mftRecordCount_; ++n) {
    if (Marked(n)) continue;
    NtfsFileRecords records;
    int r = ReadFileRecords(n, records);
    if (r == 0 && records.Count() == 0) continue;
    if (r == 0) r = CreateTargetRecords(records);
    if (r == 0) {
      CopyContext c;
      r = CopyRecords(records, c, false);
      if (r != 0) Unmark(records);
    }
    if (r == 0) {
      std::vector<uint8_t*> targets;
      for (uint64_t m : records.numbers) targets.push_back(TargetRecord(m));
      FixAllocatedSizes(targets, targetFrs_, bpc_);
      continue;
    }
    if (fatal_ != 0 || r == kCancelled) return r;
    LogErrorCode(Format("NTFS CopyReserveFiles[%llu] fail", static_cast<unsigned long long>(n)), r);
    failed = r;
  }
  return failed;
}

// ---- The tree ---------------------------------------------------------------------------------

bool clNtfsDriveFoldersClone::CloneFolder(const NtfsFileRecords& folder, size_t pathLength, uint32_t depth) {
  // Works from the leaves up: all entries are copied first, and the folder's index is then built
  // from those that were kept. Before the records are copied at the end nothing marks this folder.
  // False tells the caller to release what was put on the target for it.
  const uint64_t number = folder.numbers[0];
  clCloneSourceDrive& source = *process->source;
  if (depth > kMaxFolderDepth) {
    LogPathError(CurrentPath().Get(), "NTFS CloneFolder - folder depth too large");
    return false;
  }
  // The root's capacity comes from the folder's own $INDEX_ROOT.
  std::vector<AttrLocation> rootAt = FindAttributes(folder, kAttrIndexRoot, u"$I30");
  const uint8_t* rootAttr = rootAt.empty() ? nullptr : folder.Record(rootAt[0].record) + rootAt[0].offset;
  if (!rootAttr || AttrNonResident(rootAttr)) {
    LogError("NTFS Read IndexData - IndexRoot not found");
    LogPathError(CurrentPath().Get(), "NTFS CloneFolder - ReadIndexData fail");
    source.MarkReadFailed();
    return false;
  }
  uint32_t rootLength = 0;
  const uint8_t* rootValue = AttrValue(rootAttr, rootLength);
  const uint32_t rootCapacity = IndexRootCapacity(rootValue, rootLength);

  // The entries; a folder whose index cannot be read is copied empty.
  IndexEntryList entries;
  {
    // The loaded index lives only in this block. Its buffers are gone before the recursion starts,
    // so a deep tree holds the entry lists of its levels but not their raw index data.
    IndexData data;
    int r = ReadIndexData(folder, u"$I30", data);
    if (r != 0) {
      LogPathErrorCode(CurrentPath().Get(), "NTFS CloneFolder - ReadIndexData fail", r);
      source.MarkReadFailed();
    } else {
      IndexSourceData view = data.View();
      view.indexRecordSize = boot_.indexRecordSize;
      view.vcnUnit = IndexVcnUnit(boot_.indexRecordSize, bpc_, source.geometry.bytesPerSector);
      bool collected = false;
      try {
        collected = CollectIndexEntries(view, entries);
      } catch (const std::bad_alloc&) {
        collected = false;
      }
      if (!collected) {
        LogPathError(CurrentPath().Get(), "NTFS CloneFolder - IndexDataToItemList fail");
        source.MarkReadFailed();
        // Entries gathered before the failure are thrown away too, so the folder ends up empty
        // rather than with an arbitrary part of its files.
        entries.Clear();
      }
    }
  }

  // Every entry.
  const bool tracked = number < mftRecordCount_;
  // The bit is set while the folder is on the current path, which lets CloneIndexDirItem recognise
  // an entry that leads back to an ancestor. Each return from the walk has to clear it.
  if (tracked) BitSet(visiting_.data(), number);
  std::vector<bool> keep(entries.Count(), false);
  for (size_t i = 0; i < entries.Count(); ++i) {
    if (IsCancelled() || fatal_ != 0) {
      if (tracked) BitClear(visiting_.data(), number);
      return false;
    }
    keep[i] = CloneIndexDirItem(entries.Entry(i), number, pathLength, depth);
    // The entry may have added a name and a whole subtree's path, so it is cut back before the
    // next one.
    CurrentPath().SetLength(pathLength);
  }
  if (tracked) BitClear(visiting_.data(), number);
  // A cancel or fatal error during the last entry is not seen by the test in the loop, and no
  // index should be built from an unfinished walk.
  if (IsCancelled() || fatal_ != 0) return false;
  entries.KeepOnly(keep);

  // The new index and the folder's records.
  BuiltIndex built;
  bool builtOk = false;
  try {
    // The root gets the capacity of the source's root, and the entries that do not fit go into
    // index records of the target's size.
    builtOk = BuildIndex(entries, rootCapacity, targetIrs_, targetVcnUnit_, built);
  } catch (const std::bad_alloc&) {
    builtOk = false;
  }
  if (!builtOk) {
    LogPathError(CurrentPath().Get(), "NTFS CloneFolder - IndexCreate fail");
    return false;
  }
  entries.Clear();
  CopyContext c;
  c.handler = Handler::kIndex;
  c.indexName = u"$I30";
  c.index = &built;
  int r = CopyRecords(folder, c, true);
  if (r != 0) {
    if (r != kCancelled && fatal_ == 0)
      LogPathErrorCode(CurrentPath().Get(), "NTFS CloneFolder - CloneIndexFileRecords fail", r);
    // Takes back the folder's own records. What its entries put on the target is released by the
    // caller through ReleaseSince.
    Unmark(folder);
    return false;
  }
  return true;
}

// Decides about one folder entry and copies the file or subtree behind it. True keeps the entry in
// the new index, false leaves it out. False is not always an error: left-out paths and entries of
// unused records give it too, while read problems are noted on the source and fatal ones in
// fatal_.
bool clNtfsDriveFoldersClone::CloneIndexDirItem(const uint8_t* entry, uint64_t folder, size_t pathLength,
                                                uint32_t depth) {
  clCloneSourceDrive& source = *process->source;
  const uint64_t reference = Get64(entry + kIeFileReference);
  const uint64_t n = RefRecord(reference);
  FileNameInfo key;
  if (!ParseFileName(entry + kIeKey, Get16(entry + kIeKeyLength), key)) {
    LogPathError(CurrentPath().Get(), "NTFS CloneIndexDirItem - FileName fail");
    source.MarkReadFailed();
    return false;
  }
  // Entries of other folders go; the folder itself and records copied already stay.
  if (RefRecord(key.parent) != folder) return false;
  // The root folder has an entry for itself, which must stay but must not be walked again.
  if (n == folder) return true;
  if (Marked(n)) {
    // Another name of a file copied already: it stays unless the leave-out rules refuse it.
    std::u16string name = key.name;
    // The leave-out rules are written for long names, so for an entry like PROGRA~1 the long name
    // in the same folder is looked up. It is taken from the target record, since the file has been
    // copied already. Records that are only marked carry no FILE signature yet and are passed
    // over.
    if (key.nameSpace == kNamespaceDos && std::memcmp(TargetRecord(n), "FILE", 4) == 0) {
      std::vector<uint32_t> offsets;
      const uint8_t* rec = TargetRecord(n);
      if (ListAttributes(rec, targetFrs_, offsets))
        for (uint32_t off : offsets) {
          if (AttrType(rec + off) != kAttrFileName || AttrNonResident(rec + off)) continue;
          uint32_t vl = 0;
          const uint8_t* v = AttrValue(rec + off, vl);
          FileNameInfo fn;
          if (ParseFileName(v, vl, fn) && RefRecord(fn.parent) == folder && fn.nameSpace != kNamespaceDos) {
            name = fn.name;
            break;
          }
        }
    }
    CurrentPath().AppendAt(pathLength, name);
    const bool isFolder = (key.flags & kFnFlagDirectory) && !(key.flags & kFnFlagReparse);
    // The rules apply to each name separately: a second hard link in a left-out folder is refused
    // although the file itself is on the target.
    if (n >= kFirstUserRecord && !process->ShouldCopy(isFolder, name)) return false;
    auto linked = links_.find(n);
    // links_ holds only files whose record counts more than one link. The name is noted so that
    // PruneLinks does not remove it.
    if (linked != links_.end()) linked->second.kept.push_back({key.parent, key.nameSpace, key.name});
    return true;
  }
  CurrentPath().AppendAt(pathLength, key.name);
  // A folder is marked only after its entries, so an ancestor does not get caught by the test for
  // copied records above. Without this check a damaged index could lead the walk round in a
  // circle.
  if (n < mftRecordCount_ && BitTest(visiting_.data(), n)) {
    LogPathError(CurrentPath().Get(), "NTFS CloneIndexDirItem - folder loop");
    source.MarkReadFailed();
    return false;
  }
  // The object id and reparse point indexes are rebuilt at the end.
  if (folder == kRecordExtend && !(key.flags & kFnFlagDirectory) && (key.name == u"$ObjId" || key.name == u"$Reparse")) {
    (key.name == u"$ObjId" ? objIdRef_ : reparseRef_) = reference;
    // The mark keeps the folder entry and makes CopyReserveFiles pass the record by. The record
    // itself is made by CloneIndexFile when all files are known.
    Mark(n);
    return true;
  }
  // The file's records, and its name for the path.
  NtfsFileRecords records;
  int r = ReadFileRecords(n, records);
  if (r != 0) {
    LogPathErrorCode(CurrentPath().Get(), "NTFS CloneIndexDirItem - ReadFileRecords fail", r);
    source.MarkReadFailed();
    return false;
  }
  // An entry can point to a record that is no longer in use. There is nothing to copy, and the
  // entry is dropped without a message.
  if (records.Count() == 0) return false;
  bool matches = false;
  std::u16string_view pathName = key.name;
  std::u16string longName;
  for (const AttrLocation& l : FindAttributes(records, kAttrFileName, u"")) {
    const uint8_t* a = records.Record(l.record) + l.offset;
    if (AttrNonResident(a)) continue;
    uint32_t vl = 0;
    const uint8_t* v = AttrValue(a, vl);
    FileNameInfo fn;
    if (!ParseFileName(v, vl, fn)) continue;
    // The record must confirm parent, name space and name of the entry. If the record was reused
    // for another file, the outdated entry would otherwise give that file a wrong name.
    if (fn.parent == key.parent && fn.nameSpace == key.nameSpace && fn.name == key.name) matches = true;
    // A DOS entry is named by the long name beside it in the same folder; any other entry by
    // its own name (a second hard link in the same folder has a name of its own).
    if (key.nameSpace == kNamespaceDos && RefRecord(fn.parent) == folder && fn.nameSpace != kNamespaceDos &&
        longName.empty())
      longName = fn.name;
  }
  if (!matches) {
    LogPathError(CurrentPath().Get(), "NTFS CloneIndexDirItem - FileName not in FileRecord");
    source.MarkReadFailed();
    return false;
  }
  if (!longName.empty()) pathName = longName;
  // Replaces the short name put at the same place before, so the leave-out rules, the boot file
  // tests and the log see the long path.
  CurrentPath().AppendAt(pathLength, pathName);
  const bool isFolder = (key.flags & kFnFlagDirectory) && !(key.flags & kFnFlagReparse);
  // The volume's own files are never left out.
  if (n >= kFirstUserRecord && !process->ShouldCopy(isFolder, pathName)) return false;

  // The copy. An entry that fails is dropped together with everything it put on the target.
  const Checkpoint before = Here();
  // The checkpoint was taken just before this, so ReleaseSince covers all marks and clusters from
  // here on, including those of a whole subtree.
  r = CreateTargetRecords(records);
  if (r != 0) {
    LogPathErrorCode(CurrentPath().Get(), "NTFS CloneIndexDirItem - CreateTargetFileRecords fail", r);
    return false;
  }
  // The record's own flag decides about the walk. A folder that is also a reparse point comes
  // through here as well, although isFolder is false for it in the leave-out test.
  if (Get16(records.Record(0) + kFrFlags) & kFrFlagDirectory) {
    const size_t length = CurrentPath().AppendAt(CurrentPath().Length(), u"\\");
    if (CloneFolder(records, length, depth + 1)) return true;
    ReleaseSince(before);
    // ReleaseSince knows only marked records. A subtree can fail before its folder is marked, and
    // the records already made for the folder are cleared here.
    Unmark(records);
    return false;
  }
  CopyContext c;
  const std::u16string path = CurrentPath().Get();
  const std::u16string_view inVolume = PathWithoutDrive(path);
  if (IsReAgentPath(inVolume)) {
    c.handler = Handler::kModifyData;
    c.modifier = Modifier::kReAgent;
  } else if (IsBcdPath(inVolume)) {
    c.handler = Handler::kModifyData;
    c.modifier = Modifier::kBcd;
  }
  // The small pieces of a plain file's data are held and written with the next ones.
  if (c.handler == Handler::kNormal) c.held = NewHeldFile(path);
  r = CopyRecords(records, c, false);
  if (r != 0) {
    if (r != kCancelled && fatal_ == 0) LogPathErrorCode(path, kCloneFileFail, r);
    ReleaseSince(before);
    Unmark(records);
    return false;
  }
  std::vector<uint8_t*> targets;
  for (uint64_t m : records.numbers) targets.push_back(TargetRecord(m));
  FixAllocatedSizes(targets, targetFrs_, bpc_);
  // The other names may lie in folders that are still to come or are left out. The record numbers
  // and the list are kept because the source record may be overwritten by the time PruneLinks
  // runs.
  if (Get16(records.Record(0) + kFrLinkCount) > 1) {
    LinkedFile& linked = links_[n];
    linked.records = records.numbers;
    linked.attributeList = records.attributeList;
    linked.kept.push_back({key.parent, key.nameSpace, key.name});
  }
  return true;
}

// A hard-linked file keeps only the names whose entries are in the copied folders; its link
// count follows (a DOS name shares the link of its long name).
int clNtfsDriveFoldersClone::PruneLinks() {
  // Goes through each remembered file and removes the file name attributes that no kept entry
  // matches. Folders are not in question here, and a file whose names were all kept is left as it
  // is.
  for (auto& [number, linked] : links_) {
    uint32_t removedLinks = 0;
    bool removed = false;
    for (uint64_t m : linked.records) {
      uint8_t* rec = TargetRecord(m);
      std::vector<uint32_t> offsets;
      // Removing an attribute shifts those behind it, so the collected offsets are void after each
      // removal and the record is listed again from the start.
      bool again = true;
      while (again && ListAttributes(rec, targetFrs_, offsets)) {
        again = false;
        for (uint32_t off : offsets) {
          const uint8_t* a = rec + off;
          if (AttrType(a) != kAttrFileName || AttrNonResident(a)) continue;
          uint32_t vl = 0;
          FileNameInfo fn;
          const uint8_t* value = AttrValue(a, vl);
          if (!ParseFileName(value, vl, fn)) continue;
          bool kept = false;
          for (const KeptName& k : linked.kept)
            if (k.parent == fn.parent && k.nameSpace == fn.nameSpace && k.name == fn.name) kept = true;
          if (kept) continue;
          RemoveAttribute(rec, off);
          if (fn.nameSpace != kNamespaceDos) ++removedLinks;
          removed = again = true;
          break;
        }
      }
    }
    if (!removed) continue;
    uint8_t* base = TargetRecord(number);
    const uint16_t links = Get16(base + kFrLinkCount);
    // With 3 links and 1 removed name the count becomes 2. It never goes below 1, because the file
    // was copied through at least one entry.
    Put16(base + kFrLinkCount, static_cast<uint16_t>(links > removedLinks ? links - removedLinks : 1));
    // FixAttributeList uses only numbers and list, so no source records have to be read again for
    // this.
    NtfsFileRecords records;
    records.numbers = linked.records;
    records.attributeList = linked.attributeList;
    int r = FixAttributeList(records);
    if (r != 0) return r;
  }
  links_.clear();
  return 0;
}

// Rebuilds an index whose entries refer to files all over the volume, keeping those whose file was
// copied. keyReference is the offset of the file reference within an entry. It must run after the
// walk, and an error here ends the run, unlike one in a folder.
int clNtfsDriveFoldersClone::CloneIndexFile(uint64_t reference, std::u16string_view indexName, const char* prefix,
                                            size_t keyReference) {
  auto line = [&](const char* what) { return std::string(prefix) + what; };
  NtfsFileRecords records;
  int r = ReadFileRecords(RefRecord(reference), records);
  if (r != 0) {
    LogErrorCode(line("ReadFileRecords fail"), r);
    process->source->MarkReadFailed();
    return r;
  }
  if (records.Count() == 0) {
    const uint64_t n = RefRecord(reference);
    // No record is made for it, so the bit must go as well, or the MFT bitmap would show an empty
    // record as used.
    if (n < targetMftRecords_) BitClear(targetMftBitmap_.data(), n);  // marked by the walk, not in use
    return 0;
  }
  IndexEntryList entries;
  uint32_t rootCapacity = 0;
  {
    IndexData data;
    r = ReadIndexData(records, indexName, data);
    if (r != 0) {
      LogErrorCode(line("ReadIndexData fail"), r);
      process->source->MarkReadFailed();
      return r;
    }
    IndexSourceData view = data.View();
    view.indexRecordSize = boot_.indexRecordSize;
    view.vcnUnit = IndexVcnUnit(boot_.indexRecordSize, bpc_, process->source->geometry.bytesPerSector);
    if (!CollectIndexEntries(view, entries)) {
      LogError(line("IndexDataToItemList fail"));
      process->source->MarkReadFailed();
      return kDamaged;
    }
    rootCapacity = IndexRootCapacity(data.root.data(), static_cast<uint32_t>(data.root.size()));
  }
  std::vector<bool> keep(entries.Count(), false);
  // An entry too short to hold the 8-byte reference is dropped. The low 32 bits are enough for the
  // lookup, since CreateTargetRecords refuses larger record numbers.
  for (size_t i = 0; i < entries.Count(); ++i)
    if (keyReference + 8 <= entries.Length(i)) keep[i] = Marked(Get32(entries.Entry(i) + keyReference));
  entries.KeepOnly(keep);
  BuiltIndex built;
  if (!BuildIndex(entries, rootCapacity, targetIrs_, targetVcnUnit_, built)) {
    LogError(line("IndexCreate fail"));
    return kDamaged;
  }
  r = CreateTargetRecords(records);
  if (r != 0) {
    LogErrorCode(line("CreateTargetFileRecords fail"), r);
    return r;
  }
  CopyContext c;
  c.handler = Handler::kIndex;
  c.indexName = indexName;
  c.index = &built;
  r = CopyRecords(records, c, true);
  if (r != 0) {
    if (r != kCancelled && fatal_ == 0) LogErrorCode(line("CloneIndexFileRecords fail"), r);
    return r;
  }
  return 0;
}

// ---- Writing the metadata -------------------------------------------------------------------

int clNtfsDriveFoldersClone::WriteTargetBuffer() {
  // Writes one metadata area to the clusters reserved for it by CopyAttribute. An area whose
  // attribute never turned up has a count of 0, and one larger than its buffer would be read past
  // the end; both are refused as damaged.
  auto write = [&](uint8_t* data, uint64_t available, const Location& at, const char* text) {
    int r = at.count == 0 || at.count * bpc_ > available ? kDamaged : process->WriteClusters(data, at.first, at.count);
    if (process->step) process->step->AddWriteDone(at.count * bpc_);
    if (r != 0) LogErrorCode(text, r);
    return r;
  };
  // Writes the bitmap as it stands, so no cluster may be allocated or released from here on.
  int r = write(targetBitmap_.data(), targetBitmap_.size(), bitmapLocation_, "Ntfs WriteTragetBuffer - bitmap fail");
  if (r != 0) return r;
  r = write(targetMftBitmap_.data(), targetMftBitmap_.size(), mftBitmapLocation_,
            "Ntfs WriteTragetBuffer - mft bitmap fail");
  if (r != 0) return r;
  // Records not in use are written as empty records, so that a driver that allocates one later
  // finds a record header; a record the source used gets the next sequence number.
  std::vector<uint8_t> blank(targetFrs_, 0);
  for (uint64_t n = 0; n < targetMftRecords_; ++n) {
    uint8_t* rec = TargetRecord(n);
    if (!Marked(n)) {
      // A higher sequence number makes old references to a deleted file recognisable. A source
      // record in use with sequence 7 gets 8, a free one keeps its number, and 65535 wraps to 0,
      // which becomes 1. Without the MFT in memory the old number is not known, and 1 is used.
      uint16_t sequence = 1;
      if (fastMode_ && n < mftRecordCount_) {
        // In the shared buffer a record not made anew still holds the source's record.
        const uint8_t* old = sourceMft_.get() + n * boot_.fileRecordSize;
        if (std::memcmp(old, "FILE", 4) == 0) {
          sequence = Get16(old + kFrSequence);
          if (Get16(old + kFrFlags) & kFrFlagInUse) ++sequence;
          if (sequence == 0) sequence = 1;
        }
      }
      // The old sequence is passed on through `blank`, because rec and the source's record can be
      // the same memory and NewFileRecord overwrites it.
      Put16(blank.data() + kFrSequence, sequence);
      NewFileRecord(rec, targetFrs_, static_cast<uint32_t>(n), blank.data());
    }
    // Puts the records into their on-disk form. That is done once and only here, since all steps
    // before work on the plain form.
    if (std::memcmp(rec, "FILE", 4) == 0) ProtectRecord(rec, targetFrs_);
  }
  r = write(targetMft_, targetMftBytes_, mftLocation_, "Ntfs WriteTragetBuffer - mft data fail");
  if (r != 0) return r;
  // The mirror repeats the start of the MFT, so the same buffer is written again with the mirror's
  // smaller cluster count.
  r = write(targetMft_, targetMftBytes_, mirrorLocation_, "Ntfs WriteTragetBuffer - mft mirror fail");
  if (r != 0) return r;

  // The boot sector, at the partition's first sector and, as NTFS keeps its backup, its last.
  clDiskDriveObject& target = *process->target;
  // A copy is changed, so the process keeps the source's boot sector as it was read.
  std::vector<uint8_t> boot(process->bootSector);
  NtfsBootTarget t;
  t.heads = target.GetHeads();
  t.partitionStart = target.partitionStart;
  t.bytesPerSector = target.geometry.bytesPerSector;
  t.bytesPerCluster = bpc_;
  t.partitionSectors = target.geometry.totalSectors;
  t.fileRecordSize = targetFrs_;
  t.indexRecordSize = targetIrs_;
  // Both places are known only since $MFT and $MFTMirr were copied; the numbers in the source's
  // boot sector do not apply to the target.
  t.mftCluster = mftLocation_.first;
  t.mftMirrorCluster = mirrorLocation_.first;
  RewriteNtfsBoot(boot.data(), t);
  // The boot sector makes the volume usable, so it comes after all the structures it points to.
  r = process->WriteBoot(boot.data(), 1);
  if (r == 0) {
    // This sector was kept out of the clusters when clusters_ was computed, so no file data can
    // lie there.
    r = process->WriteTarget(boot.data(), target.geometry.totalSectors - 1, 1);
    if (r != 0) LogErrorCode("Write BOOT fail", r);
  }
  if (r != 0) LogErrorCode("Ntfs WriteTragetBuffer - boot fail", r);
  return r;
}

// ---- Details image ------------------------------------------------------------------------------

void clNtfsDriveFoldersClone::DumpDetails() {
  // Reads the volume's structure without copying any file: first sector, MFT, MFT bitmap, and the
  // index clusters of all folders. Nothing is logged here, and trouble with one folder does not
  // stop the others. It shares its members with a clone run, so it ends with Release.
  clCloneSourceDrive& source = *process->source;
  const uint32_t bps = source.geometry.bytesPerSector;
  std::vector<uint8_t> sector(std::max<uint32_t>(bps, kBootBytes));
  if (process->ReadSource(sector.data(), 0, 1) != 0) return;
  if (TouchSourceMft(true) != 0 || LoadMft(true) != 0) {
    Release();
    return;
  }
  const uint32_t frs = boot_.fileRecordSize;
  std::vector<uint8_t> chunk;
  // 1 MiB or one cluster, whichever is larger. With 512-byte sectors and 4 KiB clusters that makes
  // 2048 sectors a round.
  if (!ResizeZeroed(chunk, std::max<uint64_t>(bpc_, 0x100000))) {
    Release();
    return;
  }
  for (uint64_t n = 0; n < mftRecordCount_; ++n) {
    if (!BitTest(convertedRecords_.data(), n)) continue;
    const uint8_t* rec = sourceMft_.get() + n * frs;
    // Only folders have this index root. Extents described in a record without the root are not
    // followed.
    if (!(Get16(rec + kFrFlags) & kFrFlagInUse) || FindAttribute(rec, frs, kAttrIndexRoot, u"$I30") == 0) continue;
    for (uint32_t type : {kAttrIndexAllocation, kAttrBitmap}) {
      const uint32_t at = FindAttribute(rec, frs, type, u"$I30");
      // A resident bitmap was read with the MFT already, so only data in clusters of its own needs
      // another read.
      if (at == 0 || !AttrNonResident(rec + at)) continue;
      ClusterList list;
      if (DecodeRuns(rec + at, AttrLength(rec + at), list, boot_.clusters) != RunsError::kNone) continue;
      // Read through the source (the proxy mirrors it), a chunk at a time.
      const uint64_t sectors = list.ClusterCount() * bpc_ / bps;
      for (uint64_t done = 0; done < sectors;) {
        const uint64_t count = std::min<uint64_t>(sectors - done, chunk.size() / bps);
        // Ends this list only; the loop goes on with the next attribute or folder.
        if (process->ReadClusterList(list, chunk.data(), done, count) != 0) break;
        done += count;
      }
    }
  }
  Release();
}

}  // namespace korv
