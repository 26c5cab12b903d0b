// AutoNAT with js-libp2p as the independent peer: its service judges our
// hosts, and ours judges a request sent with its message codec.
#include <gtest/gtest.h>

#include <filesystem>

#include "netns.hpp"
#include "platform/libp2p/autonat/client.hpp"
#include "platform/libp2p/autonat/service.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "support/js_peer.hpp"

namespace ekv::libp2p {
namespace {

using namespace std::chrono_literals;
using testing::Loop;
using testing::seeded;

Multiaddr ma(const std::string& s) {
  auto m = Multiaddr::Parse(s);
  EXPECT_TRUE(m) << s;
  return *m;
}

struct Node {
  std::unique_ptr<Loop> loop;
  std::shared_ptr<Host> host;
};

Node nodeIn(const netns::Lab& lab, const std::string& ns, uint8_t seed, const std::string& listen) {
  auto in = lab.Enter(ns);
  EXPECT_TRUE(in) << in.error().Message();
  Node n;
  n.loop = std::make_unique<Loop>();
  HostConfig cfg;
  cfg.listen = {ma(listen)};
  auto h = Host::New(n.loop->Ctx().get_executor(), seeded(seed), std::move(cfg));
  EXPECT_TRUE(h) << h.error().Message();
  n.host = *h;
  n.loop->Adopt(n.host);
  return n;
}

class AutonatInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    if (!std::filesystem::exists(std::string(EKV_INTEROP_DIR) + "/node_modules/@libp2p/autonat"))
      GTEST_SKIP() << "js-libp2p not installed (scripts/setup runs npm ci)";
    ASSERT_TRUE(lab_.Wan());
    ASSERT_TRUE(lab_.Public("js", "11.7.0.30/24"));
    ASSERT_TRUE(lab_.Public("open", "11.7.0.11/24"));
    ASSERT_TRUE(lab_.BehindNat({"router", "11.7.0.20/24", "10.1.0.1/24", "home", "10.1.0.2/24"}));
    open_ = nodeIn(lab_, "open", 2, "/ip4/0.0.0.0/tcp/4001");
    home_ = nodeIn(lab_, "home", 3, "/ip4/0.0.0.0/tcp/4001");
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
  }
  // "library": js-libp2p's own service; "codec": answers made with its codec.
  void startJs(const char* mode) {
    js_ = std::make_unique<support::JsPeer>(
        support::JsPeerOptions{.dir = EKV_INTEROP_DIR,
                               .args = {mode, "7", "/ip4/11.7.0.30/tcp/4001"},
                               .prefix = lab_.Exec("js")});
    auto ready = js_->Line();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    js_id_ = *PeerId::Parse(ready.substr(6));
  }
  Result<Multiaddr> dialBack(Node& n) {
    auto conn = n.loop->Run(
        n.host->Connect(js_id_, {ma("/ip4/11.7.0.30/tcp/4001")}, Context().WithTimeout(20s)));
    if (!conn) return base::Fail(conn.error());
    autonat::Client client(n.host);
    return n.loop->Run(client.DialBack(js_id_, Context().WithTimeout(40s)));
  }

  netns::Lab lab_;
  std::unique_ptr<support::JsPeer> js_;
  PeerId js_id_ = PeerId::FromEd25519(Bytes(32, 0));
  Node open_, home_;
  std::shared_ptr<autonat::Service> svc_;
};

TEST_F(AutonatInterop, OurServiceAnswersJs) {
  ASSERT_NO_FATAL_FAILURE(startJs("codec"));
  svc_ = autonat::Service::Start(open_.host);
  const std::string at = "/ip4/11.7.0.11/tcp/4001/p2p/" + open_.host->Id().ToString();
  // Its listening address works; a closed port on its own IP does not; an
  // address on someone else's IP is not dialled but moved onto its own.
  EXPECT_EQ(js_->Ask("ask " + at), "answer OK /ip4/11.7.0.30/tcp/4001 OK");
  EXPECT_EQ(js_->Ask("ask " + at + " /ip4/11.7.0.30/tcp/4999"),
            "answer E_DIAL_ERROR - dial failed");
  EXPECT_EQ(js_->Ask("ask " + at + " /ip4/11.7.0.99/tcp/4001"),
            "answer OK /ip4/11.7.0.30/tcp/4001 OK");
  // Over the limit of three per peer and minute.
  EXPECT_EQ(js_->Ask("ask " + at), "answer E_DIAL_REFUSED - too many dials");
}

TEST_F(AutonatInterop, JsJudgesOurHosts) {
  ASSERT_NO_FATAL_FAILURE(startJs("codec"));
  auto open = dialBack(open_);
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(*open, ma("/ip4/11.7.0.11/tcp/4001"));
  EXPECT_NE(js_->Line().find(" /ip4/11.7.0.11/tcp/4001"), std::string::npos);

  auto home = dialBack(home_);
  ASSERT_FALSE(home);
  EXPECT_TRUE(home.error().Is(autonat::ErrDialError)) << home.error().Message();
  // Its interface address is private; the one worth trying is the router's
  // address that the peer sees, with the home host's port.
  auto asked = js_->Line();
  EXPECT_NE(asked.find(" /ip4/11.7.0.20/tcp/4001"), std::string::npos) << asked;
}

TEST_F(AutonatInterop, AnAnswerLostWithItsConnectionIsNoEvidence) {
  // js-libp2p's own service dials back over the connection the request came
  // on, then closes it before answering: no answer arrives.
  ASSERT_NO_FATAL_FAILURE(startJs("library"));
  ASSERT_TRUE(open_.loop->Run(
      open_.host->Connect(js_id_, {ma("/ip4/11.7.0.30/tcp/4001")}, Context().WithTimeout(20s))));
  autonat::Client client(open_.host);
  EXPECT_EQ(open_.loop->Run(client.Probe(js_id_, Context().WithTimeout(40s))),
            autonat::Reachability::kUnknown);
  EXPECT_EQ(client.Current(), autonat::Reachability::kUnknown);
}

}  // namespace
}  // namespace ekv::libp2p
