// The parcel and mailbox stream protocols: the receiving handler, the sending
// routine, and direct delivery to the recipient's node.
#include <algorithm>
#include <array>

#include "chainnet/mail/mail.hpp"
#include "chainnet/mail/parcel_inbox.hpp"
#include "chainnet/mail/parcel_wire.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;
using std::chrono::steady_clock;

namespace {

// The sender cannot tell a refused parcel from a lost acknowledgement, so this does not prove that
// nothing was stored. Repeating the delivery is harmless, because storing the same bytes twice
// changes nothing.
inline const base::Sentinel ErrNotConfirmed{
    "recipient did not confirm delivery; retry the same paid parcel after synchronization"};
inline const base::Sentinel ErrContactPayment{"delivery contact does not match payment"};
inline const base::Sentinel ErrRecipientOffline{
    "recipient is offline or peer identity differs from contact"};

// Counted separately for short and full streams, with one stream per peer in each class.
constexpr size_t kIngressPeers = 4;
constexpr std::chrono::seconds kHeadTimeout{12};
// Limits the body on the receiving side and the whole exchange on the sending side.
constexpr std::chrono::seconds kFullBody{1500};
constexpr std::chrono::seconds kShortBody{30};
// Applies to each piece, not to the body. A full piece of 262144 bytes within 90 seconds means a
// peer must keep up about 2.9 kB per second.
constexpr std::chrono::seconds kPieceTimeout{90};
constexpr std::chrono::seconds kIdentityTimeout{4};
constexpr std::chrono::seconds kResolveTimeout{5};
constexpr size_t kBodyPiece = 262144;
constexpr uint8_t kAck = 0x01;

// Runs f on every way out of the scope, including an early co_return. A copy would run f a second
// time, so guards are built in place.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

Task<Status> readExact(libp2p::Stream& s, base::MutableByteView out) {
  co_return co_await libp2p::ReadFull(s, out);
}

}  // namespace

// Admits a stream, ties it to the life of this node, and passes it on to receiveParcel. A peer
// that already has a stream of the same class, or a fifth peer, is reset at once without reading
// anything.
Task<void> Mail::serve(std::shared_ptr<libp2p::Stream> s) {
  const std::string peer = s->RemotePeer().ToString();
  const bool short_class = s->Protocol().ends_with("/short");
  bool admitted = false;
  {
    // The lock has its own block so that it is released before the coroutine first suspends.
    std::lock_guard lk(ingressMu_);
    auto& ingress = short_class ? *shortIngress_ : parcelIngress_;
    if (ingress.size() < kIngressPeers && !ingress.contains(peer)) {
      ingress[peer] = true;
      admitted = true;
    }
  }
  if (!admitted) {
    s->Reset();
    co_return;
  }
  // Created only after admission; otherwise a refused second stream would erase the entry of the
  // peer's running one. It refers to peer, which is declared earlier and so outlives it.
  OnExit done{[this, &peer, short_class] {
    std::lock_guard lk(ingressMu_);
    (short_class ? *shortIngress_ : parcelIngress_).erase(peer);
  }};
  // Resets the stream when this node's context ends, so a read in progress does not hold up
  // closing. The lambda shares ownership of the stream.
  base::Watchdog closing(node_->Executor(), ctx(), [s] { s->Reset(); });
  co_await receiveParcel(s, short_class);
}

// Goes from cheap checks to costly ones: head, payment, length, the single receiving slot, memory,
// then for a mailbox the payer's identity and the recipient's contact, and last the body. A
// refusal is a bare reset with no reason given. The acknowledgement byte is sent only after the
// parcel has been accepted.
Task<void> Mail::receiveParcel(std::shared_ptr<libp2p::Stream> s, bool short_class) {
  const bool mailbox = s->Protocol().find("/mailbox/1") != std::string::npos;
  // Covers the head and, for a mailbox, the contact as well, since the read deadline is first
  // replaced in the body loop.
  s->SetDeadline(steady_clock::now() + kHeadTimeout);
  std::array<uint8_t, kEnvelopeHead> raw{};
  if (!co_await readExact(*s, raw)) {
    s->Reset();
    co_return;
  }
  const EnvelopeHead head = decodeEnvelopeHead(raw);
  // The payment is looked up before any body byte is read, so an unpaid
  // parcel costs this node the head alone.
  if (!canonicalID(head.ID)) {
    s->Reset();
    co_return;
  }
  auto [tx, found] = ledger_->ConfirmedTransaction(head.ID);
  // Direct delivery must be paid to this wallet. A mailbox takes parcels for others, so there the
  // payee is compared with the contact further down.
  if (!found || tx.Kind != ledger::kKindPrivateDelivery ||
      (!mailbox && tx.To != wallet_->Address())) {
    s->Reset();
    co_return;
  }
  const uint64_t length = head.Length;
  // The announced length must be exactly the one paid for, and is bounded before any memory is
  // reserved or allocated for it.
  if (length != tx.DeliveryBytes || length == 0 || length > parcel::kMaxSealed ||
      (short_class && length > kShortParcel)) {
    s->Reset();
    co_return;
  }
  std::atomic<bool>& receiving = short_class ? shortReceiving_ : parcelReceiving_;
  bool idle = false;
  // One body at a time in each class. A second stream is not queued but reset, and since unclaim
  // is created only after success, the loser cannot clear the winner's flag.
  if (!receiving.compare_exchange_strong(idle, true)) {
    s->Reset();
    co_return;
  }
  OnExit unclaim{[&receiving] { receiving.store(false); }};
  // Five times the body plus a fixed part: 70000 bytes reserve 415536.
  const uint64_t reserve = 5 * length + 65536;
  if (!s->Scope().ReserveMemory(reserve, kStreamMemoryPriority)) {
    s->Reset();
    co_return;
  }
  // Guards run in reverse order of declaration: body is freed first, then the reservation is
  // released, and the slot is opened last.
  OnExit unreserve{[&s, reserve] { s->Scope().ReleaseMemory(reserve); }};

  std::optional<parcel::Contact> recipient;
  if (mailbox) {
    auto id = co_await identity_(CallContext(ctx().WithTimeout(kIdentityTimeout)),
                                 s->RemotePeer().ToString());
    // Only the payer may leave a parcel in a mailbox, so the address of the connected peer's
    // identity has to be the sender of the payment.
    if (!id || id->Address() != tx.Sender()) {
      s->Reset();
      co_return;
    }
    std::array<uint8_t, 2> c_raw{};
    if (!co_await readExact(*s, c_raw)) {
      s->Reset();
      co_return;
    }
    const auto c_len = contactLength(c_raw);
    if (!c_len) {
      s->Reset();
      co_return;
    }
    std::string code(*c_len, '\0');
    if (!co_await readExact(
            *s, base::MutableByteView(reinterpret_cast<uint8_t*>(code.data()), code.size()))) {
      s->Reset();
      co_return;
    }
    auto c = parcel::DecodeContact(code, genesis_);
    // The contact must name a valid peer, carry no addresses, be signed for this network and
    // belong to the payee of the transaction.
    if (!c || !c->Addresses.empty() || !libp2p::PeerId::Parse(c->PeerID) || !c->Verify(genesis_) ||
        wallet::AddressFromPublicKey(c->PublicKey) != tx.To) {
      s->Reset();
      co_return;
    }
    recipient = std::move(*c);
  }

  const auto limit = steady_clock::now() + (short_class ? kShortBody : kFullBody);
  base::Bytes body(length);
  for (size_t at = 0; at < body.size();) {
    // A body of 600000 bytes is read as 262144, 262144 and 75712.
    const size_t n = std::min(kBodyPiece, body.size() - at);
    // Each piece gets new time, but not beyond the limit for the whole body, so a slow peer cannot
    // hold the slot by trickling.
    s->SetReadDeadline(std::min(steady_clock::now() + kPieceTimeout, limit));
    if (!co_await readExact(*s, base::MutableByteView(body.data() + at, n))) {
      s->Reset();
      co_return;
    }
    at += n;
  }
  // Replaces the write deadline set with the head, which a long body would have outlived by the
  // time the acknowledgement is due.
  s->SetWriteDeadline(limit);

  // Verifying, the trial opening and the durable write stay off the I/O
  // threads.
  const std::string id = head.ID;
  Status stored;
  if (recipient) {
    stored = co_await acceptCustody(id, std::move(body), std::move(*recipient));
  } else {
    // The lambda borrows id and body; both live in this coroutine, which stays suspended until the
    // pool has finished.
    stored = co_await base::RunOn(base::BlockingPool(),
                                  [this, &id, &body] { return acceptParcel(id, body); });
  }
  if (!stored) {
    s->Reset();
    co_return;
  }
  const uint8_t ack = kAck;
  if (!co_await s->Write(base::ByteView(&ack, 1))) {
    s->Reset();
    co_return;
  }
  co_await s->Close();
}

// Writes head, optional prefix and body on one stream, then waits for the single acknowledgement
// byte. Success means that the receiver accepted the parcel, not merely that the bytes were sent.
Task<Status> Mail::sendEnvelope(CallContext ctx, std::string peer, std::string protocol,
                                std::string tx_id, base::Bytes sealed, base::Bytes prefix) {
  // Tested first, because the head carries the length as 32 bits and the cast below relies on this
  // bound.
  if (sealed.size() > parcel::kMaxSealed) co_return Fail(parcel::ErrWireLimit);
  const auto deadline = steady_clock::now() + kFullBody;
  base::CancelSource bounded(ctx.ctx, deadline);
  const base::Context c = bounded.Get();
  std::vector<std::string> protocols;
  // A small parcel offers the short protocol first and the plain one as an alternative; a larger
  // one offers the plain protocol only.
  if (sealed.size() <= kShortParcel) protocols.push_back(protocol + "/short");
  protocols.push_back(protocol);
  auto opened = co_await node_->OpenStream(c, peer, std::move(protocols));
  if (!opened) co_return Fail(std::move(opened).error());
  std::shared_ptr<libp2p::Stream> s = std::move(*opened);
  s->SetDeadline(c.Deadline().value_or(deadline));
  // Two contexts can end the transfer, the caller's with its time limit and that of this node, and
  // either one resets the stream to wake a pending read or write.
  base::Watchdog ended(node_->Executor(), c, [s] { s->Reset(); });
  base::Watchdog closing(node_->Executor(), this->ctx(), [s] { s->Reset(); });

  // A recipient refuses a head by resetting the stream, which can reach a
  // write still under way: to the sender that is a delivery not confirmed.
  auto refused = [](Status st) -> Status {
    if (st.error().Is(libp2p::ErrReset)) return Fail(ErrNotConfirmed);
    return st;
  };
  const auto head = encodeEnvelopeHead(tx_id, static_cast<uint32_t>(sealed.size()));
  if (Status st = co_await s->Write(head); !st) {
    s->Reset();
    co_return refused(st);
  }
  if (!prefix.empty()) {
    if (Status st = co_await s->Write(prefix); !st) {
      s->Reset();
      co_return refused(st);
    }
  }
  Status written;
  if (sealed.size() <= kShortParcel) {
    auto end = node_->BeginMessage();
    written = co_await s->Write(sealed);
    // Called before the result is looked at, so the message is ended after a failed write too.
    end();
  } else {
    written = co_await node_->writeBulk(c, *s, sealed, nullptr);
  }
  if (!written) {
    s->Reset();
    co_return refused(written);
  }
  uint8_t ack = 0;
  Status read = co_await readExact(*s, base::MutableByteView(&ack, 1));
  // A failed read and a wrong byte are treated alike: without the exact acknowledgement the
  // delivery is not confirmed.
  if (!read || ack != kAck) {
    s->Reset();
    co_return Fail(ErrNotConfirmed);
  }
  co_await s->Close();
  co_return base::Ok();
}

// Verifies the contact, the payment and both parties before any network traffic, so a parcel that
// does not fit its payment is refused locally.
Task<Status> Mail::Deliver(CallContext ctx, parcel::Contact recipient, std::string tx_id,
                           base::Bytes sealed) {
  if (Status st = recipient.Verify(genesis_); !st) co_return st;
  auto tx = co_await base::RunOn(
      base::CpuPool(), [this, &tx_id, &sealed] { return VerifyDelivery(*ledger_, tx_id, sealed); });
  if (!tx) co_return Fail(std::move(tx).error());
  if (tx->Sender() != wallet_->Address() ||
      wallet::AddressFromPublicKey(recipient.PublicKey) != tx->To)
    co_return Fail(ErrContactPayment);
  co_return co_await forwardParcel(std::move(ctx), std::move(recipient), std::move(tx_id),
                                   std::move(sealed));
}

// Does not check the payment before sending, so a caller should have verified it, as Deliver does.
// A recipient on this very node gets the parcel through acceptParcel, with the same checks as one
// that came over a stream.
Task<Status> Mail::forwardParcel(CallContext ctx, parcel::Contact recipient, std::string tx_id,
                                 base::Bytes sealed) {
  if (recipient.PeerID == node_->ID()) {
    co_return co_await base::RunOn(base::BlockingPool(),
                                   [this, &tx_id, &sealed] { return acceptParcel(tx_id, sealed); });
  }
  std::vector<Replica> hint;
  hint.push_back(Replica{recipient.PeerID, recipient.Addresses});
  if (Status st = node_->Remember(hint); !st) co_return st;
  {
    // Finding the peer and learning its identity share one limit of five seconds. The new call
    // context is built from the bare context, so the wallet priority has to be carried over by
    // hand.
    CallContext lookup(ctx.ctx.WithTimeout(kResolveTimeout));
    lookup.wallet_priority = ctx.wallet_priority;
    if (Status st = co_await node_->ResolvePeer(lookup.ctx, recipient.PeerID); !st) co_return st;
    auto id = co_await identity_(lookup, recipient.PeerID);
    // The wallet key behind the peer must be the one in the contact before any parcel bytes go
    // out.
    if (!id || id->PublicKey != recipient.PublicKey) co_return Fail(ErrRecipientOffline);
  }
  co_return co_await sendEnvelope(std::move(ctx), recipient.PeerID, parcelProtocol(),
                                  std::move(tx_id), std::move(sealed));
}

}  // namespace ekv::chainnet
