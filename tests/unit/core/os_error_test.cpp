/*
 * Checks that an OsError's text is the English system message plus its code, whatever language the
 * environment asks for.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include "core/os_error.h"

namespace mb {
namespace {

TEST(OsErrorText, IsEnglishWithTheCode) {
  EXPECT_EQ(OsError{ENOENT}.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{EACCES}.text(), "Permission denied (os error 13)");
}

TEST(OsErrorText, IgnoresTheUsersLocale) {
  setenv("LANGUAGE", "de", 1);
  setlocale(LC_ALL, "");
  EXPECT_EQ(OsError{ENOENT}.text(), "No such file or directory (os error 2)");
  // Locale and environment belong to the whole process, so both are put back.
  setlocale(LC_ALL, "C");
  unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace mb
