/*
 * Builds a zip archive in one forward pass, never going back to bytes already written. AddFolder
 * and AddFile send a local header and any content through put into out_, which flush hands to the
 * sink, and add a matching record to central_. Finish then writes those records and the end
 * records. written_ is the position in the archive and supplies the offsets, so archive bytes must
 * go through put. A refusal by the sink sets aborted_, which is never cleared.
 */
#include "workspace/zip_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace fl::workspace {

namespace {

// put32 writes the low byte first, so these signatures begin with the bytes 50 4B, "PK" in ASCII.
constexpr uint32_t kLocalSig = 0x04034b50, kDescriptorSig = 0x08074b50, kCentralSig = 0x02014b50,
                   kEndSig = 0x06054b50, kZip64EndSig = 0x06064b50, kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kFlagDescriptor = 0x0008, kFlagUTF8 = 0x0800;
constexpr uint16_t kStored = 0, kDeflated = 8;
constexpr uint16_t kVersion = 20, kVersionZip64 = 45;
// The high byte names Unix as the host system, which tells readers to take the high half of the
// external attributes as a Unix mode.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kExtraTime = 0x5455, kExtraZip64 = 0x0001;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
// DOS time of an entry without one: 1980-01-01 00:00, the format's first day.
constexpr uint32_t kNoDosTime = (1u << 5 | 1u) << 16;

// Local time as the DOS date (high half) and time (low half).
uint32_t dosTime(time_t t) {
  // Example: 2024-03-05 14:30:20 gives the date 44 << 9 | 3 << 5 | 5 = 22629 and the clock 14 <<
  // 11 | 30 << 5 | 10 = 29642. Seconds are stored halved, so an odd second is rounded down.
  struct tm tm {};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return kNoDosTime;
  if (tm.tm_year > 207) {  // past the format's last day, 2107-12-31
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  uint32_t date = uint32_t(tm.tm_year - 80) << 9 | uint32_t(tm.tm_mon + 1) << 5 | uint32_t(tm.tm_mday);
  uint32_t clock = uint32_t(tm.tm_hour) << 11 | uint32_t(tm.tm_min) << 5 | uint32_t(tm.tm_sec / 2);
  return date << 16 | clock;
}

}  // namespace

// A failed deflate set-up is kept in zsReady_ and makes AddFile refuse; folders and Finish do not
// need deflate.
ZipWriter::ZipWriter(Sink sink) : sink_(std::move(sink)) {
  out_.reserve(kBlockBytes + 1024);
  // Raw deflate (no zlib header) at the default level, as zip tools write.
  zsReady_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ZipWriter::~ZipWriter() {
  if (zsReady_) deflateEnd(&zs_);
}

void ZipWriter::put(const void* p, size_t n) {
  out_.append(static_cast<const char*>(p), n);
  written_ += n;
}

// Zip numbers are little-endian whatever the host: 0x1234 goes out as 34 12.
void ZipWriter::put16(uint16_t v) {
  unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
  put(b, 2);
}

void ZipWriter::put32(uint32_t v) {
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  put(b, 4);
}

void ZipWriter::put64(uint64_t v) {
  put32(uint32_t(v));
  put32(uint32_t(v >> 32));
}

// The sink's view points into out_, which is cleared right after the call. A refused block is
// dropped, not kept for another try.
bool ZipWriter::flush() {
  if (aborted_) return false;
  if (out_.empty()) return true;
  if (!sink_(out_)) aborted_ = true;
  out_.clear();
  return !aborted_;
}

void ZipWriter::writeLocalHeader(const Entry& e, bool zip64) {
  put32(kLocalSig);
  put16(zip64 ? kVersionZip64 : kVersion);
  put16(e.flags);
  put16(e.method);
  put32(e.dosTime);
  // With a data descriptor the checksum and sizes follow the content.
  put32(0);
  // All ones sends the reader to the zip64 field below. For a folder, which has no descriptor, the
  // zeros are the real values.
  put32(zip64 ? kMax32 : 0);
  put32(zip64 ? kMax32 : 0);
  put16(uint16_t(e.name.size()));
  // Each extra field has a 4-byte header: the time takes 4 + 5 = 9 bytes and the two 64-bit sizes
  // 4 + 16 = 20.
  put16(uint16_t((e.hasTime ? 9 : 0) + (zip64 ? 20 : 0)));
  put(e.name.data(), e.name.size());
  if (e.hasTime) {
    put16(kExtraTime);
    put16(5);
    unsigned char modOnly = 1;
    put(&modOnly, 1);
    put32(uint32_t(e.mtime));
  }
  if (zip64) {
    put16(kExtraZip64);
    put16(16);
    put64(0);
    put64(0);
  }
}

void ZipWriter::addCentralRecord(const Entry& e) {
  // The test includes kMax32 itself, because that value in a classic field means "see the zip64
  // field".
  bool bigSize = e.size >= kMax32, bigCompressed = e.compressed >= kMax32, bigOffset = e.offset >= kMax32;
  // Only the values that do not fit are listed: a 5 GiB file that deflates to 1 GiB near the
  // archive's start needs 8 bytes, for its size alone.
  uint16_t zip64Len = uint16_t((bigSize ? 8 : 0) + (bigCompressed ? 8 : 0) + (bigOffset ? 8 : 0));
  bool zip64 = zip64Len > 0;
  auto u16 = [&](uint16_t v) { central_.append({char(v), char(v >> 8)}); };
  auto u32 = [&](uint32_t v) { central_.append({char(v), char(v >> 8), char(v >> 16), char(v >> 24)}); };
  auto u64 = [&](uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  };
  u32(kCentralSig);
  u16(kMadeByUnix | (zip64 ? kVersionZip64 : kVersion));
  u16(zip64 ? kVersionZip64 : kVersion);
  u16(e.flags);
  u16(e.method);
  u32(e.dosTime);
  u32(e.crc);
  u32(bigCompressed ? kMax32 : uint32_t(e.compressed));
  u32(bigSize ? kMax32 : uint32_t(e.size));
  u16(uint16_t(e.name.size()));
  u16(uint16_t((e.hasTime ? 9 : 0) + (zip64 ? 4 + zip64Len : 0)));
  u16(0);  // comment
  u16(0);  // disk
  u16(0);  // internal attributes
  u32(e.externalAttrs);
  u32(bigOffset ? kMax32 : uint32_t(e.offset));
  central_ += e.name;
  if (e.hasTime) {
    u16(kExtraTime);
    u16(5);
    central_ += char(1);
    u32(uint32_t(e.mtime));
  }
  if (zip64) {
    u16(kExtraZip64);
    u16(zip64Len);
    // Readers tell these values apart by order alone, so size, compressed size and offset must
    // stay in this sequence.
    if (bigSize) u64(e.size);
    if (bigCompressed) u64(e.compressed);
    if (bigOffset) u64(e.offset);
  }
  entries_++;
}

Status ZipWriter::AddFolder(const std::string& name) {
  if (aborted_ || finished_) return Err("archive closed");
  Entry e;
  e.name = name + "/";
  // Checked with the slash added, since the length field has 16 bits.
  if (e.name.size() > kMax16) return Err("name too long");
  e.offset = written_;
  e.flags = kFlagUTF8;
  e.method = kStored;
  e.dosTime = kNoDosTime;
  // Unix mode in the high half, the DOS folder bit in the low one.
  e.externalAttrs = uint32_t(S_IFDIR | 0755) << 16 | 0x10;
  writeLocalHeader(e, false);
  addCentralRecord(e);
  if (out_.size() >= kBlockBytes && !flush()) return Err("client gone");
  return Ok();
}

// Runs deflate over its current input with the given flush mode, moving
// what it makes into out_ (and out to the sink block by block).
bool ZipWriter::deflateInto(int mode) {
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(deflated_.data());
    zs_.avail_out = uInt(deflated_.size());
    int rc = deflate(&zs_, mode);
    if (rc == Z_STREAM_ERROR) return false;
    size_t made = deflated_.size() - zs_.avail_out;
    put(deflated_.data(), made);
    if (out_.size() >= kBlockBytes && !flush()) return false;
    // Without Z_FINISH, room left in the buffer means the input is used up; a full buffer may hide
    // more output. Z_FINISH has to go on until the stream's end is written.
    if (mode == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return true;
  }
}

Status ZipWriter::AddFile(const std::string& name, const struct stat& st, int fd) {
  if (aborted_ || finished_) return Err("archive closed");
  if (!zsReady_) return Err("deflate could not be set up");
  if (name.size() > kMax16) return Err("name too long");
  if (in_.empty()) {
    in_.resize(kBlockBytes);
    deflated_.resize(kBlockBytes);
  }
  Entry e;
  e.name = name;
  e.offset = written_;
  e.flags = kFlagDescriptor | kFlagUTF8;
  e.method = kDeflated;
  e.dosTime = dosTime(st.st_mtime);
  e.mtime = int64_t(st.st_mtime);
  e.hasTime = st.st_mtime >= 0 && st.st_mtime <= int64_t(kMax32);
  e.externalAttrs = uint32_t(S_IFREG | (st.st_mode & 07777)) << 16;
  // Decided from the stat size because the header goes out before the content is read. The read
  // limit and the descriptor below must follow the same choice.
  const bool zip64 = uint64_t(st.st_size) > kZip64FileBytes;
  writeLocalHeader(e, zip64);

  deflateReset(&zs_);
  // Taken after the header, so that the difference at the end counts deflated bytes only.
  uint64_t compressedStart = written_;
  std::string readErr;
  for (;;) {
    size_t want = in_.size();
    // An entry with classic sizes stops where they still hold it (a file
    // that grew past its stat size while it was read).
    if (!zip64) want = size_t(std::min<uint64_t>(want, kZip64FileBytes - e.size));
    if (want == 0) break;
    ssize_t n = ::read(fd, in_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept for the end: the stream, descriptor and central record must still be written for the
      // bytes already sent.
      readErr = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    e.crc = uint32_t(crc32(e.crc, reinterpret_cast<const Bytef*>(in_.data()), uInt(n)));
    e.size += uint64_t(n);
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = uInt(n);
    if (!deflateInto(Z_NO_FLUSH)) return Err(aborted_ ? "client gone" : "deflate failed");
  }
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  // Runs for an empty file too, which still needs a complete deflate stream.
  if (!deflateInto(Z_FINISH)) return Err(aborted_ ? "client gone" : "deflate failed");
  e.compressed = written_ - compressedStart;

  put32(kDescriptorSig);
  put32(e.crc);
  // The width of the sizes must match the local header: 8 bytes each with zip64, otherwise 4.
  if (zip64) {
    put64(e.compressed);
    put64(e.size);
  } else {
    put32(uint32_t(e.compressed));
    put32(uint32_t(e.size));
  }
  addCentralRecord(e);
  if (out_.size() >= kBlockBytes && !flush()) return Err("client gone");
  if (!readErr.empty()) return Err(readErr);
  return Ok();
}

Status ZipWriter::Finish() {
  if (aborted_) return Err("client gone");
  if (finished_) return Ok();
  finished_ = true;
  // Counts bytes still waiting in out_, so it is the directory's true position without a flush.
  uint64_t cdOffset = written_;
  uint64_t cdSize = central_.size();
  // Handed over in blocks: the directory of a large archive is megabytes.
  for (size_t at = 0; at < central_.size(); at += kBlockBytes) {
    put(central_.data() + at, std::min(kBlockBytes, central_.size() - at));
    if (!flush()) return Err("client gone");
  }
  // Swapping frees the memory, which clear() need not do.
  std::string().swap(central_);
  uint64_t n = uint64_t(entries_);
  if (n >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32) {
    uint64_t zip64End = written_;
    put32(kZip64EndSig);
    // Two 2-byte, two 4-byte and four 8-byte fields: 4 + 8 + 32 = 44.
    put64(44);  // the record's size after this field
    put16(kMadeByUnix | kVersionZip64);
    put16(kVersionZip64);
    put32(0);
    put32(0);
    put64(n);
    put64(n);
    put64(cdSize);
    put64(cdOffset);
    put32(kZip64LocatorSig);
    put32(0);
    put64(zip64End);
    put32(1);
  }
  put32(kEndSig);
  put16(0);
  put16(0);
  // Values too large are capped at the marker that points to the zip64 record: 70,000 entries are
  // written as 65,535.
  put16(uint16_t(std::min<uint64_t>(n, kMax16)));
  put16(uint16_t(std::min<uint64_t>(n, kMax16)));
  put32(uint32_t(std::min<uint64_t>(cdSize, kMax32)));
  put32(uint32_t(std::min<uint64_t>(cdOffset, kMax32)));
  put16(0);
  if (!flush()) return Err("client gone");
  return Ok();
}

}  // namespace fl::workspace
