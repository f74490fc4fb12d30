// Errors as values: what every error type offers, the platform's error, and
// TRY, which unwraps a std::expected or returns its error from the enclosing
// function, so that error paths read as straight lines.
#pragma once

#include <cerrno>
#include <concepts>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vero {

// What every error of the code base offers its callers: Error(), the failure
// in words for a person or the log (a whole sentence where the type says so,
// such as DeviceError's; else a phrase to follow other words), and value
// semantics, so that a std::expected carries, copies and moves it. Nothing
// else is common: which failure it was is the type's own (a kind, a code, a
// fixed error compared by identity), never read back from the words.
template <typename E>
concept ErrorType = std::copy_constructible<E> && std::is_nothrow_move_constructible_v<E> && requires(const E& e) {
  { e.Error() } -> std::convertible_to<std::string_view>;
};

// An error that also says what to do about it, as DeviceError does, the model
// the others follow where a person decides: a kind, whether trying again may
// help, and advice in the words of the platform.
template <typename E>
concept AdvisedError = ErrorType<E> && requires(const E& e) {
  e.Kind;
  { e.Retryable() } -> std::same_as<bool>;
  { e.Advice() } -> std::convertible_to<std::string>;
};

// A failure of the platform (a file, a folder, a socket call), with its text.
struct SystemError {
  int code = 0;
  std::string text;

  static SystemError FromErrno(int err = errno) { return {err, std::strerror(err)}; }
  static SystemError FromCode(const std::error_code& ec) { return {ec.value(), ec.message()}; }
  const std::string& Error() const { return text; }
};

static_assert(ErrorType<SystemError>);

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
