// Shared by the package's sources, tests and fuzz drivers only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "parcel/contact.hpp"
#include "parcel/parcel.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace ekv::parcel {

// Exactly 64 lowercase hexadecimal characters; other forms are refused, never normalised.
bool validHash(std::string_view text);

// Strict canonical decoding: undeclared keys refused, nothing after the value,
// and encoding the result again must give back exactly the input.
template <class T>
Status decodeExact(std::string_view data, T& out) {
  auto st = json::DecodeInto(data, out, json::kStrict);
  if (!st) {
    if (st.error().Is(json::ErrTrailingData)) return base::Fail(ErrTrailingData);
    return st;
  }
  std::string again = EKV_TRY(json::Encode(out));
  if (again != data) return base::Fail(ErrNoncanonical);
  return base::Ok();
}
template <class T>
Status decodeExact(ByteView data, T& out) {
  return decodeExact(base::AsText(data), out);
}

// "EKV/v5/contact", a zero byte, the JSON with the signature emptied.
std::string signingBytes(const Contact& c);

// The byte form that is encrypted; validates first.
Result<crypto::SecretBytes> encodePayload(const Payload& p);
// Cuts text, name and file out of a byte form as copies.
Result<Payload> decodePayload(ByteView plain);
// Takes a decrypted byte form over; wiped on every path.
Result<Payload> takePayload(Bytes& plain);
size_t payloadSize(const Payload& p);
// out holds payloadSize(p) bytes; p is already validated.
void writePayload(const Payload& p, base::MutableByteView out);
Status validatePayload(const Payload& p);
// Overwrites every byte the payload holds.
void wipe(Payload& p);

std::string aad(const Header& h);
// "EKV/v5/parcel-signature", a zero byte, the packet's JSON with "signature":null.
Result<std::string> signingBytes(const Packet& p);

// The secure random source sealing draws from: first the ephemeral X25519
// private key (32 bytes), then the nonce (12 bytes). Tests inject their own.
using RandomSource = std::function<Status(base::MutableByteView out)>;
Result<Bytes> sealWith(const RandomSource& random, ByteView sender_public_key, const SignFunc& sign,
                       const std::vector<std::string>& hosts, const Contact& recipient,
                       const Payload& payload);

}  // namespace ekv::parcel
