/*
 * Reads an image source into memory, from Base64 text or from a regular file, and checks the size
 * both before and after the bytes are produced. The early check avoids needless work; the later
 * one decides.
 */
#include "images/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/base64.h"
#include "core/files.h"

namespace mb::images {

Result<OpenImageFile> open_image_file(std::string const& path) {
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return unexpected(std::move(fd).error());
  // Asked of the open descriptor, so the answer concerns the file that will be read even if the
  // path is replaced.
  auto status = fd_status(fd->get());
  if (!status) return unexpected(std::move(status).error());
  if (!S_ISREG(status->st_mode)) return unexpected(Error{"Image path is not a file"});
  if (static_cast<std::uint64_t>(status->st_size) > kMaxSourceBytes)
    return unexpected(Error{"Image file too large"});
  return OpenImageFile{std::move(*fd), static_cast<std::uint64_t>(status->st_size)};
}

Result<std::string> load_image_source(ImageSource const& source) {
  if (source.kind == ImageSource::Kind::data) {
    if (source.text.size() > kMaxBase64Chars) return unexpected(Error{"Image data too large"});
    auto bytes = base64_decode_padding_optional(source.text);
    if (!bytes) return unexpected(Error{"Invalid image data"});
    // Still needed after the check on the text: 178,956,975 characters can decode to 134,217,731
    // bytes, three over the cap.
    if (bytes->size() > kMaxSourceBytes) return unexpected(Error{"Image data too large"});
    return std::move(*bytes);
  }
  auto file = open_image_file(std::string(source.text));
  if (!file) return unexpected(std::move(file).error());
  // Sized from the status, but the file may grow meanwhile: the read stops
  // one byte past the cap.
  std::size_t const limit = kMaxSourceBytes + 1;
  // The extra byte lets an unchanged file finish without growing the buffer: 1000 bytes fill 1000
  // of 1001, and the next read returns 0. It also keeps the size above zero, so doubling works.
  std::string bytes(std::min<std::uint64_t>(file->size + 1, limit), '\0');
  std::size_t total = 0;
  while (total < limit) {
    if (total == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limit));
    auto got = read_some(file->fd.get(), bytes.data() + total, bytes.size() - total);
    if (!got) return unexpected(Error{"Image file too large"});
    if (*got == 0) break;
    total += *got;
  }
  if (total > kMaxSourceBytes) return unexpected(Error{"Image file too large"});
  bytes.resize(total);
  return bytes;
}

}  // namespace mb::images
