// Keys and golden lines shared by the package's tests; the same seeds as
// tests/parcel/parcel_golden.py.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>

#include "parcel/contact.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/golden_lines.hpp"

namespace ekv::parcel::testing {

// Counts up from first: seedFrom(32) gives the bytes 32 to 63. Starting points 32 apart therefore
// share no byte, and each key below differs from the others.
inline Bytes seedFrom(uint8_t first) {
  Bytes b(32);
  std::iota(b.begin(), b.end(), first);
  return b;
}

struct Keys {
  crypto::Ed25519PrivateKey recipient = *crypto::Ed25519PrivateKey::FromSeed(seedFrom(0));
  crypto::X25519PrivateKey recipient_x = *crypto::X25519PrivateKey::FromBytes(seedFrom(32));
  crypto::Ed25519PrivateKey sender = *crypto::Ed25519PrivateKey::FromSeed(seedFrom(64));
  crypto::X25519PrivateKey other_x = *crypto::X25519PrivateKey::FromBytes(seedFrom(96));

  Bytes recipientPub() const {
    return Bytes(recipient.PublicKey().begin(), recipient.PublicKey().end());
  }
  Bytes senderPub() const { return Bytes(sender.PublicKey().begin(), sender.PublicKey().end()); }
  // The returned function points back at this Keys object, which must outlive it.
  SignFunc recipientSign() const {
    return [this](ByteView m) { return recipient.Sign(m); };
  }
  SignFunc senderSign() const {
    return [this](ByteView m) { return sender.Sign(m); };
  }
};

// A line of the independent script's output.
inline std::string goldenLine(const std::string& name) {
  // Read from disk on the first call and kept for the rest of the run.
  static const std::map<std::string, std::string> lines =
      support::GoldenLines(EKV_SOURCE_DIR "/tests/parcel/golden.txt");
  auto it = lines.find(name);
  if (it == lines.end()) {
    // ADD_FAILURE is used because the ASSERT macros cannot return from a function with a result.
    // The test is marked failed but goes on with an empty string.
    ADD_FAILURE() << "golden line " << name << " missing";
    return {};
  }
  return it->second;
}

}  // namespace ekv::parcel::testing
