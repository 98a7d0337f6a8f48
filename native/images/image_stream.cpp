/*
 * Feeds image decoders bytes through one read and seek interface, from memory or from a file
 * descriptor. A read may return fewer bytes than asked and zero marks the end, so code that needs
 * an exact count goes through read_up_to, which loops over either kind of stream.
 */
#include "images/image_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/files.h"

namespace mb::images {

Result<std::size_t> read_up_to(ImageStream& stream, std::uint8_t* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    auto got = stream.read(buffer + total, size - total);
    if (!got) return unexpected(std::move(got).error());
    // Ending early is not an error here: the caller compares the returned count with what it asked
    // for to notice truncated data.
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

Result<std::size_t> MemoryStream::read(std::uint8_t* buffer, std::size_t size) {
  // Seek accepts offsets past the end, so without this test the subtraction below would wrap
  // around.
  if (position_ >= bytes_.size()) return std::size_t{0};
  std::size_t const n = std::min<std::uint64_t>(size, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

Result<void> MemoryStream::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

Result<std::size_t> BufferedFileStream::read(std::uint8_t* buffer, std::size_t size) {
  if (next_ == filled_) {
    // Large reads bypass the buffer.
    if (size >= buffer_.size()) {
      auto got = read_some(fd_, buffer, size);
      if (!got) return unexpected(std::move(got).error());
      file_position_ += *got;
      return *got;
    }
    auto got = read_some(fd_, buffer_.data(), buffer_.size());
    if (!got) return unexpected(std::move(got).error());
    file_position_ += *got;
    next_ = 0;
    filled_ = *got;
    if (filled_ == 0) return std::size_t{0};
  }
  // With 100 bytes left and 500 wanted this returns 100; the next call refills.
  std::size_t const n = std::min(size, filled_ - next_);
  std::memcpy(buffer, buffer_.data() + next_, n);
  next_ += n;
  return n;
}

Result<void> BufferedFileStream::seek(std::uint64_t position) {
  std::uint64_t const buffer_start = file_position_ - filled_;
  if (position >= buffer_start && position <= file_position_) {
    next_ = static_cast<std::size_t>(position - buffer_start);
    return {};
  }
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return unexpected(last_os_error());
  file_position_ = position;
  next_ = filled_ = 0;
  return {};
}

}  // namespace mb::images
