/*
 * Starts three nodes, with the source and the end connected only to the hop, and checks what each
 * of them sees when files pass through the middle one. Some tests use the node's own calls, such
 * as Put and ProbeFileRelay; others open a hop stream by hand with rawHop and play the source
 * themselves. Where only the forwarding matters, standInEnd swaps the end's handler for a counter,
 * whose Seen record is shared under its mutex by the handler's coroutines and the test. Streams
 * end in their own time, so tests poll with eventually before they read final counts.
 */
#include "p2p/file_relay.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "localfs/fault_fs.hpp"
#include "p2p/lanes.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/base/join.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;

// Expected word for word both when the end has no vault and when the hop is not connected to the
// target.
const char* const kNoPath = "no file relay path; enable Relay or Auto on three connected computers";

using testing::lan;

// Random content gives each call a hash of its own, so a shard read back by that hash can only be
// the one just sent.
Bytes relayBytes(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(crypto::RandomBytes(b));
  return b;
}

// NoDial makes NewStream fail where there is no connection instead of making one, so a raw stream
// cannot create the direct link whose absence the tests rely on.
libp2p::Marks existing() {
  libp2p::Marks m;
  m.AllowLimited("test");
  m.NoDial("test");
  return m;
}

// What a stand-in end saw on one end-protocol stream.
struct Seen {
  // Guards the fields below. count holds it for short blocks and releases it before each co_await.
  std::mutex mu;
  // Raised as soon as the handler starts, before the opening frame is read, so it also shows that
  // the hop has got through to the end.
  int streams = 0;
  uint64_t bytes = 0;
  // Each finished stream adds one to exactly one of these: clean when reading stopped at end of
  // file, broken for another read error or an opening frame that could not be read.
  int clean_ends = 0, broken_ends = 0;
  // Between reads: a slow end keeps the hop waiting with bytes behind it.
  std::chrono::milliseconds pause{0};
};

// Source S, hop H and end E (with a vault), S and E each connected to H only.
class FileRelayTest : public testing::NodeFixture {
 protected:
  void SetUp() override {
    src_ = start(lan(1));
    hop_ = start(lan(2));
    auto cfg = lan(3);
    cfg.Deroz = vault(8);
    ASSERT_TRUE(cfg.Deroz);
    end_ = start(cfg);
    ASSERT_TRUE(end_->SetWriteAllowlist({src_->ID()}));
    link(src_, hop_);
    link(end_, hop_);
    // Each part needs its own switch: without it the source refuses with "file relay disabled",
    // and the hop no longer serves the hop protocol.
    for (auto& n : {src_, hop_, end_}) n->SetRelayFiles(true);
  }
  void TearDown() override {
    done_.Cancel();
    closeNodes();
  }
  // ASSERT_TRUE needs a function returning void. A failure leaves this helper only, but still
  // marks the test as failed.
  void link(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to) {
    auto st = connect(from, to);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Polls for about five seconds, 200 tries 25 ms apart, then looks once more after the last
  // sleep. The predicates lock seen->mu themselves, so call this without holding it; std::mutex is
  // not recursive.
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return pred();
  }

  // The end protocol on `n` answered by a counter instead of the node.
  std::shared_ptr<Seen> standInEnd(const std::shared_ptr<Node>& n) {
    auto seen = std::make_shared<Seen>();
    // The handler keeps its own reference to the record, so a stream that ends after the test body
    // has returned still has somewhere to write its result.
    n->Host()->SetStreamHandler(n->relayEndID(), [seen](std::shared_ptr<libp2p::Stream> s) {
      return count(seen, std::move(s));
    });
    return seen;
  }
  // Static, with both arguments by value: the coroutine frame owns what it uses and depends
  // neither on the handler's lambda nor on the fixture while it is suspended.
  static Task<void> count(std::shared_ptr<Seen> seen, std::shared_ptr<libp2p::Stream> s) {
    {
      std::lock_guard lock(seen->mu);
      ++seen->streams;
    }
    // The hop's frame naming the source comes first. Taking it off here keeps it out of bytes,
    // which then counts only what the source sent.
    auto from = co_await readFrameBody(*s);
    Bytes buf(65536);
    bool clean = false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (from) {
      auto n = co_await s->ReadSome(buf);
      if (!n) {
        clean = n.error().Is(base::ErrEOF);
        break;
      }
      // Copied under the lock and waited for outside it, so the test can read or change the record
      // while this end is slow.
      std::chrono::milliseconds pause{0};
      {
        std::lock_guard lock(seen->mu);
        seen->bytes += *n;
        pause = seen->pause;
      }
      if (pause.count() > 0) {
        timer.expires_after(pause);
        co_await timer.async_wait(base::kAsTuple);
      }
    }
    std::lock_guard lock(seen->mu);
    ++(clean ? seen->clean_ends : seen->broken_ends);
  }

  // A raw hop-protocol stream from the source naming `target`.
  Task<Result<std::shared_ptr<libp2p::Stream>>> rawHop(std::string target) {
    std::vector<std::string> protocols(1, hop_->relayHopID());
    auto s = co_await src_->Host()->NewStream(hop_->Host()->Id(), protocols, base::WithTimeout(10s),
                                              existing());
    if (!s) co_return base::Fail(s.error());
    relayTarget t;
    t.Peer = std::move(target);
    EKV_CO_CHECK(co_await writeFrame(**s, t));
    // Returns once the frame is written, not once the hop has accepted the target; a refusal shows
    // only when the caller next reads.
    co_return *s;
  }
  // Writes n bytes through a raw hop stream, then half-closes it.
  Task<Status> sendThrough(std::string target, size_t n) {
    auto s = co_await rawHop(std::move(target));
    if (!s) co_return base::Fail(s.error());
    Bytes data(n, 0x5a);
    auto st = co_await (*s)->Write(data);
    if (st) st = co_await (*s)->CloseWrite();
    // Until the hop ends the stream: dropped early, it would be reset.
    std::array<uint8_t, 16> buf{};
    // Stops at end of file and at a reset alike and drops that error, so the result tells only how
    // the write and the half-close went.
    while (st) {
      auto n = co_await (*s)->ReadSome(buf);
      if (!n) break;
    }
    co_return st;
  }
  // How a raw hop stream naming `target` ends when nothing more is sent.
  Task<Status> readEnd(std::string target) {
    auto s = co_await rawHop(std::move(target));
    if (!s) co_return base::Fail(s.error());
    std::array<uint8_t, 16> buf{};
    auto n = co_await (*s)->ReadSome(buf);
    if (n) co_return base::Fail("the hop answered");
    // The result is never ok. Its error carries the answer: ErrEOF when the hop closed the stream,
    // something else when it was reset.
    co_return base::Fail(n.error());
  }

  std::shared_ptr<Node> src_, hop_, end_;
  base::CancelSource done_;
};

TEST_F(FileRelayTest, PutAndGetRunEndToEndThroughTheHop) {
  ASSERT_TRUE(src_->SetFileRoute("relay"));
  // The largest shard must fit: 4,194,304 bytes against a limit of 4,325,376 leaves 131,072 for
  // the handshake, the frames and the channel's own overhead.
  const Bytes data = relayBytes(kMaxShard);
  auto put = loop_.Run(src_->Put(base::WithTimeout(60s), end_->ID(), data));
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->PeerID, end_->ID());
  const std::string hash = hashData(data);
  auto got = loop_.Run(src_->fetchOneProgress(base::WithTimeout(60s), hash, end_->ID(), {}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  EXPECT_FALSE(src_->connected(end_->Host()->Id())) << "the relay never dials";

  // The stream names the end; its connection is the one to the hop.
  auto s = loop_.Run(src_->openFileRelay(base::WithTimeout(20s), end_->Host()->Id(), true));
  ASSERT_TRUE(s) << s.error().Message();
  auto* relayed = dynamic_cast<relayedStream*>(s->get());
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->RemotePeer(), end_->Host()->Id());
  EXPECT_EQ(relayed->HopConn()->RemotePeer(), hop_->Host()->Id());
  loop_.Run((*s)->Close());
}

TEST_F(FileRelayTest, ATransfersOwnRouteComesBeforeTheNodes) {
  // The node's own route stays "tor": only the transfers' contexts say relay.
  const Bytes data = relayBytes(300000);
  const TransferContext relayed = WithFileRoute(base::WithTimeout(60s), "relay");
  auto put = loop_.Run(src_->Put(relayed, end_->ID(), data));
  ASSERT_TRUE(put) << put.error().Message();
  auto got = loop_.Run(src_->FetchProgress(relayed, hashData(data), {*put}, {}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
  auto read = loop_.Run(src_->ReadReplica(relayed, end_->ID(), hashData(data)));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, data);
  EXPECT_FALSE(src_->connected(end_->Host()->Id())) << "none went direct";
  EXPECT_EQ(src_->FileRoute(), "tor");

  // With the node itself on "relay", falling back to its route would let the next Put succeed. Its
  // failure shows that a bad route on a transfer is refused, not replaced.
  ASSERT_TRUE(src_->SetFileRoute("relay"));
  auto bad = loop_.Run(src_->Put(WithFileRoute(base::WithTimeout(5s), "ftp"), end_->ID(), data));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid file route");
  // Without a route of its own a transfer takes the node's.
  auto plain = loop_.Run(src_->Put(base::WithTimeout(60s), end_->ID(), data));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(src_->connected(end_->Host()->Id()));
}

TEST_F(FileRelayTest, ProbesAndRouteChoice) {
  EXPECT_TRUE(loop_.Run(src_->ProbeFileRelay(base::WithTimeout(20s), end_->ID())));
  // The source's own ID is well formed and "nope" is not an ID, yet both are refused with the same
  // message.
  for (const std::string& bad : {src_->ID(), std::string("nope")}) {
    auto st = loop_.Run(src_->ProbeFileRelay(base::WithTimeout(20s), bad));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid relay destination");
  }
  // A node without a vault takes no relayed file.
  auto bare = start(lan(4));
  // Switched on and linked like the real end, so the vault is the one thing it lacks.
  bare->SetRelayFiles(true);
  link(bare, hop_);
  auto st = loop_.Run(src_->ProbeFileRelay(base::WithTimeout(20s), bare->ID()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoPath);

  EXPECT_EQ(src_->SetFileRoute("carrier pigeon").error().Message(), "invalid file route");
  // "tor" is a route a node can have, but it is not one this call opens a stream for.
  auto tor =
      loop_.Run(src_->openRoutedFileStream(base::WithTimeout(5s), end_->Host()->Id(), "tor"));
  ASSERT_FALSE(tor);
  EXPECT_EQ(tor.error().Message(), "invalid file route");

  // Switched off at the source: "relay" fails, "auto" falls back to a direct stream.
  src_->SetRelayFiles(false);
  auto relay =
      loop_.Run(src_->openRoutedFileStream(base::WithTimeout(5s), end_->Host()->Id(), "relay"));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().Message(), "file relay disabled");
  // The end becomes known the way a direct lane learns of it.
  ASSERT_TRUE(src_->Remember({Replica{end_->ID(), end_->Addresses()}}));
  ASSERT_TRUE(src_->SetFileRoute("auto"));
  const Bytes data = relayBytes(100000);
  auto put = loop_.Run(src_->Put(base::WithTimeout(30s), end_->ID(), data));
  ASSERT_TRUE(put) << put.error().Message();
  // A direct connection is the evidence of the fallback, since relayed transfers leave these two
  // nodes unconnected.
  EXPECT_TRUE(src_->connected(end_->Host()->Id()));
}

TEST_F(FileRelayTest, HopForwardsOnlyBetweenConnectedOthers) {
  // The source gets a counter too, so a stream sent back to where it came from would be noticed.
  auto at_src = standInEnd(src_);
  auto at_end = standInEnd(end_);
  auto stranger = start(lan(5));  // connected to nobody
  // In order: the source itself, the hop itself, a node the hop has no connection to, and a text
  // one character over kMaxRelayPeer.
  for (const std::string& target :
       {src_->ID(), hop_->ID(), stranger->ID(), std::string(129, '1')}) {
    auto st = loop_.Run(readEnd(target));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrEOF)) << target << ": " << st.error().Message();
  }
  // The same hop must still forward to a proper target, or the zero counts below would prove
  // nothing.
  auto st = loop_.Run(sendThrough(end_->ID(), 10));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(at_end->mu);
    return at_end->clean_ends == 1;
  }));
  std::lock_guard lock(at_src->mu);
  EXPECT_EQ(at_src->streams, 0);
  EXPECT_EQ(at_end->streams, 1);

  // Under "relay" a target the hop cannot reach has no path.
  auto routed = loop_.Run(
      src_->openRoutedFileStream(base::WithTimeout(20s), stranger->Host()->Id(), "relay"));
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().Message(), kNoPath);
}

TEST_F(FileRelayTest, EachDirectionCarriesLessThanTheLimit) {
  auto seen = standInEnd(end_);
  struct Case {
    size_t bytes;
    bool clean;
    std::chrono::milliseconds pause;
  };
  // Past the limit, with an end slow enough that what arrives waits at the
  // hop: a batch taken there still stops at the limit.
  const Case cases[] = {{kRelayFileLimit - 1, true, 0ms},
                        {kRelayFileLimit, false, 0ms},
                        {kRelayFileLimit + (1 << 20), false, 1ms}};
  // The hop writes this frame to the end before the source's bytes. Traffic counts it under the
  // end protocol, but it does not use up the limit, so its size is added to the expected total.
  relayTarget from;
  from.Peer = src_->ID();
  const size_t opening = encodeFrame(from)->size();
  // Measured at the hop because an end whose stream is reset may not have read everything that was
  // sent to it.
  auto forwarded = [&] { return hop_->Host()->Traffic().ByProtocol()[hop_->relayEndID()].second; };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(seen->mu);
      seen->bytes = 0;
      seen->clean_ends = seen->broken_ends = 0;
      seen->pause = c.pause;
    }
    // Traffic adds up over the node's life, so each case compares the difference.
    const uint64_t before = forwarded();
    (void)loop_.Run(sendThrough(end_->ID(), c.bytes));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mu);
      return seen->clean_ends + seen->broken_ends == 1;
    })) << c.bytes;
    // With a limit of 4,325,376: one byte less passes whole and ends cleanly; exactly the limit is
    // carried in full but ends in a reset; 5,373,952 bytes are cut off at 4,325,376.
    EXPECT_EQ(forwarded() - before, opening + std::min<uint64_t>(c.bytes, kRelayFileLimit))
        << c.bytes;
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->clean_ends, c.clean ? 1 : 0) << c.bytes;
    if (c.clean) {
      EXPECT_EQ(seen->bytes, c.bytes);
    }
  }
}

TEST_F(FileRelayTest, AFifthForwardedFileIsResetAtOnce) {
  auto seen = standInEnd(end_);
  std::vector<std::shared_ptr<libp2p::Stream>> held;
  for (int i = 0; i < 4; ++i) {
    auto s = loop_.Run(rawHop(end_->ID()));
    ASSERT_TRUE(s) << s.error().Message();
    held.push_back(*s);
  }
  // rawHop returns before the hop has dealt with the frame. Four streams seen at the end mean that
  // all four places are taken, so the next one is certainly the fifth.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->streams == 4;
  }));
  auto fifth = loop_.Run(readEnd(end_->ID()));
  ASSERT_FALSE(fifth);
  // A reset, unlike the plain close that a refused target gets.
  EXPECT_FALSE(fifth.error().Is(base::ErrEOF)) << fifth.error().Message();

  // The four go on.
  for (auto& s : held) {
    ASSERT_TRUE(loop_.Run(s->Write(Bytes(1000, 1))));
    ASSERT_TRUE(loop_.Run(s->CloseWrite()));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->clean_ends == 4;
  }));
  std::lock_guard lock(seen->mu);
  // Four streams of 1,000 bytes; the stream count still at four shows that the fifth never reached
  // the end.
  EXPECT_EQ(seen->bytes, 4000u);
  EXPECT_EQ(seen->streams, 4);
}

TEST_F(FileRelayTest, SwitchingOffResetsWhatIsInFlight) {
  auto seen = standInEnd(end_);
  auto held = loop_.Run(rawHop(end_->ID()));
  ASSERT_TRUE(held) << held.error().Message();
  // Waits until the stream has reached the end, so that the switch-off meets a file being
  // forwarded and not one still being set up.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->streams == 1;
  }));
  hop_->SetRelayFiles(false);
  std::array<uint8_t, 16> buf{};
  auto n = loop_.Run((*held)->ReadSome(buf));
  ASSERT_FALSE(n);
  // The reset must show on both sides: here as an error other than end of file, and at the end as
  // a broken stream.
  EXPECT_FALSE(n.error().Is(base::ErrEOF)) << n.error().Message();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->broken_ends == 1;
  }));
  EXPECT_FALSE(loop_.Run(rawHop(end_->ID()))) << "the hop protocol is gone";

  // Switched on again, the hop starts afresh.
  hop_->SetRelayFiles(true);
  ASSERT_TRUE(loop_.Run(sendThrough(end_->ID(), 10)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->clean_ends == 1;
  }));
}

TEST_F(FileRelayTest, TheEndAnswersOnlyAnOpening) {
  // A source that claims to be ready already is closed without an answer.
  auto s = loop_.Run(rawHop(end_->ID()));
  ASSERT_TRUE(s) << s.error().Message();
  // Plays the source's side by hand with the right keys and protocol, so only the message that
  // follows is out of order.
  auto channel = loop_.Run(secureFileStream(src_->Host()->Identity(), end_->relayEndID(), *s,
                                            end_->Host()->Id(), false));
  ASSERT_TRUE(channel) << channel.error().Message();
  relayMessage early;
  early.Ready = true;
  ASSERT_TRUE(loop_.Run(writeFrame(**channel, early)));
  auto answer = loop_.Run(readFrameBody(**channel));
  EXPECT_FALSE(answer);

  // A handshake bound to another protocol fails.
  auto other = loop_.Run(rawHop(end_->ID()));
  ASSERT_TRUE(other) << other.error().Message();
  // Only the protocol name differs from the handshake above, so that binding alone makes this one
  // fail.
  auto wrong = loop_.Run(secureFileStream(src_->Host()->Identity(), end_->Protocol(), *other,
                                          end_->Host()->Id(), false));
  EXPECT_FALSE(wrong);
}

// A hop that flips one byte of what the source sends, past the handshake.
struct Tamper {
  std::shared_ptr<Node> node;
  static Task<void> pipe(libp2p::Stream& from, libp2p::Stream& to, uint64_t flip_at) {
    Bytes buf(65536);
    uint64_t moved = 0;
    while (true) {
      auto n = co_await from.ReadSome(buf);
      if (!n) break;
      // Turns an offset in the stream into one in this buffer. If three full reads have moved
      // 196,608 bytes, offset 200,000 is buf[3392]. The ranges of successive reads do not overlap,
      // so at most one byte changes, and UINT64_MAX is never reached.
      if (flip_at >= moved && flip_at < moved + *n) buf[flip_at - moved] ^= 0x01;
      if (!co_await to.Write(ByteView(buf.data(), *n))) break;
      moved += *n;
    }
    // Resetting both streams also ends the read the opposite pipe is waiting in; otherwise AllOf
    // could wait on it for good.
    from.Reset();
    to.Reset();
  }
  // The node comes in weakly because its own host holds the handler; self then keeps it alive
  // while this coroutine runs.
  static Task<void> forward(std::weak_ptr<Node> weak, std::shared_ptr<libp2p::Stream> in) {
    auto self = weak.lock();
    auto target = co_await readFrameBody(*in);
    relayTarget t;
    if (!self || !target || !decodeFrame(*target, t)) co_return;
    std::vector<std::string> protocols(1, self->relayEndID());
    auto out = co_await self->Host()->NewStream(*PeerId::Parse(t.Peer), protocols,
                                                base::WithTimeout(5s), existing());
    if (!out) co_return;
    relayTarget from;
    from.Peer = in->RemotePeer().ToString();
    if (!co_await writeFrame(**out, from)) co_return;
    // pipe borrows both streams by reference; in and out own them in this frame until both
    // directions have ended. Only the direction from source to end is altered.
    auto both = base::AllOf(pipe(*in, **out, 200000), pipe(**out, *in, UINT64_MAX));
    co_await std::move(both);
  }
};

TEST_F(FileRelayTest, AFlippedByteIsCaughtAndNothingIsStored) {
  // Replace the hop's forwarding with the tampering one.
  std::weak_ptr<Node> weak = hop_;
  hop_->Host()->SetStreamHandler(hop_->relayHopID(), [weak](std::shared_ptr<libp2p::Stream> s) {
    return Tamper::forward(weak, std::move(s));
  });
  ASSERT_TRUE(src_->SetFileRoute("relay"));
  // At 1 MiB the payload reaches well beyond offset 200,000, so the flipped byte falls within the
  // shard's data.
  const Bytes data = relayBytes(1 << 20);
  auto put = loop_.Run(src_->Put(base::WithTimeout(30s), end_->ID(), data));
  EXPECT_FALSE(put);
  // Put's failure alone would not show that the end kept nothing, so its vault is checked, and
  // then a read by hash at the end.
  EXPECT_EQ(vault_->Stats().Shards, 0);
  EXPECT_FALSE(loop_.Run(end_->ReadMailChunk(hashData(data))));
}

}  // namespace
}  // namespace ekv::p2p
