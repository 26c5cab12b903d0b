// Submit-to-certified of transfers on a pair network whose two seats and
// client meet only over onion services in the private Tor network on
// loopback, every vote record and ledger file flushed for real. The anchor,
// measured in the same run between transfers, is the onion round trip:
// small request/answer exchanges over established streams between the same
// nodes. Beside it runs the same road on loopback, transfer for transfer:
// the onion road less the loopback one, over the round trip, is how many
// round trips follow one another; over the road's counted minimum at this
// run's round trips (1.0 at the minimum) how far it is from it.
// Run by hand from a release build:
//   build/release/bench/meshnet/ekv_meshnet_agreement_bench [transfers]
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../must.hpp"
#include "chainnet/service/p2p_node.hpp"
#include "chainnet/service/testing.hpp"
#include "meshnet/mesh.hpp"
#include "platform/encoding/encoding.hpp"
#include "tornet/tornet.hpp"

namespace {

using namespace ekv;
using namespace std::chrono_literals;
using ekv::bench::must;
using Steady = std::chrono::steady_clock;

// Request/answer exchanges of the ledger protocol on the road, one after the
// other: the client's roster probe; its submit, which holds the organizer's
// catch-up, roster probe, prepare, accept and certificate announcement.
constexpr int kRoundTrips = 7;
constexpr const char* kEcho = "/ekv-bench/echo/1";
constexpr size_t kEchoBytes = 64;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(double(v.size()) * q))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

base::Task<void> echo(std::shared_ptr<libp2p::Stream> s) {
  base::Bytes buf(kEchoBytes);
  for (;;) {
    if (auto st = co_await libp2p::ReadFull(*s, buf); !st) break;
    if (auto st = co_await s->Write(buf); !st) break;
  }
  s->Reset();
}

// One small request and its answer on an established stream.
base::Task<base::Result<Steady::duration>> echoOnce(std::shared_ptr<libp2p::Stream> s,
                                                    uint8_t tag) {
  base::Bytes out(kEchoBytes, tag), in(kEchoBytes);
  const auto t0 = Steady::now();
  EKV_CO_CHECK(co_await s->Write(out));
  EKV_CO_CHECK(co_await libp2p::ReadFull(*s, in));
  if (in != out) co_return base::Fail("echo answered other bytes");
  co_return Steady::now() - t0;
}

struct Seat {
  std::shared_ptr<chainnet::Node> view;
  std::unique_ptr<ledger::Ledger> ledger;
  std::shared_ptr<chainnet::Service> service;
};

}  // namespace

int main(int argc, char** argv) {
  const int transfers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int warmup = 3;
  const std::string genesis = encoding::HexEncode(
      crypto::Sha256(base::AsBytes(std::string("meshnet agreement bench genesis"))));
  auto net = tornet::Network::Start();
  if (!net) die(net.error().Message());
  tornet::Network& tn = **net;
  const onion::TorSettings settings = tn.ParticipantSettings();
  libp2p::testing::Loop loop;

  // Nodes 0 and 1 hold seats a and b, node 2 is the client c; no node
  // listens anywhere but on its participant's onion service.
  const std::string wallets = "abc";
  std::vector<meshnet::meshNode> mesh(3);
  for (size_t i = 0; i < mesh.size(); ++i) {
    auto& m = mesh[i];
    m.seed = base::Bytes(32, static_cast<uint8_t>(0x41 + i));
    m.onion_seed = base::Bytes(32, static_cast<uint8_t>(0x61 + i));
    m.peer = libp2p::KeyPair::FromSeed(m.seed)->Id().ToString();
    m.host = *onion::ParticipantHostname(m.onion_seed);
    m.dir = tn.Dir() + "/chain-" + std::to_string(i);
    if (!onion::InstallParticipantIdentity(m.dir, m.onion_seed)) die("identity");
    m.book = must(peercontact::Book::Open("", genesis));
    p2p::NodeConfig c;
    c.NetworkName = "meshnet";
    c.GenesisHash = genesis;
    c.Identity = m.seed;
    c.AllowPrivate = c.RelayOnly = c.Participant = true;
    c.Book = m.book;
    if (i > 0) c.Seeds = {{mesh[0].peer, mesh[0].host}};
    m.node = must(loop.Run(p2p::Node::New({}, std::move(c))));
    m.participant = must(
        tn.Run(onion::StartParticipant({}, m.dir, must(m.node->ParticipantTarget()), settings)));
    meshnet::startMeeting(m, loop.Ctx().get_executor());
  }
  const auto cold = Steady::now();
  while (!meshnet::fullMesh(mesh)) {
    if (Steady::now() - cold > 600s) die("no full mesh within 600 s");
    std::this_thread::sleep_for(100ms);
  }
  std::printf("full mesh over onion services after %.1f s\n",
              std::chrono::duration<double>(Steady::now() - cold).count());

  // The chain services on the meshed nodes, on one committee clock.
  std::atomic<int64_t> now{1'800'000'000};
  std::vector<Seat> seats(mesh.size());
  for (size_t i = 0; i < mesh.size(); ++i) {
    auto& s = seats[i];
    const wallet::Wallet& w = ledger::testing::W(wallets[i]);
    s.view = chainnet::NodeView(mesh[i].node);
    s.ledger = must(ledger::Ledger::New(ledger::testing::Pair()));
    s.service = must(chainnet::Service::New(s.view.get(), &w, s.ledger.get(), nullptr,
                                            mesh[i].dir + "/ledger.json"));
    chainnet::ServiceTestAccess::SetCommitteeClock(*s.service, [&now] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
    });
    if (s.ledger->Config().CommitteeIndex(w.PublicKey()).second)
      must(s.service->EnableCommittee(
          must(ledger::OpenVoter(mesh[i].dir + "/committee", s.ledger.get(), &w)), &w));
  }
  auto& client = *seats[2].service;
  auto& chain = *seats[2].ledger;
  const ledger::Config cfg = chain.Config();
  // The client offers its submit to the lowest seat first: that seat organizes.
  const size_t organizer =
      cfg.CommitteeIndex(ledger::testing::W('a').PublicKey()).first == 0 ? 0 : 1;
  const size_t other = 1 - organizer;
  must(loop.Run(client.RequestWelcome(base::WithTimeout(120s), "")));

  // Established streams between every two of the nodes.
  for (auto& m : mesh) m.node->Host()->SetStreamHandler(kEcho, echo);
  auto open = [&](size_t from, size_t to) {
    return must(loop.Run(mesh[from].node->OpenStream(base::WithTimeout(60s), mesh[to].peer,
                                                     std::vector<std::string>{kEcho})));
  };
  struct Leg {
    std::shared_ptr<libp2p::Stream> s;
    std::vector<double> rtt;
  };
  Leg client_organizer{open(2, organizer), {}}, client_other{open(2, other), {}},
      seats_leg{open(organizer, other), {}};
  auto sampleRtt = [&](bool keep) {
    for (int k = 0; k < 3; ++k)
      for (Leg* leg : {&client_organizer, &client_other, &seats_leg}) {
        const double t = ms(must(loop.Run(echoOnce(leg->s, static_cast<uint8_t>(k)))));
        if (keep) leg->rtt.push_back(t);
      }
  };

  // The same road on loopback, transfer for transfer beside the onion one:
  // what the road costs where round trips cost next to nothing.
  chainnet::testing::Cluster lan({.members = 3,
                                  .config = ledger::testing::Pair(),
                                  .ledger_path = true,
                                  .wallets = "abc",
                                  .voters = true});
  lan.ConnectAll();
  must(lan.loop().Run(lan[2].service->RequestWelcome(base::WithTimeout(60s), "")));

  const wallet::Wallet& w = ledger::testing::W('c');
  const std::string to = ledger::testing::Addr('a');
  std::vector<double> latency, loopback;
  for (int i = 0; i < warmup + transfers; ++i) {
    const bool keep = i >= warmup;
    now += 10;  // each transfer settles in a closed slot of its own
    const auto tx = must(ledger::NewTransfer(&w, to, 1, chain.Nonce(w.Address()) + 1, cfg));
    const uint64_t height = chain.Height();
    const auto t0 = Steady::now();
    must(loop.Run(client.Submit(base::WithTimeout(120s), "", tx)));
    const auto took = Steady::now() - t0;
    if (chain.Height() != height + 1) die("transfer not certified at the client");

    lan.now() += 10;
    auto& lan_chain = *lan[2].ledger;
    const auto lan_tx = must(ledger::NewTransfer(&w, to, 1, lan_chain.Nonce(w.Address()) + 1, cfg));
    const uint64_t lan_height = lan_chain.Height();
    const auto t1 = Steady::now();
    must(lan.loop().Run(lan[2].service->Submit(base::WithTimeout(60s), "", lan_tx)));
    const auto lan_took = Steady::now() - t1;
    if (lan_chain.Height() != lan_height + 1) die("loopback transfer not certified at the client");
    if (keep) {
      latency.push_back(ms(took));
      loopback.push_back(ms(lan_took));
    }
    sampleRtt(keep);
  }

  std::vector<double> all;
  for (Leg* leg : {&client_organizer, &client_other, &seats_leg})
    all.insert(all.end(), leg->rtt.begin(), leg->rtt.end());
  const double rtt = at(all, 0.5);
  const double co = at(client_organizer.rtt, 0.5), cb = at(client_other.rtt, 0.5),
               ab = at(seats_leg.rtt, 0.5);
  // The counted road at this run's round trips: the client's probe of both
  // seats, its submit; the organizer's catch-up from both others, its probe,
  // prepare and accept with the other seat, its announcement to both.
  const double road = std::max(co, cb) + co + std::max(ab, co) + 3 * ab + std::max(ab, co);
  const double beyond = at(latency, 0.5) - at(loopback, 0.5);
  std::printf("%-40s %10s %10s %8s\n", "case", "figure", "anchor", "ratio");
  std::printf("%-40s %7.1f ms %7.1f ms %8.2f\n", "submit to certified, p50 / onion rtt",
              at(latency, 0.5), rtt, at(latency, 0.5) / rtt);
  std::printf("%-40s %7.1f ms %7.1f ms %8.2f\n", "submit to certified, p99 / onion rtt",
              at(latency, 0.99), rtt, at(latency, 0.99) / rtt);
  std::printf("%-40s %7.1f ms %7.1f ms %8.2f\n", "p50 beyond loopback / onion rtt", beyond, rtt,
              beyond / rtt);
  std::printf("%-40s %7.1f ms %7.1f ms %8.2f\n", "p50 beyond loopback / counted road", beyond, road,
              beyond / road);
  std::printf("onion rtt p50: client-organizer %.1f ms, client-other seat %.1f ms, seats %.1f ms\n",
              co, cb, ab);
  std::printf("loopback road p50 %.1f ms, p99 %.1f ms\n", at(loopback, 0.5), at(loopback, 0.99));
  std::printf("(%d transfers after %d warm-up; counted minimum: %d sequential round trips)\n",
              transfers, warmup, kRoundTrips);

  for (Leg* leg : {&client_organizer, &client_other, &seats_leg}) leg->s->Reset();
  for (auto& s : seats) must(loop.Run(s.service->Close()));
  for (auto& m : mesh) m.run.Cancel();
  for (auto& m : mesh) {
    m.ran.wait();
    must(loop.Run(m.node->Close()));
    tn.Run(m.participant->Close());
  }
  seats.clear();
  (void)tn.Stop();
  return 0;
}
