// Capture end to end: the time stamp from authority.py over HTTP on 127.0.0.1, the
// beacon round from a fake beacon API that signs with a test key, the sample file on
// disk, and the point checked and stored in the journal.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <asio.hpp>

#include "../launchstamp/authority_fixture.hpp"
#include "launchbeacon/chain.hpp"
#include "launchproof/internal.hpp"
#include "launchproof/journal.hpp"
#include "launchproof/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace ekv::launchproof {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Bytes;

using Authority = launchstamp::testing::Authority;

// Runs a journal's capture against a real time-stamp authority on loopback and a beacon answered
// in process. The fixture fills the four hooks of internal::Authorities: stamps are requested and
// verified under the test authority's profile, and beacon rounds travel through client to
// roundTrip, which signs them with a test key. The test captures one hour, reopens the journal
// from disk, then has a late stamp and an invalid one refused. The authority's mode is shared by
// the whole process, so it is set before each capture and put back at the end.
struct BeaconReply {
  uint64_t round = 0;
  std::string signature;
  template <class V>
  void Fields(V& v) {
    v("round", round);
    v("signature", signature);
  }
};

// The transport and two of the hooks capture this, so they are valid only while the fixture lives.
// Each test gets a fixture of its own, with an empty directory and beacon_requests at 0.
class CaptureTest : public ::testing::Test {
 protected:
  const Authority& authority = Authority::Get();
  testing::Forge f;
  localfs::testing::TempDir tmp{"ekv-capture"};
  int beacon_requests = 0;
  std::shared_ptr<http::Transport> curl = http::NewCurlTransport();
  // The beacon's API is answered here; only the authority on loopback goes out.
  http::Client client{{.transport = http::NewFuncTransport(
                           [this](const base::Context& ctx, const http::Request& req,
                                  size_t max_body) -> base::Result<http::Response> {
                             return roundTrip(ctx, req, max_body);
                           })}};
  internal::Authorities a;

  void SetUp() override {
    const launchstamp::Profile p = authority.profile();
    // The profile is captured by value, because the hook runs long after SetUp and its local p are
    // gone.
    a.request_stamp = [p](const base::Context& ctx, const http::Client* c, base::ByteView m) {
      return launchstamp::internal::Request(p, ctx, c, m);
    };
    a.verify_stamp = [p](base::ByteView s, base::ByteView b, base::ByteView m) {
      return launchstamp::internal::Verify(p, s, b, m);
    };
    a.verify_beacon = [this](uint64_t r, base::ByteView s) { return f.beacon.Verify(r, s); };
    // The beacon client's part: one round over the client's transport, checked.
    a.fetch_beacon = [this](const base::Context& ctx, const http::Client* c,
                            uint64_t round) -> base::Result<Bytes> {
      auto resp = EKV_TRY(c->Get(ctx,
                                 "https://" + std::string(launchbeacon::kApiHosts[0]) +
                                     "/v2/chains/" + std::string(launchbeacon::kChainHash) +
                                     "/rounds/" + std::to_string(round),
                                 2048));
      auto reply = EKV_TRY(json::Decode<BeaconReply>(base::AsText(resp.body)));
      // The round in the reply must be the one asked for, and the signature is then verified
      // against that same round, so neither a wrong label nor a wrong signature gets through.
      if (reply.round != round) return base::Fail(launchbeacon::ErrInvalidRound);
      Bytes sig = EKV_TRY(encoding::HexDecode(reply.signature));
      EKV_CHECK(f.beacon.Verify(round, sig));
      return sig;
    };
  }

  // Sorts requests by the start of their URL: the beacon's host is answered here, the authority's
  // endpoint goes out through curl, and anything else fails, so no test can reach an outside
  // network by mistake.
  base::Result<http::Response> roundTrip(const base::Context& ctx, const http::Request& req,
                                         size_t max_body) {
    const std::string beacon = "https://" + std::string(launchbeacon::kApiHosts[0]) + "/";
    if (req.url.starts_with(beacon)) {
      ++beacon_requests;
      // The round is what follows the last slash, so a URL ending in /rounds/42 gives 42. stoull
      // throws on text without digits; fetch_beacon builds this part with std::to_string.
      const uint64_t round = std::stoull(req.url.substr(req.url.rfind('/') + 1));
      const std::string body =
          base::Sprintf(R"({"round":%llu,"signature":"%s"})", (unsigned long long)round,
                        encoding::HexEncode(f.beacon.Sign(round)).c_str());
      return http::Response{.status = 200, .body = base::ToBytes(body)};
    }
    if (!req.url.starts_with(authority.endpoint)) return base::Fail("not a test address");
    return curl->RoundTrip(ctx, req, max_body);
  }

  // The path is the same on each call, so a second open within a test reads what the first one
  // stored.
  base::Result<Journal> open(int64_t start) {
    return internal::OpenJournal(a, tmp.Path("launch-v1"), f.journal, start, f.OperatorKey(),
                                 f.recipient, localfs::Os());
  }
};

TEST_F(CaptureTest, CapturesAPointThatChecksAndSurvivesReopen) {
  // The authority dates its stamps 2025-01-01T00:00:00Z, the boundary of hour 1.
  const int64_t start = 1735689600 - 3600;
  // With start at 1735686000, hour 1 falls on 1735686000 + 3600 = 1735689600, the very second this
  // mode stamps, so the result does not depend on the real clock.
  authority.Mode("generated-2025");
  {
    // The block ends this journal's life before the reopen below, so Has(1) there is answered from
    // disk and not from memory.
    auto j = open(start);
    ASSERT_TRUE(j) << j.error().Message();
    asio::io_context io;
    // Stays empty until the completion handler runs, which tells a capture that never finished
    // from one that failed.
    std::optional<base::Status> got;
    asio::co_spawn(
        io, j->CaptureAsync(base::Context::Background().WithTimeout(60s), &client, 1, &f.signer),
        [&](std::exception_ptr, base::Status s) { got = s; });
    io.run();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().Message();
    EXPECT_EQ(beacon_requests, 1);
  }
  auto j = open(start);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_TRUE(j->Has(1));
  EXPECT_TRUE(fs::exists(tmp.Path("launch-v1") + "/" + std::string(launchdisk::kFileName)));

  // Stamped now, long after hour 2's boundary: refused, nothing stored.
  authority.Mode("good");
  auto s = j->Capture(base::Context::Background().WithTimeout(60s), &client, 2, &f.signer);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrOutsideWindow)) << s.error().Message();
  EXPECT_FALSE(j->Has(2));
  // Checked in a freshly opened journal as well, so the refused point is neither in memory nor on
  // disk.
  EXPECT_FALSE(open(start)->Has(2));

  // The authority's failure comes back as it is.
  authority.Mode("signature-flipped");
  s = j->Capture(base::Context::Background().WithTimeout(60s), &client, 3, &f.signer);
  // The expected identity is launchstamp's own and not ErrOutsideWindow, so a caller can tell a
  // bad stamp from a late one.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(launchstamp::ErrInvalidStamp)) << s.error().Message();
  authority.Mode("good");
}

}  // namespace
}  // namespace ekv::launchproof
