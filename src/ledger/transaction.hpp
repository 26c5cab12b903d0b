// Signed ledger transactions: their four kinds, shape rules, signing bytes,
// identifiers, builders and verification. All pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/genesis.hpp"
#include "ledger/money.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/ed25519_verified.hpp"
#include "platform/json/json.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::ledger {

// The shape check refuses other versions, such as 5, with ErrTxDomain.
inline constexpr uint8_t kTransactionVersion = 6;
inline constexpr std::string_view kKindTransfer = "transfer";
inline constexpr std::string_view kKindStoragePayment = "storage_payment";
inline constexpr std::string_view kKindPrivateDelivery = "private_delivery";
inline constexpr std::string_view kKindPriceVote = "storage_price_vote";

// Inclusive: a payment listing 4,096 hosts passes the shape check, and 4,097 gives ErrHostCount.
inline constexpr uint64_t kMaxHostWeights = 4'096;
// Inclusive bound for one host. Sixteen hosts at 2^60 bytes already add up to 2^64, so a uint64_t
// sum over a full list can wrap.
inline constexpr uint64_t kMaxHostBytes = uint64_t{1} << 60;
inline constexpr uint64_t kMaxStorageBytes = 3'000'000'000ULL;
inline constexpr Amount kMaxVotePrice = 1'000'000'000'000ULL;

// The shape check hands these back unwrapped, so callers can match them with Is and the message
// equals the text given here. Changing a text therefore changes what validateShape reports.
inline const base::Sentinel ErrTxDomain{"invalid transaction version or chain domain"};
inline const base::Sentinel ErrTxKeyAmountNonce{"invalid transaction key, amount or nonce"};
inline const base::Sentinel ErrTxStorageTerms{"unexpected storage terms"};
inline const base::Sentinel ErrTxGovernance{"unexpected governance fields"};
inline const base::Sentinel ErrTxTransfer{"invalid transfer fields"};
inline const base::Sentinel ErrTxStoragePayment{"invalid storage payment fields"};
inline const base::Sentinel ErrTxDelivery{"invalid or underpaid private delivery"};
inline const base::Sentinel ErrTxVote{"invalid storage-price vote fields"};
inline const base::Sentinel ErrTxKind{"unsupported transaction kind"};
inline const base::Sentinel ErrHostCount{"invalid host count"};
inline const base::Sentinel ErrHostWeights{
    "host weights must be positive, bounded, unique and address-sorted"};
inline const base::Sentinel ErrTermsMismatch{"storage terms do not match genesis"};
inline const base::Sentinel ErrOtherGenesis{"transaction belongs to a different genesis"};
inline const base::Sentinel ErrTxSignature{"invalid transaction signature"};
inline const base::Sentinel ErrNilWallet{"nil signing wallet"};
inline const base::Sentinel ErrTermRequired{"a storage term and file size are required"};

// One struct serves the four kinds. Fields that a kind does not use must keep their empty or zero
// value: validateShape refuses a transfer with a contract, for example, or a vote with a
// recipient.
struct Transaction {
  uint8_t Version = 0;
  std::string ChainID;
  std::string GenesisID;
  std::string Kind;
  base::Bytes PublicKey;
  std::string To;
  ledger::Amount Amount = 0;
  uint64_t Nonce = 0;
  std::string ContractID;
  // 0 means no term, 1 and 2 are accepted, and 3 is refused by the shape check. 2 marks permanent
  // storage.
  uint8_t StorageTerm = 0;
  // Signed only together with a term, so a nonzero value while StorageTerm is 0 is refused as
  // ErrTxStorageTerms.
  uint64_t StorageBytes = 0;
  uint64_t DeliveryBytes = 0;
  // Strictly ascending by address, which rules out duplicates as well.
  std::vector<HostWeight> Hosts;
  ledger::Amount VotePrice = 0;
  uint64_t VoteWindow = 0;
  base::Bytes Signature;

  friend bool operator==(const Transaction&, const Transaction&) = default;

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("chain_id", ChainID);
    v("genesis_id", GenesisID);
    v("kind", Kind);
    v("public_key", PublicKey);
    v("to", To, json::kOmitEmpty);
    v("amount", Amount);
    v("nonce", Nonce);
    v("contract_id", ContractID, json::kOmitEmpty);
    v("storage_term", StorageTerm, json::kOmitEmpty);
    v("storage_bytes", StorageBytes, json::kOmitEmpty);
    v("delivery_bytes", DeliveryBytes, json::kOmitEmpty);
    v("hosts", Hosts, json::kOmitEmpty);
    v("vote_price", VotePrice, json::kOmitEmpty);
    v("vote_window", VoteWindow, json::kOmitEmpty);
    v("signature", Signature);
  }

  // Stores the wallet's key, checks the shape against the own chain ID, signs.
  base::Status Sign(const wallet::Wallet* w);
  // verified, when given, spares a signature it has already verified.
  base::Status Verify(const Config& cfg, crypto::Ed25519Verified* verified = nullptr) const;
  // A 64-character hash that covers the signature too, so different signature bytes give another
  // ID.
  std::string ID() const;
  // Derives the address from PublicKey, and gives an empty string when the key has the wrong
  // length, such as 31 bytes.
  std::string Sender() const;
  // The first broken rule decides the error: version and domain, then key, amount and nonce, then
  // storage terms, then governance fields, then the rules of the kind.
  base::Status validateShape(std::string_view expected_chain_id) const;
  // Appends 33 bytes for the storage term when one is set; without a term StorageBytes leaves no
  // trace here.
  base::Bytes signingBytes() const;

  // Verify with the profile already validated and its genesis ID at hand;
  // sig_ok is the outcome of the signature check, which callers may run apart.
  base::Status verifyChecked(const Config& cfg, std::string_view genesis_id, bool sig_ok) const;
  bool signatureValid(crypto::Ed25519Verified* verified = nullptr) const;

  // Storage terms (terms.cpp). The amount plays no part in matching.
  bool MatchesStorageTerms(const Config& cfg, uint64_t bytes, bool permanent) const;
  bool PermanentStorage() const { return StorageTerm == 2; }
  base::Status checkStorageRate(ledger::Amount rate) const;
};

bool validHash(std::string_view text);
bool validChainID(std::string_view text);
base::Status validateWeights(const std::vector<HostWeight>& hosts, bool allow_empty);
base::Error transactionError(size_t index, base::Error cause);

base::Result<Transaction> NewTransfer(const wallet::Wallet* w, std::string_view to, Amount amount,
                                      uint64_t nonce, const Config& cfg);
// Signs a sorted copy of the hosts and leaves the caller's list alone. Fails with ErrTermRequired
// under profiles whose payments need a storage term.
base::Result<Transaction> NewStoragePayment(const wallet::Wallet* w, Amount amount, uint64_t nonce,
                                            std::string_view contract_id,
                                            const std::vector<HostWeight>& hosts,
                                            const Config& cfg);
base::Result<Transaction> newStoragePayment(const wallet::Wallet* w, Amount amount, uint64_t nonce,
                                            std::string_view contract_id,
                                            const std::vector<HostWeight>& hosts,
                                            uint64_t storage_bytes, const Config& cfg,
                                            uint8_t term);
// The amount is added on top of the delivery price: 101 bytes cost 10,002, so an amount of 7
// yields a transaction of 10,009.
base::Result<Transaction> NewPrivateDelivery(const wallet::Wallet* w, std::string_view to,
                                             std::string_view contract_id, uint64_t delivery_bytes,
                                             Amount amount, uint64_t nonce, const Config& cfg);

}  // namespace ekv::ledger
