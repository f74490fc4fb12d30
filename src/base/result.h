// Errors as values: TRY unwraps a std::expected or returns its error from the
// enclosing function, so that error paths read as straight lines.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace vero {

// A failure of the platform (a file, a folder, a socket call), with its text.
struct SystemError {
  int code = 0;
  std::string text;

  static SystemError FromErrno(int err = errno) { return {err, std::strerror(err)}; }
  static SystemError FromCode(const std::error_code& ec) { return {ec.value(), ec.message()}; }
  const std::string& Error() const { return text; }
};

}  // namespace vero

// TRY(expr): evaluates expr (a std::expected); on error returns
// std::unexpected(error) from the current function, else yields the value.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })

// TRYV(expr): TRY for std::expected<void, E>.
#define TRYV(expr)                                                            \
  do {                                                                        \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (0)
