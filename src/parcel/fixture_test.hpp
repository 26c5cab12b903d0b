// Keys and golden lines shared by the package's tests; the same seeds as
// tests/parcel/parcel_golden.py.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <numeric>
#include <string>

#include "parcel/contact.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::parcel::testing {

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
  SignFunc recipientSign() const {
    return [this](ByteView m) { return recipient.Sign(m); };
  }
  SignFunc senderSign() const {
    return [this](ByteView m) { return sender.Sign(m); };
  }
};

// "name value" lines of the independent script's output.
inline const std::map<std::string, std::string>& golden() {
  static const std::map<std::string, std::string> lines = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(std::string(EKV_SOURCE_DIR) + "/tests/parcel/golden.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t sp = line.find(' ');
      m[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return m;
  }();
  return lines;
}

inline std::string goldenLine(const std::string& name) {
  auto it = golden().find(name);
  if (it == golden().end()) {
    ADD_FAILURE() << "golden line " << name << " missing";
    return {};
  }
  return it->second;
}

}  // namespace ekv::parcel::testing
