// Failures as values: an Error carries its full message, an optional cause
// (so callers can still recognise a wrapped platform or named failure) and an
// optional identity for the few failures recognised by identity.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ekv::base {

class Error;

// A named failure recognised by identity. Declare one per failure as a
// namespace-scope `inline const Sentinel`; `Is` compares addresses.
class Sentinel {
 public:
  explicit constexpr Sentinel(const char* text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string_view Text() const { return text_; }
  Error operator()() const;  // the bare failure
  // "<text>: <detail>", still recognisable as this failure.
  Error With(std::string_view detail) const;

 private:
  const char* text_;
};

class Error {
 public:
  explicit Error(std::string text);

  // A platform failure. The text is "<op>: <strerror>" (or the bare strerror
  // when op is empty); the code stays queryable through the chain.
  static Error FromCode(std::error_code code, std::string_view op = {});
  static Error FromErrno(int err, std::string_view op = {});

  // "<context>: <cause>", keeping cause recognisable.
  static Error Wrap(std::string_view context, Error cause);
  // A message that embeds the cause in its own words; cause stays recognisable.
  static Error Wrapped(std::string text, Error cause);
  // Both failures in one: the texts separated by a newline, each recognisable.
  static Error Join(Error first, Error second);

  const std::string& Message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  bool Is(const Sentinel& sentinel) const;
  bool Is(std::errc code) const;
  // The first platform code in the chain, or an empty code.
  std::error_code Code() const;

  bool IsNotExist() const { return Is(std::errc::no_such_file_or_directory); }
  bool IsExist() const { return Is(std::errc::file_exists); }

  // Same text, same identities, same codes, same shape: two failures that
  // `Is` could tell apart are never equal.
  friend bool operator==(const Error& a, const Error& b) {
    return Same(a.node_.get(), b.node_.get());
  }

 private:
  struct Node {
    std::string text;
    std::error_code code;
    const Sentinel* identity = nullptr;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const Node> other;  // second branch of a join
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  template <class Pred>
  static bool Walk(const Node* n, Pred&& pred);
  static bool Same(const Node* a, const Node* b);

  friend class Sentinel;
  std::shared_ptr<const Node> node_;
};

// A source ended where its reader needed more; a writer took fewer bytes than
// it was given. One identity each for every layer.
inline const Sentinel ErrEOF{"EOF"};
inline const Sentinel ErrShortWrite{"short write"};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return Fail(Error(std::string(text))); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return Fail(s()); }
inline std::unexpected<Error> FailErrno(std::string_view op, int err = errno) {
  return Fail(Error::FromErrno(err, op));
}
inline Status Ok() { return {}; }

// printf-style formatting for messages worded with %d, %s and friends.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ekv::base

// Propagation helpers (GNU statement expressions).
// EKV_TRY(expr): yields the value of a Result, or returns its failure.
#define EKV_TRY(expr)                                                        \
  ({                                                                         \
    auto&& ekv_try_r_ = (expr);                                              \
    if (!ekv_try_r_) return ::std::unexpected(std::move(ekv_try_r_).error()); \
    std::move(ekv_try_r_).value();                                           \
  })
// EKV_CHECK(expr): returns the failure of a Status-like result.
#define EKV_CHECK(expr)                                                      \
  do {                                                                       \
    auto&& ekv_chk_r_ = (expr);                                              \
    if (!ekv_chk_r_) return ::std::unexpected(std::move(ekv_chk_r_).error()); \
  } while (0)
// Coroutine forms.
#define EKV_CO_TRY(expr)                                                        \
  ({                                                                            \
    auto&& ekv_try_r_ = (expr);                                                 \
    if (!ekv_try_r_) co_return ::std::unexpected(std::move(ekv_try_r_).error()); \
    std::move(ekv_try_r_).value();                                              \
  })
#define EKV_CO_CHECK(expr)                                                      \
  do {                                                                          \
    auto&& ekv_chk_r_ = (expr);                                                 \
    if (!ekv_chk_r_) co_return ::std::unexpected(std::move(ekv_chk_r_).error()); \
  } while (0)
