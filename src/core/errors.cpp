#include "core/errors.h"

#include <cerrno>
#include <cstring>

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string io_error_text(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "not_found: " + os_error_text(error_number);
    case EACCES:
    case EPERM:
      return "permission_denied: " + os_error_text(error_number);
    default:
      return os_error_text(error_number);
  }
}
