// The randomness beacon chain this build follows: its published parameters and API
// hosts. Every node of a network must use the same chain; change them only together.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ekv::launchbeacon {

// Names the chain in API paths.
inline constexpr std::string_view kChainHash =
    "52db9ba70e0cc0f6eaf7803dd07447a1f5477735fd3f661792ba94600c84e971";
// The chain's compressed G2 public key.
inline constexpr std::string_view kPublicKey =
    "83cf0f2896adee7eb8b5f01fcad3912212c437e0073e911fb90022d3e760183c8c4b450b6a0a6c3ac6a5776a2d"
    "1064510d1fec758c921cc22b0e17e63aaf4bcb5ed66304de9cf809bd274ca73bab4af5a6e9c76a4bc09e76eae8"
    "991ef5ece45a";
// Tried in this order, over HTTPS on port 443.
inline constexpr std::array<std::string_view, 3> kApiHosts = {"api.drand.sh", "api2.drand.sh",
                                                              "api3.drand.sh"};
// Round arithmetic of this chain: round 1 starts at the genesis time.
inline constexpr int64_t kGenesisUnix = 1692803367;
inline constexpr int64_t kPeriodSeconds = 3;
// Signatures are over SHA-256 of the round, hashed to G1 under this tag.
inline constexpr std::string_view kSignatureDst = "BLS_SIG_BLS12381G1_XMD:SHA-256_SSWU_RO_NUL_";

}  // namespace ekv::launchbeacon
