// The wallet file's JSON payload {"version","mnemonic","passphrase"}: written
// compact in that order, read the way a standard JSON decoder reads a record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace ekv::wallet {

struct WalletPayload {
  int64_t version = 0;
  std::string mnemonic;
  std::string passphrase;
  WalletPayload() = default;
  WalletPayload(WalletPayload&&) = default;
  ~WalletPayload();
};

// True when every byte belongs to a well-formed UTF-8 sequence (no
// surrogates, no overlong forms): the texts the payload keeps as they are.
bool wellFormedUtf8(std::string_view text);

std::string encodePayload(std::string_view mnemonic, std::string_view passphrase);

// Fails with "invalid wallet payload" (bad JSON, unknown key, wrong type or
// version not 2) or "trailing wallet data" (anything but white space after).
base::Result<WalletPayload> decodePayload(std::string_view json);

}  // namespace ekv::wallet
