/*
 * Builds, signs and checks ledger transactions. Builders fill in a transaction from the network's
 * config and end in Sign, which checks the shape and signs the canonical bytes. Verification
 * repeats that shape check against the network's own chain, then compares the genesis and the
 * signature. Both sides rely on signingBytes, so any change to its fields or their order alters
 * every signature and ID.
 */
#include "ledger/transaction.hpp"

#include <algorithm>

#include "ledger/canonical.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "policy/policy.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

// Upper-case digits are left out so that a hash has a single valid spelling and can be compared as
// text.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The parcel fee, or 0 outside the size limits (a real fee is never 0).
Amount parcelFee(uint64_t bytes) {
  // Folding the error into 0 lets validateShape test the size limits and the fee in one condition.
  auto fee = policy::ParcelFee(bytes);
  return fee ? *fee : 0;
}

}  // namespace

bool validHash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerHex);
}

bool validChainID(std::string_view id) {
  if (id.size() < 3 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

base::Status validateWeights(const std::vector<HostWeight>& hosts, bool allow_empty) {
  if (hosts.size() > kMaxHostWeights || (hosts.empty() && !allow_empty)) {
    return base::Fail(ErrHostCount);
  }
  // Starts empty, which sorts before any address, so the first host passes the order test. It
  // views the address inside hosts, so nothing is copied.
  std::string_view previous;
  for (const auto& h : hosts) {
    // The comparison is strict, so addresses must ascend without repeats: a list of a, c, c fails
    // at the third entry.
    if (!wallet::ValidateAddress(h.Address) || h.Bytes == 0 || h.Bytes > kMaxHostBytes ||
        !(std::string_view(h.Address) > previous)) {
      return base::Fail(ErrHostWeights);
    }
    previous = h.Address;
  }
  return base::Ok();
}

base::Error transactionError(size_t index, base::Error cause) {
  return base::Error::Wrap(base::Sprintf("transaction %zu", index), std::move(cause));
}

base::Bytes Transaction::signingBytes() const {
  Canonical c;
  c.str("EKV/v6/transaction");
  c.u8(Version);
  c.str(ChainID);
  c.str(GenesisID);
  c.str(Kind);
  c.blob(PublicKey);
  c.str(To);
  c.u64(Amount);
  c.u64(Nonce);
  c.str(ContractID);
  c.u64(DeliveryBytes);
  c.weights(Hosts);
  c.u64(VotePrice);
  c.u64(VoteWindow);
  // Written just for termed payments, so the bytes of the other transactions contain no trace of
  // these fields. A size without a term would go unsigned here; validateShape refuses that
  // combination.
  if (StorageTerm != 0) {
    c.str("storage-terms/v2");
    c.u8(StorageTerm);
    c.u64(StorageBytes);
  }
  return std::move(c).take();
}

std::string Transaction::ID() const {
  // The signature is part of the ID, so the ID is final only after signing, and the same content
  // under a different signature has another ID.
  base::Bytes b = signingBytes();
  base::Append(b, Signature);
  return encoding::HexEncode(crypto::Sha256(b));
}

std::string Transaction::Sender() const { return wallet::AddressFromPublicKey(PublicKey); }

// Checks form alone, without touching balances, the ledger's nonces or the signature. The order of
// the tests decides which error a transaction with several faults reports.
base::Status Transaction::validateShape(std::string_view expected) const {
  if (Version != kTransactionVersion || !validChainID(expected) || ChainID != expected ||
      !validHash(GenesisID)) {
    return base::Fail(ErrTxDomain);
  }
  // A price vote moves no money, so it alone may carry amount 0; its own branch below requires
  // exactly that.
  if (PublicKey.size() != 32 || (Amount == 0 && Kind != kKindPriceVote) || Amount > kSupplyCap ||
      Nonce == 0) {
    return base::Fail(ErrTxKeyAmountNonce);
  }
  // Entered when either field is set, so a size with term 0 fails here instead of passing as an
  // untermed payment.
  if ((StorageTerm != 0 || StorageBytes != 0) &&
      (Kind != kKindStoragePayment || (StorageTerm != 1 && StorageTerm != 2) ||
       StorageBytes > kMaxStorageBytes)) {
    return base::Fail(ErrTxStorageTerms);
  }
  if (Kind != kKindPriceVote && (VotePrice != 0 || VoteWindow != 0)) {
    return base::Fail(ErrTxGovernance);
  }
  if (Kind == kKindTransfer) {
    if (!wallet::ValidateAddress(To) || !ContractID.empty() || !Hosts.empty() ||
        DeliveryBytes != 0) {
      return base::Fail(ErrTxTransfer);
    }
  } else if (Kind == kKindStoragePayment) {
    if (!To.empty() || !validHash(ContractID) || DeliveryBytes != 0) {
      return base::Fail(ErrTxStoragePayment);
    }
    // Hosts may not be empty for a storage payment, and their errors are passed on as they are.
    return validateWeights(Hosts, false);
  } else if (Kind == kKindPrivateDelivery) {
    // The type is qualified because inside this class the plain name means the Amount field. A fee
    // of 0 marks a size outside the limits and is refused. Otherwise the amount must cover the
    // fee, and whatever exceeds it is also accepted.
    const ledger::Amount fee = parcelFee(DeliveryBytes);
    if (fee == 0 || Amount < fee || !wallet::ValidateAddress(To) || !validHash(ContractID) ||
        !Hosts.empty()) {
      return base::Fail(ErrTxDelivery);
    }
  } else if (Kind == kKindPriceVote) {
    if (Amount != 0 || !To.empty() || !ContractID.empty() || DeliveryBytes != 0 || !Hosts.empty() ||
        VoteWindow == 0 || VotePrice == 0 || VotePrice > kMaxVotePrice) {
      return base::Fail(ErrTxVote);
    }
  } else {
    return base::Fail(ErrTxKind);
  }
  return base::Ok();
}

bool Transaction::signatureValid(crypto::Ed25519Verified* verified) const {
  // The lengths are tested first, so a malformed key or signature yields false without reaching
  // the verifier.
  return PublicKey.size() == 32 && Signature.size() == 64 &&
         crypto::Ed25519Verify(verified, PublicKey, signingBytes(), Signature);
}

// Takes the signature's result from the caller, so it can be computed elsewhere beforehand. A bad
// signature is reported last, after shape, terms and genesis.
base::Status Transaction::verifyChecked(const Config& cfg, std::string_view genesis_id,
                                        bool sig_ok) const {
  EKV_CHECK(validateShape(cfg.ChainID));
  // The two must agree: a network with a choice demands a term, and one without it refuses any.
  if (Kind == kKindStoragePayment && (StorageTerm != 0) != cfg.StorageChoice()) {
    return base::Fail(ErrTermsMismatch);
  }
  // The shape check established only that this field looks like a hash, not that it names this
  // chain.
  if (GenesisID != genesis_id) return base::Fail(ErrOtherGenesis);
  if (!sig_ok) return base::Fail(ErrTxSignature);
  return base::Ok();
}

base::Status Transaction::Verify(const Config& cfg, crypto::Ed25519Verified* verified) const {
  EKV_CHECK(validateConfig(cfg));
  // The signature is checked last, and only for a transaction that got there.
  EKV_CHECK(verifyChecked(cfg, ledger::GenesisID(cfg), true));
  if (!signatureValid(verified)) return base::Fail(ErrTxSignature);
  return base::Ok();
}

base::Status Transaction::Sign(const wallet::Wallet* w) {
  if (w == nullptr) return base::Fail(ErrNilWallet);
  const auto key = w->PublicKey();
  // The key must be set before the next steps, because the shape check needs it and the signed
  // bytes include it. If the shape check fails, the new key stays in place and the signature is
  // left as it was.
  PublicKey.assign(key.begin(), key.end());
  // Compares the chain ID with itself, so this tests its format but not which network it belongs
  // to; Verify does that against the config.
  EKV_CHECK(validateShape(ChainID));
  const auto sig = w->Sign(signingBytes());
  Signature.assign(sig.begin(), sig.end());
  return base::Ok();
}

namespace {

// Fills in the fields that tie a transaction to one network, so a builder can't produce one for a
// config that fails validation.
base::Result<Transaction> start(const Config& cfg, std::string_view kind) {
  EKV_CHECK(validateConfig(cfg));
  Transaction t;
  t.Version = kTransactionVersion;
  t.Kind = std::string(kind);
  t.ChainID = cfg.ChainID;
  t.GenesisID = GenesisID(cfg);
  return t;
}

}  // namespace

base::Result<Transaction> NewTransfer(const wallet::Wallet* w, std::string_view to, Amount amount,
                                      uint64_t nonce, const Config& cfg) {
  Transaction t = EKV_TRY(start(cfg, kKindTransfer));
  t.To = std::string(to);
  t.Amount = amount;
  t.Nonce = nonce;
  // Recipient, amount and nonce are stored unchecked above; the shape check inside Sign is what
  // rejects bad ones.
  EKV_CHECK(t.Sign(w));
  return t;
}

base::Result<Transaction> NewStoragePayment(const wallet::Wallet* w, Amount amount, uint64_t nonce,
                                            std::string_view contract_id,
                                            const std::vector<HostWeight>& hosts,
                                            const Config& cfg) {
  // A payment without a term would fail verification on such a network, so it is refused before
  // anything is signed.
  if (cfg.StorageChoice()) return base::Fail(ErrTermRequired);
  return newStoragePayment(w, amount, nonce, contract_id, hosts, 0, cfg, 0);
}

base::Result<Transaction> newStoragePayment(const wallet::Wallet* w, Amount amount, uint64_t nonce,
                                            std::string_view contract_id,
                                            const std::vector<HostWeight>& hosts,
                                            uint64_t storage_bytes, const Config& cfg,
                                            uint8_t term) {
  Transaction t = EKV_TRY(start(cfg, kKindStoragePayment));
  t.Amount = amount;
  t.Nonce = nonce;
  t.ContractID = std::string(contract_id);
  t.StorageTerm = term;
  t.StorageBytes = storage_bytes;
  t.Hosts = hosts;
  // Stable, so equal addresses stay as given and fail the shape check.
  std::stable_sort(t.Hosts.begin(), t.Hosts.end(),
                   [](const HostWeight& a, const HostWeight& b) { return a.Address < b.Address; });
  EKV_CHECK(t.Sign(w));
  return t;
}

base::Result<Transaction> NewPrivateDelivery(const wallet::Wallet* w, std::string_view to,
                                             std::string_view contract_id, uint64_t delivery_bytes,
                                             Amount amount, uint64_t nonce, const Config& cfg) {
  Transaction t = EKV_TRY(start(cfg, kKindPrivateDelivery));
  const Amount fee = EKV_TRY(policy::ParcelFee(delivery_bytes));
  // The caller's amount goes on top of the fee: with a fee of 20 and an amount of 5, the
  // transaction carries 25. An amount of 0 leaves just the fee, which the shape check accepts.
  t.Amount = EKV_TRY(addAmount(amount, fee));
  t.To = std::string(to);
  t.ContractID = std::string(contract_id);
  t.DeliveryBytes = delivery_bytes;
  t.Nonce = nonce;
  EKV_CHECK(t.Sign(w));
  return t;
}

}  // namespace ekv::ledger
