/*
 * Runs known messages through three routes to a digest: one call on the whole text, a hasher fed
 * in pieces, and a read from a file descriptor. The later tests pick message and digest out of the
 * vector table by index, so its order matters.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "core/hex.h"
#include "core/sha256.h"

namespace mb {
namespace {

// FIPS 180-2 examples and the empty message.
struct Vector {
  std::string message;
  std::string_view digest;
};
Vector const kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, FipsVectors) {
  for (auto const& v : kVectors) EXPECT_EQ(sha256_hex(v.message), v.digest) << v.message.size();
}

TEST(Sha256, IncrementalEqualsOneShot) {
  std::string const& message = kVectors[3].message;
  Sha256 hasher;
  // 4093 is no multiple of the 64-byte block, so partial blocks carry over between updates. substr
  // cuts the last piece short: 244 full pieces leave 1308 bytes.
  for (std::size_t at = 0; at < message.size(); at += 4093) hasher.update(std::string_view(message).substr(at, 4093));
  EXPECT_EQ(hex_lower(hasher.finish()), kVectors[3].digest);
}

TEST(Sha256, HashesADescriptorFromItsOffsetToTheEnd) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  std::string const prefix = "skip";
  std::string const& body = kVectors[2].message;
  ASSERT_EQ(fwrite(prefix.data(), 1, prefix.size(), file), prefix.size());
  ASSERT_EQ(fwrite(body.data(), 1, body.size(), file), body.size());
  // stdio still holds the written bytes in its buffer, and a read through the descriptor would
  // miss them.
  ASSERT_EQ(fflush(file), 0);
  int fd = fileno(file);
  ASSERT_EQ(lseek(fd, static_cast<off_t>(prefix.size()), SEEK_SET), static_cast<off_t>(prefix.size()));

  auto result = sha256_fd(fd, 7);  // a chunk that does not divide the size
  ASSERT_TRUE(result);
  EXPECT_EQ(hex_lower(result->digest), kVectors[2].digest);
  EXPECT_EQ(result->bytes, body.size());
  fclose(file);
}

TEST(Sha256, ReadErrorIsReported) {
  // No descriptor is ever -1, so the read fails with EBADF.
  auto result = sha256_fd(-1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EBADF);
}

}  // namespace
}  // namespace mb
