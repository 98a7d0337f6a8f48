// A read-only view of bytes that both text (std::string, string_view,
// literals) and binary buffers (vector/array/span of uint8_t) convert to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace mb {

class ByteView {
 public:
  ByteView() = default;
  ByteView(void const* data, std::size_t size) : data_(static_cast<std::uint8_t const*>(data)), size_(size) {}
  // A C string without its terminator.
  ByteView(char const* text) : ByteView(text, std::strlen(text)) {}
  template <class R>
    requires std::ranges::contiguous_range<R const> && std::ranges::sized_range<R const> &&
             (sizeof(std::ranges::range_value_t<R const>) == 1) && (!std::is_array_v<std::remove_cvref_t<R>>)
  ByteView(R const& range) : ByteView(std::ranges::data(range), std::ranges::size(range)) {}

  std::uint8_t const* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t const* begin() const { return data_; }
  std::uint8_t const* end() const { return data_ + size_; }
  std::string_view as_text() const { return {reinterpret_cast<char const*>(data_), size_}; }

 private:
  std::uint8_t const* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mb
