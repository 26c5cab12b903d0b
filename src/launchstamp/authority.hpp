// The one time-stamping authority whose stamps this build accepts. Every node of a
// network must carry the same values: they decide which launch proofs are valid, so
// change them only together and only for a new network. The issuer's fingerprint is
// pinned by the build (Pinned), beside the network's signed profile.
#pragma once

#include <string_view>

namespace ekv::launchstamp {

struct Profile {
  std::string_view endpoint;          // plain HTTP, port 80, root path
  std::string_view policy;            // dotted object identifier, seven arcs
  std::string_view responder_prefix;  // 44 characters, ending in one blank
  std::string_view issuer_sha256;     // SHA-256 of the issuer's DER, lowercase hex
};

inline constexpr Profile kAuthority{
    .endpoint = "http://timestamp.digicert.com/",
    .policy = "2.16.840.1.114412.7.1",
    .responder_prefix = "DigiCert SHA256 RSA4096 Timestamp Responder ",
    // Unpinned: a build without the issuer's fingerprint verifies no stamp and asks
    // for none.
    .issuer_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
};

}  // namespace ekv::launchstamp
