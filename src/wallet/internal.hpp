// The wallet file's steps, shared by its translation units, its tests and its
// fuzz driver.
#pragma once

#include <cstdint>
#include <string_view>

#include "localfs/fs.hpp"
#include "wallet/wallet.hpp"

namespace ekv::wallet::internal {

// Argon2id cost of the wallet file; tests lower it to stay fast.
struct FileKdf {
  uint32_t passes = 3;
  uint32_t memory_kib = 65'536;
  uint32_t lanes = 1;
};

Status SaveWithKdf(const Wallet& w, std::string_view path, std::string_view password,
                   const FileKdf& kdf, localfs::FileSystem& fs = localfs::Os());
Result<Wallet> LoadWithKdf(std::string_view path, std::string_view password, const FileKdf& kdf,
                           localfs::FileSystem& fs = localfs::Os());

// The whole file around a payload, with a fresh salt and nonce.
Result<base::Bytes> SealFile(std::string_view payload, std::string_view password,
                             const FileKdf& kdf);
// The wallet in a file's bytes; the password's length is checked by the caller.
Result<Wallet> OpenFile(ByteView file, std::string_view password, const FileKdf& kdf);

}  // namespace ekv::wallet::internal
