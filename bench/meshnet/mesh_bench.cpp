// In the private Tor network: three cold nodes with their own participants
// until a full mesh, against the time until every participant's own onion
// service answers it; then a 4 MiB put over the onion path against the same
// put between two nodes over loopback libp2p, alternating, in the same run.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>
#include <thread>

#include "meshnet/mesh.hpp"
#include "platform/encoding/encoding.hpp"
#include "tornet/tornet.hpp"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace p2p = ekv::p2p;
namespace base = ekv::base;
namespace meshnet = ekv::meshnet;

namespace {

// Builds three nodes inside a private Tor network and times, from one shared start, how long until
// fullMesh holds and how long until each participant has answered a probe of its own service. It
// then alternates 4 MiB puts from mesh node 1 to node 2 with puts between two loopback nodes, and
// prints the medians. Node tasks run on runner's loop, while participant tasks go through the Tor
// network's own Run, and main blocks on both. Shutdown has an order: the meetings are cancelled
// and awaited before the nodes and participants they use are closed.
double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<ekv::storage::Deroz> vault(const std::string& path) {
  // The size is one header plus 24 slots, whatever round count the command line gives.
  auto v =
      ekv::storage::Deroz::Create(path, ekv::storage::kHeaderSize + 24 * ekv::storage::kSlotStride);
  if (!v) die(v.error().Message());
  return std::move(*v);
}

// The nodes' own event loop: two threads, like a desktop node's.
class runner {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued, so it has to exist
  // before the threads start.
  runner() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard lets run() return once the remaining work is done. The joins wait for that
  // work, so nodes must be closed before the runner goes away.
  ~runner() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until the task has finished on the loop. The promise lives in this
  // stack frame and is passed by reference, which holds up because f.get() does not return before
  // the value is set. Calling it from a loop thread would tie up one of only two.
  template <class T>
  T Run(base::Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io_, deliver(std::move(task), p), asio::detached);
    return f.get();
  }
  // A task without a result needs its own overload, since there is no value to hand to set_value.
  void Run(base::Task<void> task) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(io_, finish(std::move(task), p), asio::detached);
    f.get();
  }
  asio::io_context& Ctx() { return io_; }

 private:
  static base::Task<void> finish(base::Task<void> task, std::promise<void>& p) {
    co_await std::move(task);
    p.set_value();
  }
  template <class T>
  static base::Task<void> deliver(base::Task<T> task, std::promise<T>& p) {
    p.set_value(co_await std::move(task));
  }
  // Declared before work_ and threads_, so the context is built first and destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper
// middle one: of 4 samples, the third smallest. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to 1, so the medians have at
  // least one sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string genesis = ekv::encoding::HexEncode(
      ekv::crypto::Sha256(base::AsBytes(std::string("meshnet bench genesis"))));
  auto net = ekv::tornet::Network::Start();
  if (!net) die(net.error().Message());
  ekv::tornet::Network& tn = **net;
  const ekv::onion::TorSettings settings = tn.ParticipantSettings();
  runner loop;

  std::vector<meshnet::meshNode> mesh(3);
  for (size_t i = 0; i < mesh.size(); ++i) {
    auto& m = mesh[i];
    // Node 0 gets 32 bytes of 0x41, node 1 of 0x42, and so on. Identities therefore differ between
    // nodes but repeat from run to run.
    m.seed = base::Bytes(32, static_cast<uint8_t>(0x41 + i));
    m.onion_seed = base::Bytes(32, static_cast<uint8_t>(0x61 + i));
    // Derived from the same seed as c.Identity below, so other nodes can be given this ID before
    // the node itself exists.
    m.peer = ekv::libp2p::KeyPair::FromSeed(m.seed)->Id().ToString();
    m.host = *ekv::onion::ParticipantHostname(m.onion_seed);
    m.dir = tn.Dir() + "/mesh-" + std::to_string(i);
    if (!ekv::onion::InstallParticipantIdentity(m.dir, m.onion_seed)) die("identity");
    m.book = std::move(*ekv::peercontact::Book::Open("", genesis));
    m.vault = vault(m.dir + "/vault.dat");
    p2p::NodeConfig c;
    c.NetworkName = "meshnet";
    c.GenesisHash = genesis;
    c.Identity = m.seed;
    c.AllowPrivate = c.RelayOnly = c.Participant = true;
    c.Book = m.book;
    // The node gets a raw pointer while m.vault keeps ownership, so the vault has to outlive the
    // node.
    c.Deroz = m.vault.get();
    // Nodes 1 and 2 start out knowing only node 0, so the link between them has to come from the
    // meetings.
    if (i > 0) c.Seeds = {{mesh[0].peer, mesh[0].host}};
    auto n = loop.Run(p2p::Node::New({}, std::move(c)));
    if (!n) die(n.error().Message());
    m.node = *n;
  }

  // Cold: every tor starts now, with a service it has never published.
  const auto cold = Steady::now();
  // Participants start one after another, and each meeting begins as soon as its own participant
  // is up. The time measured from cold therefore includes all three starts.
  for (auto& m : mesh) {
    auto p =
        tn.Run(ekv::onion::StartParticipant({}, m.dir, *m.node->ParticipantTarget(), settings));
    if (!p) die(p.error().Message());
    m.participant = *p;
    meshnet::startMeeting(m, loop.Ctx().get_executor());
  }
  std::optional<Steady::duration> full;
  std::vector<bool> answered(mesh.size(), false);
  std::optional<Steady::duration> published;
  // Each pass may probe three services for 2 s each, so a pass can last about 6 s, and that is how
  // finely the full mesh time is resolved until all services have answered.
  while ((!full || !published) && Steady::now() - cold < 600s) {
    if (!full && meshnet::fullMesh(mesh)) full = Steady::now() - cold;
    if (!published) {
      // A service that has answered once is not probed again, so published marks the last first
      // answer.
      for (size_t i = 0; i < mesh.size(); ++i)
        if (!answered[i])
          answered[i] = tn.Run(mesh[i].participant->ProbeOwnService(base::WithTimeout(2s)));
      if (std::all_of(answered.begin(), answered.end(), [](bool b) { return b; }))
        published = Steady::now() - cold;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!full || !published) die("no full mesh within 600 s");

  // The same put over the onion path and between two loopback nodes.
  auto lan = [&](uint8_t s, ekv::storage::Deroz* v) {
    p2p::NodeConfig c;
    // Port 0 lets the system pick a free port; the real one is read back through Addresses().
    c.Listen = {"/ip4/127.0.0.1/tcp/0"};
    c.Identity = base::Bytes(32, s);
    c.AllowPrivate = c.LanOnly = true;
    c.Deroz = v;
    auto n = loop.Run(p2p::Node::New({}, std::move(c)));
    if (!n) die(n.error().Message());
    return *n;
  };
  auto lan_vault = vault(tn.Dir() + "/lan-vault.dat");
  auto lan_server = lan(0x51, lan_vault.get());
  auto lan_client = lan(0x52, nullptr);
  if (!loop.Run(lan_client->Connect(base::WithTimeout(10s), lan_server->Addresses().at(0))))
    die("loopback connect");
  (void)lan_server->SetWriteAllowlist({lan_client->ID()});
  (void)mesh[2].node->SetWriteAllowlist({mesh[1].peer});
  std::vector<double> onion_s, lan_s;
  for (int r = 0; r < rounds; ++r) {
    base::Bytes data(4 << 20);
    // The round shifts the pattern, so each round puts new content: byte 0 is 0 in round 0 and 7
    // in round 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + r * 7);
    auto t = Steady::now();
    if (!loop.Run(mesh[1].node->Put(base::WithTimeout(180s), mesh[2].peer, data))) die("onion put");
    onion_s.push_back(seconds(Steady::now() - t));
    // Gives the loopback put content of its own, outside the timed span: in round 1 the first byte
    // goes from 7 to 248.
    data[0] ^= 0xff;
    t = Steady::now();
    if (!loop.Run(lan_client->Put(base::WithTimeout(60s), lan_server->ID(), data))) die("lan put");
    lan_s.push_back(seconds(Steady::now() - t));
  }

  std::printf("full mesh from cold %.2f s, own services answering %.2f s: ratio %.2f\n",
              seconds(*full), seconds(*published), seconds(*full) / seconds(*published));
  // The ratio is loopback time over onion time, so it reads as relative speed: 0.5 s against 10 s
  // prints 0.05.
  std::printf("4 MiB put, median of %d: onion %.3f s, loopback libp2p %.3f s: ratio %.2f\n", rounds,
              median(onion_s), median(lan_s), median(lan_s) / median(onion_s));

  // All meetings are cancelled before the first wait, so they wind down together.
  for (auto& m : mesh) m.run.Cancel();
  for (auto& m : mesh) {
    m.ran.wait();
    loop.Run(m.node->Close());
    tn.Run(m.participant->Close());
  }
  loop.Run(lan_client->Close());
  loop.Run(lan_server->Close());
  (void)tn.Stop();
  return 0;
}
