// The wallet file "wallet.enc": magic, salt, nonce, then the AES-256-GCM seal
// of the JSON payload under an Argon2id key of the password.
#include <array>
#include <string>

#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/internal.hpp"
#include "wallet/payload.hpp"
#include "wallet/wallet.hpp"

namespace ekv::wallet {

struct WalletFileAccess {
  static ByteView mnemonic(const Wallet& w) { return w.mnemonic_.view(); }
  static ByteView passphrase(const Wallet& w) { return w.passphrase_.view(); }
};

namespace internal {
namespace {

constexpr std::array<uint8_t, 8> kMagic = {'E', 'K', 'V', 'W', 'L', 'T', '2', 0};
constexpr size_t kSaltSize = 16;
constexpr size_t kHeaderSize = kMagic.size() + kSaltSize + crypto::kGcmNonceSize;  // 36
constexpr size_t kMinFile = kHeaderSize + crypto::kAeadTagSize;                    // 52
constexpr size_t kMaxFile = 8192;
constexpr size_t kMinPassword = 12;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kMaxInput = 1024;  // FromMnemonic's limit on phrase and passphrase
constexpr std::string_view kTempPrefix = ".wallet-";

struct WalletPath {
  localfs::Path folder;
  std::string name;
  localfs::Path file() const { return folder / name; }
};

// The folder that holds path and the file's name in it, taken apart once; the
// name is one component and is never followed as a link.
Result<WalletPath> splitWalletPath(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (path.empty() || base.empty() || base == "." || base == "\\" || base == "/") {
    return base::Fail(ErrFilename);
  }
  std::string folder = slash == std::string_view::npos ? "."
                       : slash == 0                    ? "/"
                                                       : std::string(p.substr(0, slash));
  return WalletPath{std::move(folder), std::string(base)};
}

Result<crypto::SecretBytes> fileKey(std::string_view password, ByteView salt, const FileKdf& kdf) {
  return crypto::Argon2id(base::AsBytes(password), salt, kdf.passes, kdf.memory_kib, kdf.lanes,
                          crypto::kAeadKeySize);
}

}  // namespace

Result<base::Bytes> SealFile(std::string_view payload, std::string_view password,
                             const FileKdf& kdf) {
  base::Bytes file(kHeaderSize + payload.size() + crypto::kAeadTagSize);
  std::copy(kMagic.begin(), kMagic.end(), file.begin());
  const base::MutableByteView salt(file.data() + kMagic.size(), kSaltSize);
  const base::MutableByteView nonce(file.data() + kMagic.size() + kSaltSize, crypto::kGcmNonceSize);
  EKV_CHECK(crypto::RandomBytes(salt));
  const crypto::SecretBytes key = EKV_TRY(fileKey(password, salt, kdf));
  crypto::AesGcm gcm = EKV_TRY(crypto::AesGcm::New(key.view()));
  EKV_CHECK(crypto::RandomBytes(nonce));
  EKV_CHECK(gcm.SealInto(nonce, base::AsBytes(payload), ByteView(file.data(), kHeaderSize),
                         base::MutableByteView(file).subspan(kHeaderSize)));
  return file;
}

Result<Wallet> OpenFile(ByteView file, std::string_view password, const FileKdf& kdf) {
  if (file.size() < kMinFile || file.size() > kMaxFile ||
      !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return base::Fail(ErrFileFormat);
  }
  const ByteView header = file.first(kHeaderSize);
  const crypto::SecretBytes key =
      EKV_TRY(fileKey(password, header.subspan(kMagic.size(), kSaltSize), kdf));
  crypto::AesGcm gcm = EKV_TRY(crypto::AesGcm::New(key.view()));
  crypto::SecretBytes plain(file.size() - kMinFile);
  if (!gcm.OpenInto(header.subspan(kMagic.size() + kSaltSize, crypto::kGcmNonceSize),
                    file.subspan(kHeaderSize), header, plain.span())) {
    return base::Fail(ErrWrongPassword);
  }
  const WalletPayload payload = EKV_TRY(decodePayload(base::AsText(plain.view())));
  return Wallet::FromMnemonic(payload.mnemonic, payload.passphrase);
}

Status SaveWithKdf(const Wallet& w, std::string_view path, std::string_view password,
                   const FileKdf& kdf, localfs::FileSystem& fs) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return base::Fail(ErrSavePassword);
  }
  const WalletPath at = EKV_TRY(splitWalletPath(path));
  // A missing folder is the caller's to make; Save only tightens it.
  EKV_TRY(fs.Stat(at.folder));
  const std::string_view mnemonic = base::AsText(WalletFileAccess::mnemonic(w));
  const std::string_view passphrase = base::AsText(WalletFileAccess::passphrase(w));
  // Load gives the stored (normalised) texts to FromMnemonic, which limits
  // them as typed; NFKD can lengthen a passphrase past that limit, and such a
  // file could never be opened again.
  if (mnemonic.size() > kMaxInput || passphrase.size() > kMaxInput) {
    return base::Fail(ErrInputTooLong);
  }
  // JSON holds only UTF-8: any other byte would come back as U+FFFD and Load
  // would open another wallet.
  if (!wellFormedUtf8(mnemonic) || !wellFormedUtf8(passphrase)) {
    return base::Fail(ErrInputEncoding);
  }
  std::string json = encodePayload(mnemonic, passphrase);
  crypto::CleanseOnExit scrub{json};
  {
    Result<WalletPayload> back = decodePayload(json);
    if (!back || back->mnemonic != mnemonic || back->passphrase != passphrase) {
      return base::Fail(ErrInputEncoding);
    }
  }
  const base::Bytes file = EKV_TRY(SealFile(json, password, kdf));
  // Another local user must not be able to swap the file in the folder.
  EKV_CHECK(localfs::PrivateDir(at.folder, fs));
  Status written = localfs::WriteNew(at.file(), file, fs, kTempPrefix);
  if (!written && written.error().IsExist()) {
    return base::Fail(base::Error::Wrap("create wallet without overwriting", written.error()));
  }
  return written;
}

Result<Wallet> LoadWithKdf(std::string_view path, std::string_view password, const FileKdf& kdf,
                           localfs::FileSystem& fs) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return base::Fail(ErrLoadPassword);
  }
  const WalletPath at = EKV_TRY(splitWalletPath(path));
  const localfs::FileInfo entry = EKV_TRY(fs.Lstat(at.file()));
  if (!entry.regular || entry.size > static_cast<int64_t>(kMaxFile) ||
      entry.size < static_cast<int64_t>(kMinFile)) {
    return base::Fail(ErrInvalidFile);
  }
  Result<base::Bytes> file = localfs::Read(at.file(), kMaxFile, fs);
  if (!file) {
    const base::Error& e = file.error();
    if (e.Is(localfs::ErrExceedsLimit)) return base::Fail(ErrFileFormat);
    // Swapped after the look-up: for another kind of entry, a link or a
    // larger file.
    if (e.Is(localfs::ErrInvalidStateFile) || e.Is(localfs::ErrChangedWhileOpening) ||
        e.Is(std::errc::too_many_symbolic_link_levels) || e.IsNotExist()) {
      return base::Fail(ErrFileChanged);
    }
    return base::Fail(e);
  }
  return OpenFile(*file, password, kdf);
}

}  // namespace internal

Status Wallet::Save(std::string_view path, std::string_view password) const {
  return internal::SaveWithKdf(*this, path, password, internal::FileKdf{});
}

Result<Wallet> Load(std::string_view path, std::string_view password) {
  return internal::LoadWithKdf(path, password, internal::FileKdf{});
}

Status Wallet::Save(std::string_view path, std::string_view password,
                    localfs::FileSystem& fs) const {
  return internal::SaveWithKdf(*this, path, password, internal::FileKdf{}, fs);
}

Result<Wallet> Load(std::string_view path, std::string_view password, localfs::FileSystem& fs) {
  return internal::LoadWithKdf(path, password, internal::FileKdf{}, fs);
}

}  // namespace ekv::wallet
