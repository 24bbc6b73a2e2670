#pragma once

#include <string>

// A file-system error as a command error string: "not_found: …" for a missing
// file, "permission_denied: …" for a refusal, the bare system text otherwise.
// The system text reads "No such file or directory (os error 2)".
std::string io_error_text(int error_number);

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);
