// The wallet: a 12-word recovery phrase and everything derived from it (seed,
// signing key, address, per-component keys), and its password-protected file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::localfs {
class FileSystem;
}

namespace ekv::wallet {

using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrInputTooLong{"wallet input too long"};
// A text that the wallet file could not give back byte for byte.
inline const base::Sentinel ErrInputEncoding{"wallet input is not valid UTF-8"};
inline const base::Sentinel ErrBadMnemonic{"expected a valid 12-word BIP-39 mnemonic"};
inline const base::Sentinel ErrBadContext{"invalid key derivation context"};

inline const base::Sentinel ErrSavePassword{"wallet password must contain 12 to 1024 bytes"};
inline const base::Sentinel ErrLoadPassword{"invalid wallet password length"};
inline const base::Sentinel ErrFilename{"invalid wallet filename"};
inline const base::Sentinel ErrInvalidFile{"invalid wallet file"};
inline const base::Sentinel ErrFileChanged{"wallet file changed while opening"};
inline const base::Sentinel ErrFileFormat{"unsupported wallet file format"};
inline const base::Sentinel ErrWrongPassword{"incorrect password or corrupted wallet file"};
inline const base::Sentinel ErrPayload{"invalid wallet payload"};
inline const base::Sentinel ErrTrailing{"trailing wallet data"};

inline constexpr std::string_view kWalletFileName = "wallet.enc";

// Derivation contexts of the components that take keys from the seed.
inline constexpr std::string_view kContextSigning = "wallet-signing/v2";
inline constexpr std::string_view kContextP2PIdentity = "p2p-identity";
inline constexpr std::string_view kContextMeshPeer = "mesh-peer";
inline constexpr std::string_view kContextMeshOnion = "mesh-onion";
inline constexpr std::string_view kContextParcelX25519 = "direct-parcel-x25519/v1";

// Immutable once made, so it may be shared across threads without a lock.
class Wallet {
 public:
  static Result<Wallet> Generate();
  static Result<Wallet> FromMnemonic(std::string_view phrase, std::string_view passphrase);

  Wallet(Wallet&&) noexcept = default;
  Wallet& operator=(Wallet&&) noexcept = default;

  std::string Mnemonic() const { return std::string(base::AsText(mnemonic_.view())); }
  std::string Address() const { return address_; }
  crypto::Ed25519PublicKey PublicKey() const { return key_.PublicKey(); }
  crypto::SecretBytes Seed() const { return seed_.Clone(); }
  crypto::Ed25519Signature Sign(ByteView message) const { return key_.Sign(message); }
  Result<crypto::SecretBytes> DeriveKey(std::string_view context, ByteView salt) const;

  // Writes the wallet file create-only; never replaces an existing file. The
  // folder must exist and is made owner-only.
  Status Save(std::string_view path, std::string_view password) const;
  Status Save(std::string_view path, std::string_view password, localfs::FileSystem& fs) const;

 private:
  Wallet(crypto::SecretBytes mnemonic, crypto::SecretBytes passphrase, crypto::SecretBytes seed,
         crypto::Ed25519PrivateKey key);
  friend struct WalletFileAccess;

  crypto::SecretBytes mnemonic_;
  crypto::SecretBytes passphrase_;
  crypto::SecretBytes seed_;
  crypto::Ed25519PrivateKey key_;
  std::string address_;
};

Result<Wallet> Load(std::string_view path, std::string_view password);
Result<Wallet> Load(std::string_view path, std::string_view password, localfs::FileSystem& fs);

// HKDF-SHA256 of secret with info "EKV/v2/HKDF/" + context; 32 bytes.
Result<crypto::SecretBytes> derive(ByteView secret, std::string_view context, ByteView salt);

// The empty text when the key is not 32 bytes.
std::string AddressFromPublicKey(ByteView public_key);
bool ValidateAddress(std::string_view text);

void wipe(base::MutableByteView bytes);

}  // namespace ekv::wallet
