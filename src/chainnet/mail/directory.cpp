// The directory of other wallets' contacts and how a wallet's contact is
// found on the network.
#include <random>

#include "chainnet/mail/mail.hpp"
#include "chainnet/mail/mailbox.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// ErrNoContact ends a search in ResolveContact, while the other errors refuse a contact or an
// address before it is used or stored.
inline const base::Sentinel ErrContactRoute{"contact embeds a route"};
inline const base::Sentinel ErrContactLookup{"invalid contact lookup"};
inline const base::Sentinel ErrIncorrectContact{"incorrect contact"};
inline const base::Sentinel ErrNoDirectory{"contact directory unavailable"};
inline const base::Sentinel ErrRecipientAddress{"invalid recipient EKV address"};
inline const base::Sentinel ErrNoContact{
    "no signed encryption key is available for this wallet; its owner must first connect and "
    "publish their contact"};

// Each limit covers one call to one peer, not a whole round: ResolveContact may spend up to 4 s
// and later 3 s on the same candidate.
constexpr std::chrono::seconds kPublishTimeout{2};
constexpr std::chrono::seconds kContactTimeout{4};
constexpr std::chrono::seconds kLookupTimeout{3};

}  // namespace

// A contact with addresses is refused, so what gets stored names a peer by its id and carries no
// route. The signature check is bound to this node's genesis.
Status Mail::validContact(const parcel::Contact& c) const {
  if (!c.Addresses.empty()) return Fail(ErrContactRoute);
  if (auto id = libp2p::PeerId::Parse(c.PeerID); !id) return Fail(std::move(id).error());
  return c.Verify(genesis_);
}

localfs::Path Mail::directoryPath(std::string_view address) const {
  return stateFolder() / kDirectoryFolder / std::string(address);
}

// The address is validated before directoryPath turns it into a file name.
Result<parcel::Contact> Mail::cachedContact(std::string_view address) const {
  if (ledgerPath_.empty() || !wallet::ValidateAddress(address)) return Fail(ErrContactLookup);
  const base::Bytes raw = EKV_TRY(localfs::Read(directoryPath(address), kContactFileLimit, *fs_));
  parcel::Contact c = EKV_TRY(parcel::DecodeContact(base::AsText(raw), genesis_));
  // The file name is just a claim: the address derived from the stored key must match it, or a
  // misplaced file would answer for another wallet.
  if (wallet::AddressFromPublicKey(c.PublicKey) != address) return Fail(ErrIncorrectContact);
  EKV_CHECK(validContact(c));
  return c;
}

// The entry is filed under the address derived from the contact's own key, so a caller cannot
// choose which wallet's entry it replaces.
Status Mail::cacheContact(const parcel::Contact& c) {
  if (ledgerPath_.empty()) return Fail(ErrNoDirectory);
  EKV_CHECK(validContact(c));
  const std::string code = EKV_TRY(c.Encode());
  std::lock_guard lk(directoryMu_);
  return storeDirectoryEntry(stateFolder() / kDirectoryFolder, *fs_,
                             wallet::AddressFromPublicKey(c.PublicKey), code,
                             std::chrono::system_clock::now());
}

response Mail::announceContact(const std::string& peer, const request& r) {
  response out;
  // The tests run left to right: a missing contact stops before it is read, a contact for another
  // peer id is refused, and storing it is the last test.
  if (!r.MailContact || r.MailContact->PeerID != peer || !cacheContact(*r.MailContact)) {
    out.Error = "invalid wallet contact";
    return out;
  }
  out.Accepted = "ok";
  return out;
}

// Answers from the stored directory alone and asks no further peer, so a lookup never spreads
// through the network.
response Mail::lookupContact(const request& r) const {
  response out;
  auto c = cachedContact(r.MailAddress);
  if (!c) {
    out.Error = "unknown wallet contact";
    return out;
  }
  out.Contact = std::move(*c);
  return out;
}

Task<void> Mail::publishContact() {
  auto own = Contact();
  if (!own) co_return;
  const auto peers = node_->ConnectedPeers();
  size_t asked = 0;
  for (const auto& peer : peers) {
    // The count rises after the comparison, so exactly kContactCandidates peers are called, one
    // after another, before the next one breaks the loop.
    if (asked++ >= kContactCandidates || ctx().Done()) break;
    request r;
    r.Method = "announce-contact";
    r.MailContact = *own;
    (void)co_await call(CallContext(ctx().WithTimeout(kPublishTimeout)), peer, std::move(r));
  }
}

// Tries the cheapest source first: the own contact, the stored directory, each candidate's own
// contact, and last the candidates' directories.
Task<Result<parcel::Contact>> Mail::ResolveContact(CallContext ctx, std::string address) {
  if (!wallet::ValidateAddress(address)) co_return Fail(ErrRecipientAddress);
  if (address == wallet_->Address()) co_return Contact();
  auto cached = co_await base::RunOn(base::BlockingPool(),
                                     [this, &address] { return cachedContact(address); });
  if (cached) co_return std::move(*cached);

  const std::string self = node_->ID();
  std::vector<std::string> candidates;
  // Drops this node, duplicates and whatever exceeds kContactCandidates. Connected peers are added
  // first, so they take places ahead of discovered ones.
  auto add = [&](std::string p) {
    if (candidates.size() >= kContactCandidates || p == self ||
        std::find(candidates.begin(), candidates.end(), p) != candidates.end())
      return;
    candidates.push_back(std::move(p));
  };
  for (auto& p : node_->ConnectedPeers()) add(std::move(p));
  // Failed discovery is not an error here, since the connected peers can still be asked.
  if (auto found = co_await node_->DiscoverContacts(ctx.ctx); found)
    for (auto& p : *found) add(std::move(p.PeerID));

  // The new context is built from the bare base context, so wallet_priority has to be copied over
  // by hand.
  auto sub = [&ctx](std::chrono::seconds t) {
    CallContext c(ctx.ctx.WithTimeout(t));
    c.wallet_priority = ctx.wallet_priority;
    return c;
  };
  for (const auto& peer : candidates) {
    if (Status st = ctx.ctx.Err(); !st) co_return Fail(st.error());
    request r;
    r.Method = "contact";
    auto [answer, st] = co_await call(sub(kContactTimeout), peer, std::move(r));
    if (!st || !answer.Contact) continue;
    const parcel::Contact& c = *answer.Contact;
    // In this round a peer speaks for itself, so the contact must name that very peer. A valid
    // contact of some other wallet just moves the search on.
    if (c.PeerID != peer || !c.Addresses.empty() || !c.Verify(genesis_) ||
        wallet::AddressFromPublicKey(c.PublicKey) != address)
      continue;
    (void)co_await base::RunOn(base::BlockingPool(), [this, &c] { return cacheContact(c); });
    // The contact is returned even if storing it failed; the next search then asks the network
    // again.
    co_return c;
  }
  for (const auto& peer : candidates) {
    request r;
    r.Method = "lookup-contact";
    r.MailAddress = address;
    auto [answer, st] = co_await call(sub(kLookupTimeout), peer, std::move(r));
    // The peer answering need not be the owner, so its id is not compared. The address derived
    // from the key and validContact decide instead.
    if (st && answer.Contact &&
        wallet::AddressFromPublicKey(answer.Contact->PublicKey) == address &&
        validContact(*answer.Contact)) {
      // c refers into answer, so the store has to finish before the contact is moved out below.
      const parcel::Contact& c = *answer.Contact;
      (void)co_await base::RunOn(base::BlockingPool(), [this, &c] { return cacheContact(c); });
      co_return std::move(*answer.Contact);
    }
    if (ctx.ctx.Done()) break;
  }
  co_return Fail(ErrNoContact);
}

}  // namespace ekv::chainnet
