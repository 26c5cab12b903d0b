// Records that special blocks carry (launch and gap pages, committee
// rotations, equivocation evidence, survivor recovery): their JSON forms,
// shape limits and the bytes that a block's hash covers. The rules that act
// on them live with the ledger's transition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/canonical.hpp"
#include "ledger/genesis.hpp"
#include "platform/base/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace ekv::ledger {

inline constexpr size_t kPointBytes = 709;

struct PageRecord {
  uint64_t Hour = 0;
  base::Bytes Proof;  // the point at boundary Hour + 1
  friend bool operator==(const PageRecord&, const PageRecord&) = default;
  template <class V>
  void Fields(V& v) {
    v("hour", Hour);
    v("end", Proof);
  }
};

// A launch proof page: a chain of hourly points with the certificate
// bundles that their time stamps need.
struct Page {
  base::Bytes Operator;
  std::string Recipient;
  std::vector<std::vector<base::Bytes>> Bundles;
  base::Bytes Start;
  std::vector<PageRecord> Records;
  friend bool operator==(const Page&, const Page&) = default;
  template <class V>
  void Fields(V& v) {
    v("operator", Operator, json::kOmitEmpty);
    v("recipient", Recipient, json::kOmitEmpty);
    v("certificates", Bundles, json::kOmitEmpty);
    v("start", Start, json::kOmitEmpty);
    v("hours", Records, json::kOmitEmpty);
  }

  bool Empty() const;
  // Size limits, a 32-byte operator key and a recipient address; hours are the
  // validation's to judge.
  bool ShapeOK() const;
  // SHA-256 of the page's JSON form.
  crypto::Hash256 Digest() const;
};

struct Candidate {
  base::Bytes PublicKey;
  std::string PeerID;
  std::string Custody;
  base::Bytes Signature;
  friend bool operator==(const Candidate&, const Candidate&) = default;
  template <class V>
  void Fields(V& v) {
    v("public_key", PublicKey);
    v("peer_id", PeerID);
    v("custody", Custody);
    v("signature", Signature);
  }
  bool validShape() const;
};

struct Rotation {
  std::vector<Candidate> Candidates;
  std::string Remove;
  friend bool operator==(const Rotation&, const Rotation&) = default;
  template <class V>
  void Fields(V& v) {
    v("candidates", Candidates);
    v("remove", Remove, json::kOmitEmpty);
  }
  bool validShape(const Config& cfg) const;
  void write(Canonical& c) const;
};

// Equivocation evidence; byte values travel as hexadecimal text.
struct Penalty {
  uint64_t Height = 0;
  uint16_t Member = 0;
  std::string Key;
  uint64_t Ballot = 0;
  std::string Original;
  std::string Hash;
  std::string Signature;
  friend bool operator==(const Penalty&, const Penalty&) = default;
  template <class V>
  void Fields(V& v) {
    v("height", Height);
    v("member", Member);
    v("public_key", Key);
    v("ballot", Ballot);
    v("original_signature", Original);
    v("other_hash", Hash);
    v("other_signature", Signature);
  }
  std::string digest() const;
};

struct RecoveryProof {
  base::Bytes PublicKey;
  int64_t Since = 0;
  base::Bytes Start;
  int64_t Until = 0;
  base::Bytes End;
  friend bool operator==(const RecoveryProof&, const RecoveryProof&) = default;
  template <class V>
  void Fields(V& v) {
    v("public_key", PublicKey);
    v("since", Since);
    v("start", Start);
    v("until", Until);
    v("end", End);
  }
};

struct Recovery {
  std::string Custody;
  std::vector<std::string> Members;
  std::vector<RecoveryProof> Proofs;
  friend bool operator==(const Recovery&, const Recovery&) = default;
  template <class V>
  void Fields(V& v) {
    v("custody", Custody);
    v("members", Members);
    v("proofs", Proofs, json::kOmitEmpty);
  }
  base::Bytes decision() const;
  void write(Canonical& c) const;
};

}  // namespace ekv::ledger
