// The pieces of a text between single separator characters, as views into it,
// in order and with the empty ones: "a..b" by '.' is "a", "", "b"; "" is one
// empty piece; "a/" is "a", "". Callers skip the empty ones they do not want.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace mb {

class TextParts {
 public:
  TextParts(std::string_view text, char separator) : text_(text), separator_(separator) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(std::string_view text, char separator) : text_(text), separator_(separator) { find_end(); }

    std::string_view operator*() const { return text_.substr(start_, end_ - start_); }
    iterator& operator++() {
      if (end_ == text_.size()) {
        done_ = true;
      } else {
        start_ = end_ + 1;
        find_end();
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void find_end() {
      end_ = text_.find(separator_, start_);
      if (end_ == std::string_view::npos) end_ = text_.size();
    }

    std::string_view text_;
    char separator_ = '\0';
    std::size_t start_ = 0;
    std::size_t end_ = 0;  // the separator after the current piece, or the text's end
    bool done_ = false;
  };

  iterator begin() const { return {text_, separator_}; }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
  char separator_;
};

}  // namespace mb
