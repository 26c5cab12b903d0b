// The host's side of a mailbox deposit, and the sender's choice of hosts and
// the deposit itself.
#include "chainnet/mail/mailbox.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "chainnet/mail/mail.hpp"
#include "chainnet/mail/parcel_wire.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/cancel_on_exit.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;
using std::chrono::steady_clock;

namespace {

inline const base::Sentinel ErrCustodyRecipient{"invalid custody recipient"};
inline const base::Sentinel ErrNotCustodian{"this host is not covered by the payment"};
inline const base::Sentinel ErrMailRecalled{"mail has been recalled"};
inline const base::Sentinel ErrMailboxFull{"offline mailbox is full"};
inline const base::Sentinel ErrNoSharedSpace{"insufficient shared space"};
inline const base::Sentinel ErrMailParties{"invalid mailbox parties"};

// The first limit covers a whole search, the others one discovery and one question. With 32
// candidates in groups of 4 there are eight groups, which at 4 seconds each could take 32 seconds,
// so the 14 seconds may end a search early.
constexpr std::chrono::seconds kHostSearch{14};
constexpr std::chrono::seconds kDiscoverTimeout{2};
constexpr std::chrono::seconds kCapacityTimeout{4};
constexpr size_t kHostCandidates = 32;
constexpr size_t kHostGroup = 4;
constexpr size_t kHostsWanted = 2;

}  // namespace

// The genesis is part of the name, so nodes of different networks do not speak the same mailbox
// protocol. A genesis of "ab" gives "/ekv/ab/mailbox/1".
std::string Mail::mailProtocol() const { return "/ekv/" + genesis_ + "/mailbox/1"; }

// Without a ledger path there is no state folder to build on, and the result is an empty path.
localfs::Path Mail::mailDir() const {
  if (ledgerPath_.empty()) return {};
  return stateFolder() / kMailFolder;
}

Result<custodyRecord> Mail::readCustody(std::string_view id) const {
  return readCustodyFile(mailDir(), *fs_, id);
}

Status Mail::writeCustody(std::string_view id, const custodyRecord& r) {
  return writeCustodyFile(mailDir(), *fs_, id, r);
}

// The chunk list is cleared on disk only after every release succeeded. A failure in between
// leaves the old record with the full list, so a later attempt still knows which chunks to
// release. The record itself stays; once it has a receipt and no chunks, acceptCustody may drop it
// to make room.
Task<Status> Mail::releaseCustody(std::string id, custodyRecord r) {
  const std::string lease = mailLeaseID(id);
  for (const auto& hash : r.Chunks)
    if (Status st = co_await node_->ReleaseMailChunk(hash, lease); !st) co_return st;
  r.Chunks.clear();
  co_return co_await base::RunOn(base::BlockingPool(),
                                 [this, &id, &r] { return writeCustody(id, r); });
}

// Keeps a parcel in three steps: a record with the chunk hashes and Ready unset, then the chunks,
// then the record again with Ready set. If a step fails, the unready record remains and a repeated
// deposit of the same id goes through the steps again. A parcel already held is answered with
// success.
Task<Status> Mail::acceptCustody(std::string id, base::Bytes sealed, parcel::Contact recipient) {
  // Checks first, off the I/O threads; the lock is taken only for a parcel
  // this host may keep.
  auto checked =
      co_await base::RunOn(base::CpuPool(), [this, &id, &sealed, &recipient]() -> Status {
        auto tx = VerifyDelivery(*ledger_, id, sealed);
        if (!tx) return Fail(std::move(tx).error());
        // Ties the contact to the payment: its key must hash to the address the transaction pays,
        // so a depositor cannot name another recipient.
        if (!validContact(recipient) || wallet::AddressFromPublicKey(recipient.PublicKey) != tx->To)
          return Fail(ErrCustodyRecipient);
        const parcel::Packet packet = EKV_TRY(parcel::Parse(sealed, genesis_));
        const auto& hosts = packet.Header.Custodians;
        if (std::find(hosts.begin(), hosts.end(), node_->ID()) == hosts.end())
          return Fail(ErrNotCustodian);
        return base::Ok();
      });
  if (!checked) co_return checked;
  // Held until the return, across the chunk stores too, so two deposits cannot both pass the
  // checks and then write the same record.
  if (Status st = co_await mailMu_.Lock(ctx()); !st) co_return st;
  base::UnlockOnExit held{&mailMu_};

  // Under the lock: what to store, or nothing when the parcel is already held.
  auto pending = co_await base::RunOn(
      base::BlockingPool(),
      [this, &id, &sealed, &recipient]() -> Result<std::optional<custodyRecord>> {
        // The cancellation marker counts even when no record exists. An error other than "not
        // found" also stops the deposit, since it leaves open whether the mail was recalled.
        if (auto marker = fs_->Lstat(mailCancellation(id)); marker) {
          return Fail(ErrMailRecalled);
        } else if (!marker.error().IsNotExist()) {
          return Fail(std::move(marker).error());
        }
        // Switched off for a record that already lists chunks. Its earlier attempt passed the
        // space check and may have stored some of them, so asking for the full size again could
        // refuse a deposit that only needs finishing.
        bool check_space = true;
        auto current = readCustody(id);
        if (current) {
          if (!current->Recall.empty()) return Fail(ErrMailRecalled);
          if (current->Ready || !current->Receipt.empty()) return std::optional<custodyRecord>{};
          check_space = current->Chunks.empty();
        } else if (!current.error().IsNotExist()) {
          return Fail(std::move(current).error());
        } else {
          const auto names = EKV_TRY(listFolder(mailDir()));
          // In a full folder the oldest record that has a receipt and no chunks makes way. Records
          // that cannot be read, lack a receipt or still list chunks are passed over; if no other
          // is left, the deposit is refused.
          if (names.size() >= kMailEntries) {
            std::optional<std::pair<std::chrono::system_clock::time_point, std::string>> victim;
            for (const auto& name : names) {
              auto r = readCustody(name);
              if (!r || r->Receipt.empty() || !r->Chunks.empty()) continue;
              auto info = fs_->Lstat(mailDir() / name);
              if (!info) continue;
              if (!victim || info->modified < victim->first) victim.emplace(info->modified, name);
            }
            if (!victim) return Fail(ErrMailboxFull);
            EKV_CHECK(fs_->Remove(mailDir() / victim->second));
          }
        }
        if (check_space && node_->FreeStorageSlots() < mailSlots(sealed.size()))
          return Fail(ErrNoSharedSpace);
        custodyRecord rec;
        rec.Contact = recipient;
        for (auto piece : mailPieces(sealed))
          rec.Chunks.push_back(encoding::HexEncode(crypto::Sha256(piece)));
        // Written before the first chunk is stored, so after an interruption the disk already
        // names the chunks that may have to be released.
        EKV_CHECK(writeCustody(id, rec));
        return std::optional<custodyRecord>(std::move(rec));
      });
  if (!pending) co_return Fail(std::move(pending).error());
  if (!*pending) co_return base::Ok();
  custodyRecord rec = std::move(**pending);
  const std::string lease = mailLeaseID(id);
  // Cuts the sealed bytes again, which must give the same pieces that were hashed above, so sealed
  // may not change in between.
  for (auto piece : mailPieces(sealed)) {
    Status st = co_await node_->StoreMailChunk(base::Bytes(piece.begin(), piece.end()), lease);
    if (!st) co_return st;
  }
  rec.Ready = true;
  co_return co_await base::RunOn(base::BlockingPool(),
                                 [this, &id, &rec] { return writeCustody(id, rec); });
}

namespace {

// free_slots means something only when err holds success.
struct capacityAnswer {
  std::string peer;
  uint64_t free_slots = 0;
  base::Status err;
};
using CapacityQueue = asio::experimental::concurrent_channel<void(std::error_code, capacityAnswer)>;

// Sends one answer whether the call succeeded or not, because MailHosts counts the answers. The
// queue is shared, so it stays valid if the search has already returned.
Task<void> askCapacity(Mail::Call call, CallContext ctx, std::shared_ptr<CapacityQueue> q,
                       std::string peer) {
  request r;
  r.Method = "mail-capacity";
  CallContext c(ctx.ctx.WithTimeout(kCapacityTimeout));
  c.wallet_priority = ctx.wallet_priority;
  auto [answer, st] = co_await call(c, peer, std::move(r));
  (void)q->try_send(std::error_code{}, capacityAnswer{peer, answer.FreeSlots, st});
}

}  // namespace

// Searches in up to three passes and returns after the first group that offers a host. The result
// may therefore hold one host although two are wanted, and it is empty when none was found in
// time. The first pass asks connected peers only; later ones run a discovery first.
Task<std::vector<std::string>> Mail::MailHosts(CallContext ctx, std::string recipient,
                                               int64_t size) {
  std::vector<std::string> hosts;
  if (size <= 0) co_return hosts;
  const size_t need = mailSlots(static_cast<uint64_t>(size));
  base::CancelSource budget(ctx.ctx, steady_clock::now() + kHostSearch);
  base::CancelOnExit end{budget};
  CallContext search(budget.Get());
  search.wallet_priority = ctx.wallet_priority;
  const std::string self = node_->ID();
  const bool recipient_valid = static_cast<bool>(libp2p::PeerId::Parse(recipient));

  for (int pass = 0; pass < 3 && !search.ctx.Done(); ++pass) {
    std::vector<std::string> order;
    if (pass == 0) {
      order = node_->ConnectedPeers();
    } else {
      auto found = co_await node_->Discover(search.ctx.WithTimeout(kDiscoverTimeout));
      // Read again, as the discovery may have opened connections. Connected peers come first and
      // so are the last to fall to the candidate limit.
      order = node_->ConnectedPeers();
      if (found)
        for (const auto& p : *found) order.push_back(p.PeerID);
    }
    std::vector<std::string> candidates;
    for (auto& p : order) {
      if (candidates.size() >= kHostCandidates) break;
      if (p == recipient || p == self ||
          std::find(candidates.begin(), candidates.end(), p) != candidates.end())
        continue;
      candidates.push_back(std::move(p));
    }
    bool failed = false;
    // Groups are asked one after another and the peers in a group together: ten candidates make
    // groups of 4, 4 and 2.
    for (size_t at = 0; at < candidates.size() && !search.ctx.Done(); at += kHostGroup) {
      const size_t n = std::min(kHostGroup, candidates.size() - at);
      auto q = std::make_shared<CapacityQueue>(node_->Executor(), n);
      for (size_t i = 0; i < n; ++i) {
        // The loop below waits for n answers, so a question that could not be started is answered
        // here with an error.
        if (!tasks_->Spawn("mail capacity", askCapacity(call_, search, q, candidates[at + i])))
          (void)q->try_send(std::error_code{},
                            capacityAnswer{candidates[at + i], 0, this->ctx().Err()});
      }
      for (size_t i = 0; i < n; ++i) {
        auto [ec, got] = co_await q->async_receive(base::kAsTuple);
        if (ec) break;
        // One failed question makes the pass inconclusive, which can earn the search another pass.
        if (!got.err) {
          failed = true;
          continue;
        }
        // An answer above the largest possible vault is ignored, not taken as plenty of room. The
        // remaining answers are still received once two hosts are found.
        if (got.free_slots >= need && got.free_slots <= kMaxVaultSlots &&
            hosts.size() < kHostsWanted)
          hosts.push_back(got.peer);
      }
      if (!hosts.empty()) co_return hosts;
    }
    const bool recipient_here = recipient_valid && node_->ConnsToPeer(recipient) > 0;
    // Ends early when another pass promises little: nobody failed and the recipient is connected,
    // or a later pass had candidates and all answered. The third pass is the last in any case.
    if ((!failed && recipient_here) || pass == 2 || (pass >= 1 && !failed && !candidates.empty()))
      co_return hosts;
    asio::steady_timer wait(node_->Executor());
    // Waits 350 ms after the first pass and 700 ms after the second.
    wait.expires_after(std::chrono::milliseconds(350) * (pass + 1));
    auto waited = co_await base::WithDeadline(search.ctx, wait.async_wait(base::kAsTuple));
    if (!waited) co_return hosts;
  }
  co_return hosts;
}

// Repeats locally what the host will check about the payment and also requires this wallet to be
// its sender, so a hopeless deposit fails before the parcel is sent. The encoded contact travels
// as a prefix, from which the host learns the recipient.
Task<Status> Mail::DepositMail(CallContext ctx, std::string host, std::string id,
                               parcel::Contact recipient, base::Bytes sealed) {
  auto tx = co_await base::RunOn(
      base::CpuPool(), [this, &id, &sealed] { return VerifyDelivery(*ledger_, id, sealed); });
  if (!tx) co_return Fail(std::move(tx).error());
  if (tx->Sender() != wallet_->Address() ||
      tx->To != wallet::AddressFromPublicKey(recipient.PublicKey))
    co_return Fail(ErrMailParties);
  if (auto parsed = libp2p::PeerId::Parse(host); !parsed) co_return Fail(std::move(parsed).error());
  auto code = recipient.Encode();
  if (!code) co_return Fail(std::move(code).error());
  base::Bytes prefix = mailboxPrefix(*code);
  co_return co_await sendEnvelope(std::move(ctx), std::move(host), mailProtocol(), std::move(id),
                                  std::move(sealed), std::move(prefix));
}

}  // namespace ekv::chainnet
