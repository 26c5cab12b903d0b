// Sending and downloading over real nodes on loopback: a client without a
// vault and two hosts that admit every put.
#include <gtest/gtest.h>

#include <random>

#include "app/upload/sending.hpp"
#include "app/upload/stage.hpp"
#include "localfs/localfs.hpp"
#include "p2p/frame.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

// The client takes seed 10 and the hosts 11 and 12; the tests below start further nodes with 13,
// 20 and 21, so that no seed is used twice. Nodes run on the fixture's loop_, which is why the
// tests hand their tasks to loop_.Run.
class LoopbackTest : public p2p::testing::NodeFixture {
 protected:
  void SetUp() override {
    for (uint8_t i = 0; i < 2; ++i) {
      vaults_.push_back(p2p::testing::smallVault(dir_.Path("host" + std::to_string(i)), 8));
      ASSERT_TRUE(vaults_.back());
      p2p::NodeConfig cfg = p2p::testing::lan(static_cast<uint8_t>(11 + i));
      // The node gets a bare pointer and vaults_ keeps the ownership. Growing the vector in
      // addHost moves the unique_ptrs but not the vaults, so pointers given out earlier stay
      // valid.
      cfg.Deroz = vaults_.back().get();
      hosts_.push_back(start(cfg));
    }
    client_ = start(p2p::testing::lan(10));
    for (auto& h : hosts_) {
      // The allowlist needs the client's ID, so the client is started before this loop and the
      // hosts are opened to it before they are connected.
      ASSERT_TRUE(h->SetWriteAllowlist({client_->ID()}));
      h->SetUploadAuthorizer([](base::Context, std::string, std::string, std::string,
                                uint32_t) -> base::Task<base::Status> { co_return base::Ok(); });
      ASSERT_TRUE(connect(client_, h));
    }
  }
  void TearDown() override {
    // A serveStalled handler may still be parked on this source's context. Cancelling before
    // closeNodes lets it wake and reset its stream while its node is still there.
    test_over_.Cancel();
    closeNodes();
  }
  // Adds a host like those of SetUp while a test runs; it needs client_, so it can't be called
  // earlier. The seed also names the vault folder: 0 or 1 would land in the folder of a host that
  // SetUp made.
  std::shared_ptr<p2p::Node> addHost(uint8_t seed) {
    vaults_.push_back(p2p::testing::smallVault(dir_.Path("host" + std::to_string(seed)), 8));
    p2p::NodeConfig cfg = p2p::testing::lan(seed);
    cfg.Deroz = vaults_.back().get();
    auto h = start(cfg);
    EXPECT_TRUE(h->SetWriteAllowlist({client_->ID()}));
    h->SetUploadAuthorizer([](base::Context, std::string, std::string, std::string,
                              uint32_t) -> base::Task<base::Status> { co_return base::Ok(); });
    EXPECT_TRUE(connect(client_, h));
    hosts_.push_back(h);
    return h;
  }

  base::CancelSource test_over_;

  // Declared before hosts_, so the vaults are destroyed after the host pointers held here.
  std::vector<std::unique_ptr<storage::Deroz>> vaults_;
  std::vector<std::shared_ptr<p2p::Node>> hosts_;
  std::shared_ptr<p2p::Node> client_;
};

TEST_F(LoopbackTest, SendThenDownload) {
  const base::Bytes seed(64, 0x42);
  std::mt19937 rng(11);
  // Two whole chunks and a rest of 12,345 bytes make three pieces, the last one short; the size
  // check after Encrypt relies on this.
  base::Bytes data(2 * filecrypto::kChunkBytes + 12'345);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::string stage = dir_.Path("staged-uploads/lease");
  ASSERT_TRUE(localfs::PrivateDir(stage));

  size_t at = 0;
  // The cursor lives outside the lambda, so successive calls walk through data; once everything is
  // handed out n is 0, which tells the reader that the input has ended.
  filecrypto::Source source = [&](base::MutableByteView out) -> base::Result<size_t> {
    const size_t n = std::min(out.size(), data.size() - at);
    std::copy_n(data.data() + at, n, out.data());
    at += n;
    return n;
  };
  // Pieces are written under their hash into the folder that send.stage names below. Sending gets
  // the record and this folder, not the bytes, so both have to agree on the hashes.
  filecrypto::Sink sink = [&](const std::string& hash, base::Bytes piece) {
    return localfs::AtomicWrite(localfs::Path(stage) / hash, piece);
  };
  auto m = filecrypto::Encrypt(seed, "video.mp4", source, sink);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Shards.size(), 3u);

  // The record is built by hand in the shape that planning would leave: for every piece a
  // placement with two copies, and for every copy a lease assignment with the piece's hash, size
  // and host.
  FileRecord r;
  r.ID = m->ID;
  r.ReservedUpload = true;
  r.Lease.ID = std::string(64, 'd');
  for (const filecrypto::Shard& s : m->Shards) {
    Placement p{s.Hash, 2, {}};
    for (const auto& h : hosts_) {
      p.Replicas.push_back({h->ID(), {}});
      r.Lease.Assignments.push_back(
          {s.Hash, std::string(64, '0'), static_cast<uint32_t>(s.Size), h->ID(), "ekv1", {}});
    }
    r.Placements.push_back(std::move(p));
  }

  BulkManager bulk;
  HostPerformance history;
  ShardSending send;
  send.bulk = &bulk;
  send.history = &history;
  send.fs = &localfs::Os();
  send.stage = stage;
  send.route = "tor";
  send.put = NodePut(client_);
  int stores = 0;
  send.store = [&](const FileRecord&) {
    ++stores;
    return base::Ok();
  };
  // Sending updates r itself, and the receipts checked next are read from that same object.
  base::Status sent = loop_.Run(sendStagedShards(send, base::WithTimeout(60s), r));
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(r.UploadedShards, 3);
  // One byte stands for each of the three pieces, with a bit for each copy: 3 is binary 11, so
  // both hosts have acknowledged the piece.
  EXPECT_EQ(r.ReceiptMasks, (base::Bytes{3, 3, 3}));
  EXPECT_GE(stores, 1);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    for (const filecrypto::Shard& s : m->Shards) {
      EXPECT_TRUE(hosts_[i]->HasLeaseReplica(s.Hash, r.Lease.ID)) << "host " << i;
    }
    // The cost is looked up by route and peer, so the route must be the same text as in
    // send.route; here it is a mere label, as the nodes talk over loopback.
    EXPECT_TRUE(history.cost("tor", hosts_[i]->ID()));
  }

  // Holders come from the record after sending, not from hosts_, so the download depends on what
  // the record says about its copies.
  std::map<std::string, std::vector<p2p::Replica>> holders;
  for (const Placement& p : r.Placements) holders[p.Hash] = p.Replicas;
  ShardFetching fetch;
  fetch.bulk = &bulk;
  fetch.route = "tor";
  fetch.fetch = NodeFetch(client_);
  base::Bytes out;
  // Bytes are appended in the order of the calls, so the comparison with data also fails if pieces
  // are written out of order.
  filecrypto::Writer writer = [&](base::ByteView b) -> base::Result<size_t> {
    out.insert(out.end(), b.begin(), b.end());
    return b.size();
  };
  base::Status got =
      loop_.Run(downloadShards(fetch, base::WithTimeout(60s), seed, *m, holders, writer));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(out, data);
  // Both directions shared this manager; a count of zero shows that every flow they opened was
  // given back.
  EXPECT_EQ(bulk.activeFlows(), 0u);
}

// A holder that answers a fetch with the piece's first MiB and then nothing
// until the test ends.
base::Task<void> serveStalled(std::shared_ptr<std::map<std::string, base::Bytes>> pieces,
                              base::Context over, std::shared_ptr<libp2p::Stream> s) {
  // The map and the stream are held through shared pointers in the coroutine's own parameters. It
  // can stay suspended until TearDown, when the locals of the test body are already gone.
  auto body = co_await p2p::readFrameBody(*s);
  p2p::shardRequest req;
  if (!body || !p2p::decodeFrame(*body, req) || !pieces->contains(req.Hash)) {
    s->Reset();
    co_return;
  }
  const base::Bytes& piece = pieces->at(req.Hash);
  p2p::shardResponse head;
  head.OK = true;
  head.Hash = req.Hash;
  // The head announces the full size although at most 1 MiB follows, so the client has reason to
  // expect more and must notice the silence by itself.
  head.Size = static_cast<uint32_t>(piece.size());
  if (!co_await p2p::writeFrame(*s, head)) co_return;
  (void)co_await s->Write(base::ByteView(piece).first(std::min<size_t>(piece.size(), 1 << 20)));
  co_await base::AsyncWaitDone(over, base::kAsTuple);
  s->Reset();
}

// Times the same download twice, from three healthy holders and then with a staller in place of
// the first, and bounds the second time by the first.
TEST_F(LoopbackTest, AStallingHolderDelaysOnlyThePiecesThatStartAtIt) {
  auto third = addHost(13);
  const base::Bytes seed(64, 0x24);
  std::mt19937 rng(5);
  base::Bytes data(6 * filecrypto::kChunkBytes);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto pieces = std::make_shared<std::map<std::string, base::Bytes>>();
  size_t at = 0;
  filecrypto::Source source = [&](base::MutableByteView out) -> base::Result<size_t> {
    const size_t n = std::min(out.size(), data.size() - at);
    std::copy_n(data.data() + at, n, out.data());
    at += n;
    return n;
  };
  filecrypto::Sink sink = [&](const std::string& hash, base::Bytes piece) {
    (*pieces)[hash] = std::move(piece);
    return base::Ok();
  };
  auto m = filecrypto::Encrypt(seed, "disk.img", source, sink);
  ASSERT_TRUE(m);
  // Every piece goes to all three hosts, so whichever holder a download turns to after the staller
  // has it. The staller itself gets no put; it reads from the shared map.
  for (const auto& [hash, piece] : *pieces) {
    for (const auto& h : hosts_) {
      ASSERT_TRUE(loop_.Run(
          client_->PutForLease(base::WithTimeout(30s), h->ID(), piece, std::string(64, 'b'))));
    }
  }
  auto stalls = start(p2p::testing::lan(20));
  base::Context over = test_over_.Get();
  // Takes over the protocol that clients use for their fetches, so the stalling answer comes from
  // serveStalled and not from the node's own handler.
  stalls->Host()->SetStreamHandler(stalls->Protocol(),
                                   [pieces, over](std::shared_ptr<libp2p::Stream> s) {
                                     return serveStalled(pieces, over, std::move(s));
                                   });
  ASSERT_TRUE(connect(client_, stalls));

  // The stalled download has a client of its own, that has learnt nothing yet
  // of how long a healthy holder goes without a byte.
  auto fresh = start(p2p::testing::lan(21));
  // The hosts admit puts from client_ alone, but fresh just reads from them, so no allowlist is
  // changed for it.
  for (const auto& n : {hosts_[1], third, stalls}) ASSERT_TRUE(connect(fresh, n));
  BulkManager bulk;
  auto timed = [&](const std::shared_ptr<p2p::Node>& client,
                   const std::vector<std::shared_ptr<p2p::Node>>& from) {
    ShardFetching fetch;
    fetch.bulk = &bulk;
    fetch.fetch = NodeFetch(client);
    std::map<std::string, std::vector<p2p::Replica>> holders;
    for (const filecrypto::Shard& s : m->Shards) {
      for (const auto& n : from) holders[s.Hash].push_back({n->ID(), {}});
    }
    base::Bytes out;
    filecrypto::Writer writer = [&](base::ByteView b) -> base::Result<size_t> {
      out.insert(out.end(), b.begin(), b.end());
      return b.size();
    };
    const auto start = std::chrono::steady_clock::now();
    base::Status st =
        loop_.Run(downloadShards(fetch, base::WithTimeout(120s), seed, *m, holders, writer));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(out, data);
    return std::chrono::duration<double>(took).count();
  };
  // The healthy run comes first because its time is the yardstick: at 2 s the limit below is 1.5 *
  // 2 + 0.9 + 3.0 = 6.9 s.
  const double healthy = timed(client_, {hosts_[0], hosts_[1], third});
  const double stalled = timed(fresh, {stalls, hosts_[1], third});
  RecordProperty("rate_ratio", base::Sprintf("%.2f", healthy / stalled));
  // Pieces 0 and 3 start at the staller and move on once it falls quiet, at
  // the latest after the 0.9 s quiet period, or 3 s where it ran beside a
  // second holder; none waits for its stall, which lasts until the test ends
  // (15 s a piece at the least). The slack is the healthy download's own:
  // on a loaded machine two runs of it differ by up to half its time.
  EXPECT_LT(stalled, 1.5 * healthy + 0.9 + 3.0);
}

}  // namespace
}  // namespace ekv::app
