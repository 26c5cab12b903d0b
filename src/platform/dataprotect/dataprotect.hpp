// Per-user data protection: small secrets sealed so that only the same user
// account can open them again. The sealing key lives in the user's Secret
// Service (the desktop keyring, through libsecret); a sealed secret names its
// key, so it can be copied byte for byte and still opens for that user.
//
// Without a reachable, unlocked Secret Service every call fails with
// ErrUnavailable: there is no fallback that keeps a key or a secret in a file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::dataprotect {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrUnavailable{"per-user data protection is unavailable"};
inline const base::Sentinel ErrKeyMissing{
    "the key that sealed this secret is not in this user's keyring"};
inline const base::Sentinel ErrMalformed{"sealed secret is malformed"};
inline const base::Sentinel ErrDoesNotOpen{"sealed secret does not open with this user's key"};
inline const base::Sentinel ErrTooLarge{"secret is too large to seal"};

inline constexpr size_t kMaxSecret = 64 * 1024;

// Clear bytes that overwrite themselves when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  ByteView View() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  void Wipe();

 private:
  Bytes bytes_;
};

class Protector {
 public:
  // The user's own Secret Service on the session bus.
  static Result<std::unique_ptr<Protector>> Open();
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Creates the user's sealing key on first use.
  Result<Bytes> Seal(ByteView secret);
  Result<SecretBytes> Unseal(ByteView sealed);

 private:
  struct Impl;
  explicit Protector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::mutex create_mu_;  // one key per user, even when callers seal at once
};

}  // namespace ekv::dataprotect
