// Who besides a lease's paid hosts may hold its pieces: the validator's
// delegated repairs, a committee member's standby copy and the hosts that
// took a spread seat, and the owner's signed word that a lease is over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ledger/genesis.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "rewards/lease.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::rewards {

inline const base::Sentinel ErrNotDelegated{"owner did not delegate replica repair"};
inline const base::Sentinel ErrRepairOwnerShard{
    "repair changes an owner's shard or pays the owner"};
inline const base::Sentinel ErrConflictingPeerWallet{"conflicting peer wallet"};
inline const base::Sentinel ErrSharedPayoutWallet{"multiple hosts share a payout wallet"};
inline const base::Sentinel ErrRepairDropsContent{"repair drops original content"};
inline const base::Sentinel ErrUnknownRepairContract{"unknown repair contract"};
inline const base::Sentinel ErrRepairNotLive{"repair requires a live funded authorized lease"};
inline const base::Sentinel ErrRepairWorkload{"proof workload full"};
inline const base::Sentinel ErrRepairReplacement{"invalid repair replacement"};
inline const base::Sentinel ErrRepairInProgress{"repair in progress"};
inline const base::Sentinel ErrRepairGrantExpired{"repair grant expired"};
inline const base::Sentinel ErrRepairLocations{"repair locations unavailable"};

inline const base::Sentinel ErrStandbyUnavailable{"standby unavailable"};
inline const base::Sentinel ErrStandbyRefused{
    "standby requires exact owner authorization and confirmed payment"};
inline const base::Sentinel ErrStandbyCustody{"standby custody limit"};

inline const base::Sentinel ErrSpreadBucket{"unavailable distribution bucket"};
inline const base::Sentinel ErrSpreadPiece{"piece outside distribution bucket"};
inline const base::Sentinel ErrSpreadCustody{"distribution custody limit"};

inline const base::Sentinel ErrMissingRevocation{"missing owner's signed storage revocation"};
inline const base::Sentinel ErrRevocationOwner{"storage revocation requires the signing owner"};
inline const base::Sentinel ErrOtherWallet{"storage lease belongs to a different wallet"};
// Callers tell this one apart by identity: the requester turns the wire's
// answer back into it.
inline const base::Sentinel ErrNoCustodyRecord{
    "no registered custody record for this storage lease"};

// Custody records of one lease, summed over its history, and a lease's seats.
inline constexpr size_t kMaxCustodyRecords = 16'384;
inline constexpr int kMaxSpreadBucket = 9;

// The one repair write in force; memory only. Serial tells a grant from a
// later one with the same fields.
struct RepairWrite {
  std::string LeaseID;
  uint64_t EndSlot = 0;
  Assignment To;
  std::string Replace;
  uint64_t Serial = 0;
  friend bool operator==(const RepairWrite&, const RepairWrite&) = default;
};

// A lease's custody records in the order they were recorded, which is how
// they are saved and handed out, beside their canonical form as the custody
// digest writes it: the digest hashes every lease's records on every call,
// and ordering them each time costs more than hashing them. Changed only
// through its own members, each of which drops the form kept.
class CustodyHistory {
 public:
  using value_type = Assignment;
  using const_iterator = std::vector<Assignment>::const_iterator;
  using iterator = const_iterator;

  CustodyHistory() = default;
  CustodyHistory(std::vector<Assignment> records) : records_(std::move(records)) {}
  CustodyHistory(std::initializer_list<Assignment> records) : records_(records) {}

  operator const std::vector<Assignment>&() const { return records_; }
  const std::vector<Assignment>& List() const { return records_; }
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  void push_back(Assignment a) {
    records_.push_back(std::move(a));
    canonical_.reset();
  }

  friend bool operator==(const CustodyHistory& a, const CustodyHistory& b) {
    return a.records_ == b.records_;
  }
  friend bool operator==(const CustodyHistory& a, const std::vector<Assignment>& b) {
    return a.records_ == b;
  }

 private:
  friend struct json::Codec<CustodyHistory>;
  friend const std::string& canonicalRecords(const CustodyHistory& h);

  std::vector<Assignment> records_;
  // Never changed once made, so copies of an entry share it. Made lazily
  // by const readers: those hold the engine's lock, or own the copy.
  mutable std::shared_ptr<const std::string> canonical_;
};

// The records sorted by (peer, hash), each once, written as the members of
// a JSON array of bare assignments; empty for no records.
const std::string& canonicalRecords(const CustodyHistory& h);

class Engine;

// Finishes a repair grant on every way out: a grant never finished would
// block delegated repair until restart. Without Finish the write counts as
// failed.
class RepairScope {
 public:
  RepairScope(Engine& engine, RepairWrite grant) : engine_(engine), grant_(std::move(grant)) {}
  RepairScope(const RepairScope&) = delete;
  RepairScope& operator=(const RepairScope&) = delete;
  ~RepairScope();
  const RepairWrite& Grant() const { return grant_; }
  // ok: the target returned exactly the bytes written.
  base::Status Finish(bool ok);

 private:
  Engine& engine_;
  RepairWrite grant_;
  bool finished_ = false;
};

// A lease whose copies someone other than its paid hosts should keep.
struct RepairLease {
  std::string ID;
  std::string Owner;
  std::vector<Assignment> Assignments;
  friend bool operator==(const RepairLease&, const RepairLease&) = default;
};

struct SpreadSeat {
  int64_t Bucket = 0;
  std::string Host;
  std::string Address;
  template <class V>
  void Fields(V& v) {
    v("bucket", Bucket);
    v("host", Host);
    v("address", Address);
  }
  friend bool operator==(const SpreadSeat&, const SpreadSeat&) = default;
};

// Bit b - 1 of a mask stands for bucket b.
struct SpreadOffer {
  std::string ID;
  std::string Route;
  uint16_t Available = 0;
  uint16_t Existing = 0;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("route", Route);
    v("available", Available);
    v("existing", Existing, json::kOmitEmpty);
  }
  friend bool operator==(const SpreadOffer&, const SpreadOffer&) = default;
};

// The owner's signature that one lease on one network is over.
struct LeaseRevocation {
  base::Bytes Key;
  base::Bytes Signature;
  template <class V>
  void Fields(V& v) {
    v("key", Key);
    v("signature", Signature);
  }
  friend bool operator==(const LeaseRevocation&, const LeaseRevocation&) = default;

  bool Verify(const ledger::Config& network, std::string_view lease_id,
              std::string_view owner) const;
};

LeaseRevocation SignLeaseRevocation(std::string_view lease_id, const wallet::Wallet& w,
                                    const ledger::Config& network);
// The bytes signed: tag, genesis ID and lease ID, nothing length-prefixed.
base::Bytes revocationMessage(std::string_view genesis_id, std::string_view lease_id);

}  // namespace ekv::rewards

namespace ekv::json {
// As the plain list: the saved state keeps its form.
template <>
struct Codec<rewards::CustodyHistory> {
  using List = std::vector<rewards::Assignment>;
  static void Write(Writer& w, const rewards::CustodyHistory& h) {
    Codec<List>::Write(w, h.records_);
  }
  static Status Read(Reader& r, rewards::CustodyHistory& h) {
    h.canonical_.reset();
    return Codec<List>::Read(r, h.records_);
  }
  static bool IsEmpty(const rewards::CustodyHistory& h) { return h.records_.empty(); }
};
}  // namespace ekv::json
