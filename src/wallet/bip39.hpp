// BIP-39 with the English list, 12-word phrases only, and the Unicode
// normalisation that phrase and passphrase go through.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::wallet {

// The embedded list exactly as committed (2,048 lines).
base::ByteView Bip39EnglishText();
const std::vector<std::string_view>& bip39Words();

// NFKD of every well-formed run; bytes that are not UTF-8 pass through as they are.
std::string nfkd(std::string_view text);

// NFKD, then words split at runs of white space and joined by single blanks.
std::string normalizePhrase(std::string_view phrase);

// 16 bytes of entropy as 12 words with the 4-bit checksum.
std::string entropyToMnemonic(base::ByteView entropy16);

// True for exactly 12 listed words (compared exactly) with a correct checksum.
bool validMnemonic12(std::string_view normalized);

}  // namespace ekv::wallet
