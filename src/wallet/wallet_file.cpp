// The wallet file "wallet.enc": magic, salt, nonce, then the AES-256-GCM seal
// of the JSON payload under an Argon2id key of the password.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/payload.hpp"
#include "wallet/wallet.hpp"

namespace ekv::wallet {

struct WalletFileAccess {
  static ByteView mnemonic(const Wallet& w) { return w.mnemonic_.view(); }
  static ByteView passphrase(const Wallet& w) { return w.passphrase_.view(); }
};

namespace {

constexpr std::array<uint8_t, 8> kMagic = {'E', 'K', 'V', 'W', 'L', 'T', '2', 0};
constexpr size_t kSaltSize = 16;
constexpr size_t kHeaderSize = kMagic.size() + kSaltSize + crypto::kGcmNonceSize;  // 36
constexpr size_t kMinFile = kHeaderSize + crypto::kAeadTagSize;                    // 52
constexpr size_t kMaxFile = 8192;
constexpr size_t kMinPassword = 12;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kMaxInput = 1024;  // FromMnemonic's limit on phrase and passphrase

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct walletDirectory {
  Fd dir;
  std::string name;
};

// The folder holding path, opened once; every name is then resolved inside it
// as a single component without following a final link.
Result<walletDirectory> openWalletDirectory(std::string_view path) {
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
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return base::FailErrno("open wallet folder " + folder);
  return walletDirectory{std::move(dir), std::string(base)};
}

Status writeAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write wallet file");
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

Status writeNewAtomic(const walletDirectory& d, ByteView bytes) {
  std::array<uint8_t, 16> rnd{};
  EKV_CHECK(crypto::RandomBytes(rnd));
  const std::string tmp = ".wallet-" + encoding::HexEncode(rnd);
  Fd f(::openat(d.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600));
  if (!f.ok()) return base::FailErrno("create wallet temporary file");
  struct RemoveTemp {
    int dir;
    const std::string& name;
    ~RemoveTemp() { ::unlinkat(dir, name.c_str(), 0); }
  } remove_temp{d.dir.get(), tmp};

  EKV_CHECK(writeAll(f.get(), bytes));
  if (::fsync(f.get()) != 0) return base::FailErrno("flush wallet file");
  if (::close(f.release()) != 0) return base::FailErrno("close wallet file");
  if (::linkat(d.dir.get(), tmp.c_str(), d.dir.get(), d.name.c_str(), 0) != 0) {
    return base::Fail(base::Error::Wrap("create wallet without overwriting",
                                        base::Error::FromErrno(errno, "link " + d.name)));
  }
  Fd self(::openat(d.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (self.ok()) ::fsync(self.get());  // best effort: the file itself is already durable
  return base::Ok();
}

Result<crypto::SecretBytes> fileKey(std::string_view password, ByteView salt,
                                    const internal::FileKdf& kdf) {
  return crypto::Argon2id(base::AsBytes(password), salt, kdf.passes, kdf.memory_kib, kdf.lanes,
                          crypto::kAeadKeySize);
}

}  // namespace

namespace internal {

Status SaveWithKdf(const Wallet& w, std::string_view path, std::string_view password,
                   const FileKdf& kdf) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return base::Fail(ErrSavePassword);
  }
  const walletDirectory dir = EKV_TRY(openWalletDirectory(path));
  // Load gives the stored (normalised) texts to FromMnemonic, which limits
  // them as typed; NFKD can lengthen a passphrase past that limit, and such a
  // file could never be opened again.
  if (WalletFileAccess::mnemonic(w).size() > kMaxInput ||
      WalletFileAccess::passphrase(w).size() > kMaxInput) {
    return base::Fail(ErrInputTooLong);
  }
  std::string json = encodePayload(base::AsText(WalletFileAccess::mnemonic(w)),
                                   base::AsText(WalletFileAccess::passphrase(w)));
  struct Scrub {
    std::string& s;
    ~Scrub() { crypto::Cleanse(s.data(), s.size()); }
  } scrub{json};

  base::Bytes file(kHeaderSize + json.size() + crypto::kAeadTagSize);
  std::copy(kMagic.begin(), kMagic.end(), file.begin());
  const base::MutableByteView salt(file.data() + kMagic.size(), kSaltSize);
  const base::MutableByteView nonce(file.data() + kMagic.size() + kSaltSize, crypto::kGcmNonceSize);
  EKV_CHECK(crypto::RandomBytes(salt));
  const crypto::SecretBytes key = EKV_TRY(fileKey(password, salt, kdf));
  crypto::AesGcm gcm = EKV_TRY(crypto::AesGcm::New(key.view()));
  EKV_CHECK(crypto::RandomBytes(nonce));
  EKV_CHECK(gcm.SealInto(nonce, base::AsBytes(json), ByteView(file.data(), kHeaderSize),
                         base::MutableByteView(file).subspan(kHeaderSize)));
  return writeNewAtomic(dir, file);
}

Result<Wallet> LoadWithKdf(std::string_view path, std::string_view password, const FileKdf& kdf) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return base::Fail(ErrLoadPassword);
  }
  const walletDirectory dir = EKV_TRY(openWalletDirectory(path));
  struct stat entry {};
  if (::fstatat(dir.dir.get(), dir.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::FailErrno("stat " + dir.name);
  }
  if (!S_ISREG(entry.st_mode) || entry.st_size > static_cast<off_t>(kMaxFile) ||
      entry.st_size < static_cast<off_t>(kMinFile)) {
    return base::Fail(ErrInvalidFile);
  }
  // O_NONBLOCK: a FIFO swapped in after the look-up must not hang the open.
  Fd f(::openat(dir.dir.get(), dir.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!f.ok() || ::fstat(f.get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
      opened.st_ino != entry.st_ino || !S_ISREG(opened.st_mode)) {
    return base::Fail(ErrFileChanged);
  }
  base::Bytes file(kMaxFile + 1);
  size_t got = 0;
  while (got < file.size()) {
    const ssize_t n = ::read(f.get(), file.data() + got, file.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + dir.name);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  file.resize(got);
  if (got < kMinFile || got > kMaxFile || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return base::Fail(ErrFileFormat);
  }
  const ByteView header(file.data(), kHeaderSize);
  const crypto::SecretBytes key =
      EKV_TRY(fileKey(password, header.subspan(kMagic.size(), kSaltSize), kdf));
  crypto::AesGcm gcm = EKV_TRY(crypto::AesGcm::New(key.view()));
  crypto::SecretBytes plain(got - kMinFile);
  if (!gcm.OpenInto(header.subspan(kMagic.size() + kSaltSize, crypto::kGcmNonceSize),
                    ByteView(file).subspan(kHeaderSize), header, plain.span())) {
    return base::Fail(ErrWrongPassword);
  }
  const walletPayload payload = EKV_TRY(decodePayload(base::AsText(plain.view())));
  return Wallet::FromMnemonic(payload.mnemonic, payload.passphrase);
}

}  // namespace internal

Status Wallet::Save(std::string_view path, std::string_view password) const {
  return internal::SaveWithKdf(*this, path, password, internal::FileKdf{});
}

Result<Wallet> Load(std::string_view path, std::string_view password) {
  return internal::LoadWithKdf(path, password, internal::FileKdf{});
}

}  // namespace ekv::wallet
