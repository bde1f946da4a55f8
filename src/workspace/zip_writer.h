// A streaming zip writer: entries are written one after another to a sink,
// each file deflated as it is read, with its sizes and checksum in a data
// descriptor after its content, and the central directory at the end.
//
// One deflate state serves every entry (reset between them): building and
// freeing it per file costs more than compressing a small file (its quarter
// megabyte of tables is allocated, cleared and handed back to the system
// each time). Output is gathered into blocks of kBlockBytes before it goes
// to the sink. Memory is the deflate state, two buffers and the central
// directory (about 90 bytes per entry plus its name).
//
// Zip64 records are written where the classic fields do not reach: a file
// above kZip64FileBytes, an entry past 4 GiB into the archive, more than
// 65,534 entries or a central directory past 4 GiB.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fl::workspace {

class ZipWriter {
 public:
  // Receives the archive's bytes in order; false when the receiver is gone.
  using Sink = std::function<bool(std::string_view)>;
  static constexpr size_t kBlockBytes = 64 * 1024;
  // Files larger than this get zip64 sizes: deflate may grow incompressible
  // data a little, and the classic fields hold at most 4 GiB - 1.
  static constexpr uint64_t kZip64FileBytes = 0xFF000000u;

  explicit ZipWriter(Sink sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry "<name>/": stored, empty, without a time.
  Status AddFolder(const std::string& name);
  // A file entry named name with st's time and permission bits, its content
  // read from fd to its end. A read failure ends the entry with what was
  // read (the archive stays valid) and is returned.
  Status AddFile(const std::string& name, const struct stat& st, int fd);
  // The central directory and its end; nothing may be added after.
  Status Finish();

  // The sink refused bytes: every later call fails at once.
  bool Aborted() const { return aborted_; }
  int64_t Entries() const { return entries_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0, size = 0, offset = 0;
    uint32_t dosTime = 0, externalAttrs = 0;
    int64_t mtime = 0;
    bool hasTime = false;
    uint16_t method = 0, flags = 0;
  };

  void put(const void* p, size_t n);
  void put16(uint16_t v);
  void put32(uint32_t v);
  void put64(uint64_t v);
  bool flush();
  void writeLocalHeader(const Entry& e, bool zip64);
  void addCentralRecord(const Entry& e);
  bool deflateInto(int flush);

  Sink sink_;
  z_stream zs_{};
  bool zsReady_ = false;
  std::string out_;       // bytes not yet handed to the sink
  std::string central_;   // the central directory, built entry by entry
  std::string in_;        // file read buffer
  std::string deflated_;  // deflate's output buffer
  uint64_t written_ = 0;  // bytes of the archive so far (handed over or in out_)
  int64_t entries_ = 0;
  bool aborted_ = false;
  bool finished_ = false;
};

}  // namespace fl::workspace
