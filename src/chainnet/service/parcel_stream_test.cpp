/*
 * Exercises parcel delivery and recall over real streams between cluster members. A sender opens
 * the full or the short protocol and writes a head with the payment ID and length, followed by the
 * sealed body; the recipient answers with a single byte 1 once it has taken the parcel, or resets
 * the stream. Tests use the service's own Deliver and RecallParcel for whole exchanges, and
 * hand-written bytes or held-open streams to stop at a chosen point. Since the recipient works
 * concurrently, its counters are polled before a test relies on them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "chainnet/mail/parcel_wire.hpp"
#include "chainnet/service/parcel_testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using testing::Paid;
using testing::ParcelNet;
using testing::Start;
namespace fs = std::filesystem;

// The sender gets this same text for an unknown payment and for a recalled parcel. A test that
// needs the actual reason has to ask the recipient's service directly.
constexpr std::string_view kNotConfirmed =
    "recipient did not confirm delivery; retry the same paid parcel after synchronization";

// Polls up to 2000 times with 5 ms pauses, so it gives up after roughly ten seconds. The condition
// is evaluated once more at the end, so it must describe a state that lasts, not one that
// flickers.
void streamWaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cond());
}

void expectStreamFailure(const base::Status& st, std::string_view text) {
  ASSERT_FALSE(st) << "expected " << text;
  EXPECT_EQ(st.error().Message(), text);
}

std::string asText(base::ByteView b) { return std::string(base::AsText(b)); }

// The length is whatever the caller claims and is not taken from a body, which lets tests send
// heads that disagree with the payment. The size is passed explicitly because the encoded bytes
// may contain zeros.
std::string head(const std::string& id, uint32_t length) {
  const auto h = encodeEnvelopeHead(id, length);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// A stream that a test holds open after writing some bytes.
struct Held {
  // Holding this reference keeps the stream alive between steps of a test, after the coroutine
  // that opened it has finished.
  std::shared_ptr<libp2p::Stream> s;
};

// Leaves the write side open, so the receiver keeps waiting for more after the given bytes.
// Strings are taken by value because the coroutine may outlive the caller's temporaries; the node
// is only referenced and must outlive the task.
base::Task<base::Result<Held>> openAndWrite(Node& from, std::string to, std::string protocol,
                                            std::string bytes) {
  std::vector<std::string> protocols{std::move(protocol)};
  auto s = co_await from.OpenStream(base::WithTimeout(std::chrono::seconds(30)), std::move(to),
                                    std::move(protocols));
  if (!s) co_return base::Fail(std::move(s).error());
  // With no bytes the stream is merely opened, which parks the receiver before the head.
  if (!bytes.empty()) {
    auto st = co_await (*s)->Write(base::AsBytes(bytes));
    if (!st) co_return base::Fail(st.error());
  }
  co_return Held{*s};
}

// How the stream ended: the byte that came back, or nothing on a reset.
base::Task<std::string> ending(std::shared_ptr<libp2p::Stream> s) {
  std::string out;
  uint8_t buf[64];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

class Streams : public ::testing::Test {
 protected:
  // Three members by default: payer a, payee b, and c as an outsider for mismatched parties.
  explicit Streams(size_t members = 3) : net(members) {}
  Service& svc(size_t i) { return *net.cl[i].service; }
  std::string full() { return svc(1).mail().parcelProtocol(); }
  std::string shortp() { return svc(1).mail().parcelProtocol() + "/short"; }
  fs::path inbox(size_t i) { return net.folder(i) / "parcel-inbox"; }
  template <class T>
  T run(base::Task<T> t) {
    return net.cl.loop().Run(std::move(t));
  }
  // The sending member need not be the one who paid, and the target only selects the contact.
  // Tests use this to try deliveries that do not fit the payment.
  base::Status deliver(size_t from, size_t to, const Paid& p) {
    return run(svc(from).Deliver(CallContext(base::WithTimeout(std::chrono::seconds(60))),
                                 net.contact(to), p.id(), p.sealed));
  }
  ParcelNet net;
};

TEST_F(Streams, DeliverStoresOnceAndTheRecipientOpensIt) {
  const Paid p = net.paid('a', 1, "over the wire");
  ASSERT_TRUE(deliver(0, 1, p));
  auto listed = svc(1).Inbox();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<InboxItem>{{p.id(), Addr('a')}}));
  auto opened = svc(1).ReadParcel(p.id());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, "over the wire");
  // Delivering again must succeed for the sender, who may have missed the first acknowledgement,
  // yet add no second entry.
  ASSERT_TRUE(deliver(0, 1, p));
  EXPECT_EQ(svc(1).Inbox()->size(), 1u);

  // A parcel larger than the short limit goes on the full protocol.
  const Paid big = net.paid('a', 1, "big", {}, base::Bytes(70000, 0x5a));
  // Guards the premise: if the short limit were raised above this size, the delivery would no
  // longer test the full protocol.
  ASSERT_GT(big.sealed.size(), kShortParcel);
  ASSERT_TRUE(deliver(0, 1, big));
  auto read = svc(1).ReadParcel(big.id());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->File, base::Bytes(70000, 0x5a));
}

TEST_F(Streams, TheContactMethodAnswersWithTheOwnContact) {
  request r;
  r.Method = "contact";
  auto e = run(net.cl.call(0, 1, svc(1).protocol(), r));
  // The reply body follows a 4-byte prefix. Without this check, substr(4) would throw on a shorter
  // reply instead of failing the test cleanly.
  ASSERT_GE(e.received.size(), 4u);
  response got;
  ASSERT_TRUE(decodeBody(std::string_view(e.received).substr(4), got));
  ASSERT_TRUE(got.Contact);
  EXPECT_EQ(*got.Contact, net.contact(1));
  EXPECT_TRUE(got.Contact->Addresses.empty());
}

TEST_F(Streams, DeliverChecksTheContactAndThePayment) {
  // To the node's own wallet: no stream at all.
  const Paid self = net.paid('b', 1, "to myself");
  const int opened = net.cl[1].node->opened;
  ASSERT_TRUE(deliver(1, 1, self));
  EXPECT_EQ(net.cl[1].node->opened, opened);
  EXPECT_TRUE(svc(1).ReadParcel(self.id()));

  const Paid p = net.paid('a', 1);
  expectStreamFailure(deliver(2, 1, p), "delivery contact does not match payment");
  // A contact signed by b that names member 2's peer, whose wallet is c.
  auto key = *svc(1).mail().parcelKey();
  // The signature is genuine and b is the right payee, so only the check of the connected peer's
  // identity can catch this contact.
  auto liar = parcel::NewContact(
      svc(1).genesis(), net.cl[2].id(), {}, &key,
      [](base::ByteView m) { return ledger::testing::W('b').Sign(m); }, ledger::testing::Pub('b'));
  ASSERT_TRUE(liar);
  expectStreamFailure(run(svc(0).Deliver(CallContext(base::WithTimeout(std::chrono::seconds(30))),
                                         *liar, p.id(), p.sealed)),
                      "recipient is offline or peer identity differs from contact");
  EXPECT_FALSE(svc(1).ReadParcel(p.id()));

  // Known only to the sender's ledger: refused until the recipient catches up.
  const Paid early = net.paid('a', 1, "early", {0});
  expectStreamFailure(deliver(0, 1, early), kNotConfirmed);
  EXPECT_FALSE(fs::exists(inbox(1) / (early.id() + ".parcel")));
  auto b = net.cl[0].ledger->BlockAt(net.cl[0].ledger->Height());
  ASSERT_TRUE(b.second);
  // Handing over the missing block is all that changes; the identical parcel then goes through.
  ASSERT_TRUE(net.cl[1].ledger->ApplyBlock(b.first, testing::kLater));
  ASSERT_TRUE(deliver(0, 1, early));
}

// The head alone must settle whether a body is welcome, by comparing its ID and length with the
// confirmed payment and with the protocol's limit. No case may leave a file or use up the payment,
// as the correct send at the end shows.
TEST_F(Streams, BadHeadsAreResetBeforeAnyBody) {
  const Paid p = net.paid('a', 1);
  const auto to_c = net.payment('a', 'c', std::string(64, 'c'), 500);
  // The payment itself covers one byte more than the short limit, so head and payment agree and
  // only the protocol choice is wrong.
  const auto long_short = net.payment('a', 'b', std::string(64, 'd'), kShortParcel + 1);
  net.confirm({to_c, long_short});
  const uint32_t n = static_cast<uint32_t>(p.sealed.size());
  struct Case {
    const char* what;
    std::string protocol;
    std::string bytes;
  };
  const std::string body = asText(p.sealed);
  // In the first two rows the body is as long as the head claims, n + 1 or n - 1 bytes, so only
  // the comparison with the paid size n can refuse them.
  const Case cases[] = {
      {"one byte longer", shortp(), head(p.id(), n + 1) + body + " "},
      {"one byte shorter", shortp(), head(p.id(), n - 1) + body.substr(1)},
      {"no bytes", shortp(), head(p.id(), 0)},
      {"an unknown transaction", shortp(), head(std::string(64, 'e'), n) + body},
      {"paid to another wallet", shortp(), head(to_c.ID(), 500) + std::string(500, 'x')},
      {"too long for the short protocol", shortp(),
       head(long_short.ID(), kShortParcel + 1) + std::string(kShortParcel + 1, 'x')},
      {"a truncated head", full(), head(p.id(), n).substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = run(net.cl.exchange(0, 1, {c.protocol}, c.bytes));
    EXPECT_TRUE(e.ResetSilently()) << e.received.size();
  }
  EXPECT_FALSE(fs::exists(inbox(1) / (p.id() + ".parcel")));
  // The sender sees only that the recipient did not confirm.
  expectStreamFailure(
      run(svc(0).mail().sendEnvelope(CallContext(base::WithTimeout(std::chrono::seconds(30))),
                                     net.cl[1].id(), full(), std::string(64, 'e'), p.sealed)),
      kNotConfirmed);
  // The same paid parcel goes through once it is sent right.
  auto ok = run(net.cl.exchange(0, 1, {shortp()}, head(p.id(), n) + body));
  EXPECT_EQ(ok.received, std::string(1, '\x01'));
  EXPECT_TRUE(svc(1).ReadParcel(p.id()));
}

class Admission : public Streams {
 protected:
  // Member 0 receives, members 1 to 4 fill the class, and member 5 is the one turned away.
  Admission() : Streams(7) {}
};

// Shows the receiver's limits in turn: streams per class, streams per peer, and bodies in flight
// per class. Short parcels must keep flowing while the full class is saturated.
TEST_F(Admission, FourPeersPerClassOneStreamEachOneBodyAtATime) {
  // Four peers hold full-class streams before their heads.
  std::vector<Held> held;
  for (size_t i = 1; i <= 4; ++i) {
    auto h = run(openAndWrite(*net.cl[i].node, net.cl[0].id(), svc(0).mail().parcelProtocol(), ""));
    ASSERT_TRUE(h);
    held.push_back(*h);
  }
  // An opened stream on the sender's side does not mean the receiver has counted it yet; without
  // this wait the fifth peer could slip in.
  streamWaitUntil([&] { return ServiceTestAccess::Ingress(svc(0), false) == 4; });
  auto fifth = run(net.cl.exchange(5, 0, {svc(0).mail().parcelProtocol()}, "x"));
  EXPECT_TRUE(fifth.ResetSilently());
  auto second = run(net.cl.exchange(1, 0, {svc(0).mail().parcelProtocol()}, "x"));
  EXPECT_TRUE(second.ResetSilently());
  // The short class has its own map: a held peer still delivers a small parcel.
  const Paid small = net.paid('b', 0, "small");
  ASSERT_TRUE(deliver(1, 0, small));
  for (auto& h : held) h.s->Reset();
  // The slots are freed only as the receiver notices the resets, and the next part needs an empty
  // class.
  streamWaitUntil([&] { return ServiceTestAccess::Ingress(svc(0), false) == 0; });

  // One full body in flight: a second is refused after its head, a short one is not.
  const Paid big = net.paid('b', 0, "big", {}, base::Bytes(200000, 1));
  const Paid big2 = net.paid('c', 0, "big2", {}, base::Bytes(200000, 2));
  // The head announces the whole parcel but only 100000 bytes follow, so the receiver stays in the
  // middle of the body for as long as the test likes.
  const std::string part = asText(base::ByteView(big.sealed).first(100000));
  auto slow = run(openAndWrite(*net.cl[1].node, net.cl[0].id(), svc(0).mail().parcelProtocol(),
                               head(big.id(), static_cast<uint32_t>(big.sealed.size())) + part));
  ASSERT_TRUE(slow);
  streamWaitUntil([&] { return ServiceTestAccess::Receiving(svc(0), false); });
  // This parcel is paid, correctly sized and sent by its payer, so the body already in flight is
  // the only reason to refuse it.
  auto refused = run(net.cl.exchange(
      2, 0, {svc(0).mail().parcelProtocol()},
      head(big2.id(), static_cast<uint32_t>(big2.sealed.size())) + asText(big2.sealed)));
  EXPECT_TRUE(refused.ResetSilently());
  const Paid small2 = net.paid('c', 0, "small while big");
  ASSERT_TRUE(deliver(2, 0, small2));

  // The slow body completes and is acknowledged.
  auto rest = asText(base::ByteView(big.sealed).subspan(100000));
  ASSERT_TRUE(run(slow->s->Write(base::AsBytes(rest))));
  EXPECT_EQ(run(ending(slow->s)), std::string(1, '\x01'));
  EXPECT_TRUE(svc(0).ReadParcel(big.id()));
  EXPECT_FALSE(svc(0).ReadParcel(big2.id()));
}

// Shuts the recipient down while a body is partly received and checks that neither a file nor a
// running handler remains.
TEST_F(Streams, ClosingMidBodyLeavesNoFile) {
  const Paid big = net.paid('a', 1, "cut", {}, base::Bytes(150000, 3));
  auto slow = run(openAndWrite(*net.cl[0].node, net.cl[1].id(), full(),
                               head(big.id(), static_cast<uint32_t>(big.sealed.size())) +
                                   asText(base::ByteView(big.sealed).first(50000))));
  ASSERT_TRUE(slow);
  streamWaitUntil([&] { return ServiceTestAccess::Receiving(svc(1), false); });
  run(testing::Done(svc(1).Close()));
  EXPECT_EQ(run(ending(slow->s)), "");
  // Not even the folder exists, so nothing is written there before the body is complete.
  EXPECT_FALSE(fs::exists(inbox(1)));
  // Read without polling: handlers must already be gone once Close has returned and the sender has
  // seen the stream end.
  EXPECT_EQ(ServiceTestAccess::Handlers(svc(1)), 0u);
}

// Builds its own net because the fixture sets no resource limits. A parcel whose memory cannot be
// reserved must be refused right after the head, without waiting for the body.
TEST(ParcelStreams, RefusedReservationResetsBeforeTheBody) {
  libp2p::ResourceLimits limits;
  limits.stream.memory = 256 * 1024;
  ParcelNet net(2, limits);
  auto& svc = *net.cl[1].service;
  const Paid big = net.paid('a', 1, "big", {}, base::Bytes(70000, 4));
  // The file alone gives 5 * 70000 + 65536 = 415536, well above the limit of 262144. By the same
  // sum, a sealed parcel of up to 39321 bytes would still fit.
  ASSERT_GT(5 * big.sealed.size() + 65536, limits.stream.memory);
  // Only the head is sent and the write side stays open: a receiver that
  // read on would wait for the body instead of resetting.
  auto h =
      net.cl.loop().Run(openAndWrite(*net.cl[0].node, net.cl[1].id(), svc.mail().parcelProtocol(),
                                     head(big.id(), static_cast<uint32_t>(big.sealed.size()))));
  ASSERT_TRUE(h);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(net.cl.loop().Run(ending(h->s)), "");
  // An expired stream would also end with no bytes. The short bound tells a prompt reset from the
  // 30-second timeout given when the stream was opened.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Memory is checked only after the handler has ended, since a handler still winding down could
  // hold some of it.
  streamWaitUntil([&] { return ServiceTestAccess::Handlers(svc) == 0; });
  EXPECT_EQ(net.cl[1].host->Resources()->System().memory, 0u);

  // A small parcel fits the same limit.
  const Paid small = net.paid('a', 1, "small");
  auto e = net.cl.loop().Run(net.cl.exchange(
      0, 1, {svc.mail().parcelProtocol() + "/short"},
      head(small.id(), static_cast<uint32_t>(small.sealed.size())) + asText(small.sealed)));
  EXPECT_EQ(e.received, std::string(1, '\x01'));
}

TEST_F(Streams, RecallRoundTrip) {
  const Paid p = net.paid('a', 1, "take it back");
  ASSERT_TRUE(deliver(0, 1, p));
  // Makes a new context for each call, so every recall gets its full 30 seconds.
  const auto ctx = [] { return CallContext(base::WithTimeout(std::chrono::seconds(30))); };
  ASSERT_TRUE(run(svc(0).RecallParcel(ctx(), net.contact(1), p.tx)));
  EXPECT_TRUE(svc(1).Inbox()->empty());
  EXPECT_FALSE(fs::exists(inbox(1) / (p.id() + ".parcel")));
  expectStreamFailure(deliver(0, 1, p), kNotConfirmed);
  ASSERT_TRUE(run(svc(0).RecallParcel(ctx(), net.contact(1), p.tx)));  // again

  // Recalled before it arrives: the later delivery fails.
  const Paid early = net.paid('a', 1, "never");
  // The payment is confirmed but the parcel was never sent; a recall needs only the payment, not a
  // stored file.
  ASSERT_TRUE(run(svc(0).RecallParcel(ctx(), net.contact(1), early.tx)));
  expectStreamFailure(deliver(0, 1, early), kNotConfirmed);
  // Asking the recipient directly shows the reason that the sender's general message hides.
  expectStreamFailure(svc(1).mail().acceptParcel(early.id(), early.sealed),
                      "the sender has recalled this parcel");

  // Only the payer recalls, and only from the payee.
  expectStreamFailure(run(svc(0).RecallParcel(ctx(), net.contact(2), p.tx)),
                      "recall payment parties do not match the sender and recipient");
  expectStreamFailure(run(svc(2).RecallParcel(ctx(), net.contact(1), p.tx)),
                      "recall payment parties do not match the sender and recipient");
}

// The sender must check what an acknowledgement says, not just who signed it. Each row changes the
// network, the parcel or the kind of statement and leaves the other two right.
TEST_F(Streams, RecallNeedsTheAcknowledgementForThisNetworkAndParcel) {
  const Paid p = net.paid('a', 1);
  std::string other_genesis = svc(1).genesis();
  // Changes one character and keeps the length, so the value still looks like a genesis but is
  // certain to differ.
  other_genesis[0] = other_genesis[0] == 'a' ? 'b' : 'a';
  const std::string other_id(64, '9');
  struct Case {
    const char* what;
    std::string genesis, id, kind;
  };
  const Case cases[] = {
      {"another network", other_genesis, p.id(), std::string(kStatementRecallAck)},
      {"another parcel", svc(1).genesis(), other_id, std::string(kStatementRecallAck)},
      {"a delivery receipt", svc(1).genesis(), p.id(), std::string(kStatementDelivered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Signed with b's real wallet, so the key is right and only the statement can give the forgery
    // away.
    const auto forged =
        ledger::testing::W('b').Sign(base::AsBytes(parcelStatement(c.kind, c.genesis, c.id)));
    // Replaces the recipient's request handling, so the recall gets this fixed answer. The
    // signature is captured by value because the router outlives this loop pass's local.
    ServiceTestAccess::SetRouter(
        svc(1), [forged](base::Context, std::string, request) -> base::Task<response> {
          response out;
          out.RecallAck.assign(forged.begin(), forged.end());
          co_return out;
        });
    expectStreamFailure(
        run(svc(0).RecallParcel(CallContext(base::WithTimeout(std::chrono::seconds(30))),
                                net.contact(1), p.tx)),
        "recipient did not confirm parcel recall");
  }
}

}  // namespace
}  // namespace ekv::chainnet
