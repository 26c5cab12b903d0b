// The wallet file's JSON payload {"version","mnemonic","passphrase"}: written
// compact in that order, read the way a standard JSON decoder reads a record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace ekv::wallet {

struct walletPayload {
  int64_t version = 0;
  std::string mnemonic;
  std::string passphrase;
  walletPayload() = default;
  walletPayload(walletPayload&&) = default;
  ~walletPayload();
};

std::string encodePayload(std::string_view mnemonic, std::string_view passphrase);

// Fails with "invalid wallet payload" (bad JSON, unknown key, wrong type or
// version not 2) or "trailing wallet data" (anything but white space after).
base::Result<walletPayload> decodePayload(std::string_view json);

}  // namespace ekv::wallet
