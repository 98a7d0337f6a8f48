// A secret's text leaves no copy in the storage it moved out of or was dropped from.
#include "core/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>

namespace mb {
namespace {

// Whether the text past its first byte (which an emptied string overwrites
// with its terminator) appears in the raw storage.
bool holds(unsigned char const* storage, std::size_t size, std::string_view text) {
  text.remove_prefix(1);
  auto const* begin = reinterpret_cast<char const*>(storage);
  return std::search(begin, begin + size, text.begin(), text.end()) != begin + size;
}

struct Case {
  char const* name;
  std::string_view secret;
};

constexpr Case kCases[] = {
    {"short, inside the string object", "k3y-short"},
    {"long, on the heap", "5Mp5VMiccvgmoJrLdiU3JxSIoYZ8flZqeEXYMy5/Uc0="},
};

TEST(SecretText, AMoveLeavesNoCopyInTheObjectItLeft) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(c.name);
    alignas(SecretText) unsigned char storage[sizeof(SecretText)];
    auto* source = new (storage) SecretText(std::string(c.secret));
    SecretText moved(std::move(*source));
    EXPECT_EQ(moved.view(), c.secret);
    EXPECT_FALSE(holds(storage, sizeof storage, c.secret));
    SecretText assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), c.secret);
    EXPECT_TRUE(moved.empty());
    source->~SecretText();
  }
}

TEST(SecretText, TakingAStringOverWipesWhatTheStringKept) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(c.name);
    alignas(std::string) unsigned char storage[sizeof(std::string)];
    auto* text = new (storage) std::string(c.secret);
    SecretText secret(std::move(*text));
    EXPECT_EQ(secret.view(), c.secret);
    EXPECT_FALSE(holds(storage, sizeof storage, c.secret));
    text->~basic_string();
  }
}

TEST(SecretText, WipingAStringOverwritesAllOfItsStorage) {
  std::string text = "5Mp5VMiccvgmoJrLdiU3JxSIoYZ8flZqeEXYMy5/Uc0=";
  text.resize(10);  // the rest of the key stays in the buffer past the text
  auto const* buffer = reinterpret_cast<unsigned char const*>(text.data());
  std::size_t const capacity = text.capacity();
  SecretText::wipe_string(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), reinterpret_cast<char const*>(buffer));  // the same storage, still owned
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace mb
