/* The reference for the helper's floor: a C program linked only with libpng
   and libjpeg that, like "--file-icon" with an empty request, reads standard
   input, writes one line to standard error and exits with status 1. */
#include <stdio.h>

#include <jpeglib.h>
#include <png.h>

int main(void) {
  char buffer[4096];
  size_t const got = fread(buffer, 1, sizeof buffer, stdin);
  struct jpeg_error_mgr errors;
  /* One call into each library, so that both stay linked. */
  if (got == 0 && png_access_version_number() != 0 && jpeg_std_error(&errors) != NULL) {
    fputs("Invalid icon request\n", stderr);
    return 1;
  }
  return 0;
}
