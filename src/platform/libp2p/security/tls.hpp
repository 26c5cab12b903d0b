// TLS 1.3 as a libp2p secure channel: each side presents a fresh
// self-signed certificate whose extension carries its host key and that
// key's signature over the certificate's public key, and checks the other's.
#pragma once

#include <chrono>
#include <optional>

#include "platform/libp2p/core/keys.hpp"
#include "platform/libp2p/security/secure.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrTlsHandshake{"tls handshake failed"};
inline const base::Sentinel ErrTlsCertificate{"invalid libp2p tls certificate"};

inline constexpr std::string_view kTlsProtocolId = "/tls/1.0.0";
inline constexpr std::string_view kTlsExtensionOid = "1.3.6.1.4.1.53594.1.1";

// The certificate extension's content: the host key (protobuf PublicKey) and
// its signature.
struct TlsSignedKey {
  Bytes public_key;
  Bytes signature;
};
Result<TlsSignedKey> DecodeTlsSignedKey(ByteView der);
Bytes EncodeTlsSignedKey(const TlsSignedKey& k);

// The peer that a certificate (DER) proves at `now`: self-signed, within its
// validity, with the extension and a valid host key signature.
Result<PeerId> VerifyTlsCertificate(ByteView der, std::chrono::system_clock::time_point now);

struct TlsCertificate {
  Bytes der;          // the certificate
  Bytes private_key;  // its key, DER (PKCS#8); wiped when released
  ~TlsCertificate();
};
// A fresh P-256 key and a certificate for it carrying `identity`.
Result<TlsCertificate> MakeTlsCertificate(const KeyPair& identity);

// A finished TLS session; ReadSome and Write may each be used by one
// coroutine at a time, both on one strand.
class TlsStream;

struct TlsOptions {
  bool initiator = false;
  std::optional<PeerId> expected_remote;  // refused unless the remote proves this identity
};

Task<Result<std::shared_ptr<SecureStream>>> TlsHandshake(std::shared_ptr<ByteStream> inner,
                                                         const KeyPair& identity, TlsOptions opts);

}  // namespace ekv::libp2p
