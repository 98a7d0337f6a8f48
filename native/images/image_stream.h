// A readable, seekable byte stream for the decoders: the source bytes in
// memory, or an open file read through an 8 KiB buffer so that probing a
// file reads only what the decoder asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace mb::images {

class ImageStream {
 public:
  virtual ~ImageStream() = default;
  // Up to `size` bytes; 0 only at the end.
  virtual Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) = 0;
  virtual Result<void> seek(std::uint64_t position) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
};

// Reads until `size` bytes or the end; returns how many arrived.
Result<std::size_t> read_up_to(ImageStream& stream, std::uint8_t* buffer, std::size_t size);

class MemoryStream final : public ImageStream {
 public:
  explicit MemoryStream(ByteView bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) override;
  Result<void> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  ByteView bytes_;
  std::uint64_t position_ = 0;
};

// Borrows the descriptor; the caller keeps it open.
class BufferedFileStream final : public ImageStream {
 public:
  BufferedFileStream(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(8192) {}
  Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) override;
  Result<void> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return file_position_ - (filled_ - next_); }
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;  // from the file's status when it was opened
  std::vector<std::uint8_t> buffer_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t file_position_ = 0;  // offset just past the buffered bytes
};

}  // namespace mb::images
