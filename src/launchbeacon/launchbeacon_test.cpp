/*
 * Tests round arithmetic, signature checking and the failover between API hosts without touching
 * the network. A genuine signature for round 1000 serves as the known good value, and the failing
 * cases are mostly small changes to it or to the JSON around it. FakeBeacon stands in for the
 * transport: it passes each request to the handler of its host and records URLs and remaining
 * time, so the tests can tell from the number of requests whether a reply was taken or the next
 * host was asked.
 */
#include "launchbeacon/launchbeacon.hpp"

#include <gtest/gtest.h>

#include <map>

#include "launchbeacon/chain.hpp"

namespace ekv::launchbeacon {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using http::Response;

// A genuine signature of the chain, for round 1000.
constexpr std::string_view kSig1000 =
    "b44679b9a59af2ec876b1a6b1ad52ea9b1615fc3982b19576350f93447cb1125e342b73a8dd2bacbe47e4b6b6"
    "3ed5e39";

// Written apart from the decoder under test, so an error there cannot hide itself. It expects
// well-formed hex: a trailing odd digit is dropped.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back((uint8_t)std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

base::TimePoint AtUnix(int64_t s) { return base::TimePoint{std::chrono::seconds(s)}; }

// The cases sit on both sides of each change: one second before genesis is round 0, genesis opens
// round 1, and round 2 begins 3 seconds later. The last one checks a distant round: 2997 / 3 + 1 =
// 1000.
TEST(Round, Boundaries) {
  struct Case {
    int64_t unix;
    uint64_t round;
  } cases[] = {{0, 0},          {1692803366, 0}, {1692803367, 1},
               {1692803369, 1}, {1692803370, 2}, {1692803367 + 3 * 999, 1000}};
  for (const Case& c : cases) EXPECT_EQ(Round(AtUnix(c.unix)), c.round) << c.unix;
  // Fractions of a second round down, and times before 1970 are before the chain.
  EXPECT_EQ(Round(AtUnix(1692803370) - 1ns), 1u);
  EXPECT_EQ(Round(AtUnix(-5)), 0u);
}

// First shows that the untouched signature passes, so that each refusal below comes from the one
// thing its case changes.
TEST(Verify, GenuineAndForgedSignatures) {
  const Bytes sig = FromHex(kSig1000);
  EXPECT_TRUE(Verify(1000, sig));
  Bytes negated = sig;
  // Bit 0x20 of the first byte selects which of the two y values belongs to x. Flipping it turns
  // b4 into 94 and gives the negated point, which is still on the curve, so the pairing check has
  // to refuse it.
  negated[0] ^= 0x20;
  Bytes flags_cleared = sig;
  // Clears the top bit, which marks the compressed form: b4 becomes 34.
  flags_cleared[0] &= 0x7f;
  Bytes identity(48, 0);
  // c0 followed by zeros is the standard compressed encoding of the identity: the compression and
  // infinity flags are set.
  identity[0] = 0xc0;
  Bytes tail_changed = sig;
  // Turns the final byte from 39 into 38, which changes x while the length and flags stay right.
  tail_changed[47] ^= 1;
  struct Case {
    const char* name;
    uint64_t round;
    Bytes sig;
  } cases[] = {
      {"other round", 1001, sig},
      {"round zero", 0, sig},
      {"negated", 1000, negated},
      {"compression flag cleared", 1000, flags_cleared},
      {"identity", 1000, identity},
      {"changed byte", 1000, tail_changed},
      {"47 bytes", 1000, Bytes(sig.begin(), sig.end() - 1)},
      {"49 bytes", 1000,
       [&] {
         Bytes b = sig;
         b.push_back(0);
         return b;
       }()},
      {"empty", 1000, {}},
  };
  for (const Case& c : cases) {
    auto st = Verify(c.round, c.sig);
    // Must be an ASSERT, because the lines below read the error, which exists only on failure.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "invalid quicknet round or signature") << c.name;
    EXPECT_TRUE(st.error().Is(ErrInvalidRound)) << c.name;
  }
}

// A fake beacon: one handler per API host; every request is recorded.
struct FakeBeacon {
  using Handler = std::function<base::Result<Response>(const base::Context&, const http::Request&)>;
  // Keyed by bare host name, without scheme or path. A host with no entry answers with a transport
  // failure.
  std::map<std::string, Handler> hosts;
  std::vector<std::string> urls;
  // Runs parallel to urls, one entry per request; nullopt means that the request's context had no
  // deadline.
  std::vector<std::optional<base::SteadyClock::duration>> time_left;

  // The transport captures this, so the beacon must outlive the client and any use of it. With the
  // default of 0s the client adds no limit of its own, and the per-attempt deadline is what the
  // handler sees.
  http::Client Client(base::SteadyClock::duration timeout = 0s) {
    return http::Client({.transport = http::NewFuncTransport(
                             [this](const base::Context& ctx, const http::Request& req, size_t) {
                               urls.push_back(req.url);
                               EXPECT_EQ(req.method, "GET");
                               EXPECT_TRUE(req.body.empty());
                               if (ctx.Deadline()) {
                                 time_left.push_back(*ctx.Deadline() - base::SteadyClock::now());
                               } else {
                                 time_left.push_back(std::nullopt);
                               }
                               auto host = http::ParseUrl(req.url)->host;
                               auto it = hosts.find(host);
                               if (it == hosts.end())
                                 return base::Result<Response>(base::Fail("no such host"));
                               return it->second(ctx, req);
                             }),
                         .timeout = timeout});
  }
};

// Captures by value, so the handler owns its body and can give the same reply again.
FakeBeacon::Handler Status(int status, std::string body = "") {
  return [=](const base::Context&, const http::Request&) {
    return base::Result<Response>(Response{.status = status, .body = base::ToBytes(body)});
  };
}
FakeBeacon::Handler Ok(std::string body) { return Status(200, std::move(body)); }
// Fails below HTTP, as a refused connection would: there is no response and so no status code.
FakeBeacon::Handler Down(std::string why) {
  return [=](const base::Context&, const http::Request&) {
    return base::Result<Response>(base::Fail(why));
  };
}

// The signature is inserted without escaping, so it may hold JSON escapes of its own but no stray
// quotes.
std::string ReplyJson(uint64_t round, std::string_view sig) {
  return "{\"round\":" + std::to_string(round) + ",\"signature\":\"" + std::string(sig) + "\"}";
}

// Taken from the production list in its order, so the tests follow a change of host names. They
// need at least three entries.
const std::string kHost1(kApiHosts[0]), kHost2(kApiHosts[1]), kHost3(kApiHosts[2]);

// Only the first host has a handler, and a single recorded request shows that Fetch stops at the
// first valid signature.
TEST(Fetch, FirstHostAnswers) {
  FakeBeacon beacon;
  beacon.hosts[kHost1] = Ok(ReplyJson(1000, kSig1000));
  auto client = beacon.Client();
  auto sig = Fetch(base::Context(), &client, 1000);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(*sig, FromHex(kSig1000));
  ASSERT_EQ(beacon.urls.size(), 1u);
  EXPECT_EQ(beacon.urls[0],
            "https://" + kHost1 + "/v2/chains/" + std::string(kChainHash) + "/rounds/1000");
  // Each attempt carries its own 20-second deadline.
  ASSERT_TRUE(beacon.time_left[0]);
  EXPECT_LE(*beacon.time_left[0], 20s);
  // Some time passes between setting the deadline and reading it, so the test allows a range
  // instead of exactly 20 seconds.
  EXPECT_GT(*beacon.time_left[0], 15s);
}

// The client's 2 seconds are shorter than the 20 of an attempt, and the shorter limit must win.
// This fails if Fetch does not carry the time-out over to the client it builds for itself.
TEST(Fetch, ClientTimeOutStillApplies) {
  FakeBeacon beacon;
  beacon.hosts[kHost1] = Ok(ReplyJson(1000, kSig1000));
  auto client = beacon.Client(2s);
  ASSERT_TRUE(Fetch(base::Context(), &client, 1000));
  ASSERT_TRUE(beacon.time_left[0]);
  EXPECT_LE(*beacon.time_left[0], 2s);
}

// Covers both ways of failing, a transport error and an HTTP status other than 200, before the
// third host succeeds.
TEST(Fetch, FailsOverInOrder) {
  FakeBeacon beacon;
  beacon.hosts[kHost1] = Down("connection refused");
  beacon.hosts[kHost2] = Status(500, "oops");
  beacon.hosts[kHost3] = Ok(ReplyJson(1000, kSig1000));
  auto client = beacon.Client();
  auto sig = Fetch(base::Context(), &client, 1000);
  ASSERT_TRUE(sig) << sig.error().Message();
  ASSERT_EQ(beacon.urls.size(), 3u);
  EXPECT_TRUE(beacon.urls[0].starts_with("https://" + kHost1 + "/"));
  EXPECT_TRUE(beacon.urls[1].starts_with("https://" + kHost2 + "/"));
  EXPECT_TRUE(beacon.urls[2].starts_with("https://" + kHost3 + "/"));
}

// The second host always has a good reply, so Fetch returns the same signature in every case. What
// differs is the request count: 1 if the first host's reply was taken, 2 if it was refused.
TEST(Fetch, RefusedRepliesMoveOnToTheNextHost) {
  const std::string sig(kSig1000);
  const std::string pad_to = ReplyJson(1000, sig);
  auto padded = [&](size_t total) {
    // Whitespace inside the object keeps it valid JSON of exactly `total` bytes.
    std::string s = pad_to;
    // Inserts after the opening brace. The total must not be below the unpadded length, since the
    // unsigned subtraction would wrap; the plain reply is 125 bytes, so 2048 needs 1923 spaces.
    s.insert(1, std::string(total - s.size(), ' '));
    return s;
  };
  struct Case {
    const char* name;
    FakeBeacon::Handler first;
    bool accepted;  // whether the first host's reply is taken
  } cases[] = {
      {"reply for the next round", Ok(ReplyJson(1001, sig)), false},
      {"95 hex characters", Ok(ReplyJson(1000, sig.substr(0, 95))), false},
      {"97 hex characters", Ok(ReplyJson(1000, sig + "0")), false},
      {"non-hex character", Ok(ReplyJson(1000, std::string("g").append(sig, 1))), false},
      {"signature that does not verify", Ok(ReplyJson(1000, sig.substr(0, 94) + "38")), false},
      {"2049-byte reply", Ok(padded(2049)), false},
      {"not JSON", Ok("round=1000"), false},
      {"round as text", Ok("{\"round\":\"1000\",\"signature\":\"" + sig + "\"}"), false},
      {"round as fraction", Ok("{\"round\":1000.0,\"signature\":\"" + sig + "\"}"), false},
      {"round past 64 bits", Ok("{\"round\":18446744073709552616,\"signature\":\"" + sig + "\"}"),
       false},
      {"negative round", Ok("{\"round\":-1000,\"signature\":\"" + sig + "\"}"), false},
      {"round in exponent form", Ok("{\"round\":1e3,\"signature\":\"" + sig + "\"}"), false},
      {"signature as number", Ok("{\"round\":1000,\"signature\":1}"), false},
      {"signature with an escape",
       Ok("{\"round\":1000,\"signature\":\"\\u0062" + sig.substr(1) + "\"}"), true},
      {"trailing data", Ok(ReplyJson(1000, sig) + "x"), false},
      {"array", Ok("[1000]"), false},
      {"redirect", Status(302, ""), false},
      {"2048-byte reply", Ok(padded(2048)), true},
      {"extra keys",
       Ok("{\"round\":1000,\"randomness\":\"ab\",\"signature\":\"" + sig +
          "\",\"previous_signature\":null}"),
       true},
      {"key names in other case", Ok("{\"ROUND\":1000,\"Signature\":\"" + sig + "\"}"), true},
      {"upper-case hex",
       Ok(ReplyJson(1000,
                    [&] {
                      std::string u = sig;
                      for (char& c : u) c = (char)std::toupper((unsigned char)c);
                      return u;
                    }())),
       true},
  };
  for (const Case& c : cases) {
    FakeBeacon beacon;
    beacon.hosts[kHost1] = c.first;
    beacon.hosts[kHost2] = Ok(ReplyJson(1000, sig));
    auto client = beacon.Client();
    auto got = Fetch(base::Context(), &client, 1000);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, FromHex(sig)) << c.name;
    // Tells acceptance from failover, which the returned signature alone cannot do.
    EXPECT_EQ(beacon.urls.size(), c.accepted ? 1u : 2u) << c.name;
  }
}

// The first two hosts fail in other ways than the third, so the expected message can only come
// from the last failure. Each message is the fixed prefix, a colon and the cause.
TEST(Fetch, AllHostsFailingReportTheLastFailure) {
  const base::Sentinel err_link{"link down"};
  struct Case {
    const char* name;
    FakeBeacon::Handler last;
    std::string message;
  } cases[] = {
      {"status", Status(503, "busy"), "quicknet request failed: quicknet HTTP 503"},
      {"redirect", Status(301, ""), "quicknet request failed: quicknet HTTP 301"},
      {"invalid reply", Ok(ReplyJson(999, kSig1000)),
       "quicknet request failed: invalid quicknet round or signature"},
      {"transport",
       [&](const base::Context&, const http::Request&) {
         // Captures err_link by reference, which is sound because the sentinel outlives the
         // handlers within this test.
         return base::Result<Response>(base::Fail(err_link.With("timeout")));
       },
       "quicknet request failed: link down: timeout"},
  };
  for (const Case& c : cases) {
    FakeBeacon beacon;
    beacon.hosts[kHost1] = Status(500);
    beacon.hosts[kHost2] = Down("dns failure");
    beacon.hosts[kHost3] = c.last;
    auto client = beacon.Client();
    auto got = Fetch(base::Context(), &client, 1000);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    EXPECT_EQ(beacon.urls.size(), 3u) << c.name;
  }
  // The last failure stays recognisable through the wrapping.
  FakeBeacon beacon;
  for (const auto& h : {kHost1, kHost2, kHost3}) {
    beacon.hosts[h] = [&](const base::Context&, const http::Request&) {
      return base::Result<Response>(base::Fail(err_link.With("x")));
    };
  }
  auto client = beacon.Client();
  auto got = Fetch(base::Context(), &client, 1000);
  ASSERT_FALSE(got);
  // Callers can therefore test for the cause with Is and need not compare message texts.
  EXPECT_TRUE(got.error().Is(err_link));
}

// A null client, a client without transport and round 0 share one error. Round 0 is also what
// Round returns for times before genesis, so passing that on ends here.
TEST(Fetch, RequiresClientTransportAndRound) {
  FakeBeacon beacon;
  beacon.hosts[kHost1] = Ok(ReplyJson(1000, kSig1000));
  auto client = beacon.Client();
  http::Client no_transport({});
  const std::string want = "quicknet requires an explicit transport and a positive round";
  auto a = Fetch(base::Context(), nullptr, 1000);
  auto b = Fetch(base::Context(), &no_transport, 1000);
  auto c = Fetch(base::Context(), &client, 0);
  for (auto* r : {&a, &b, &c}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Message(), want);
  }
  // The client given with round 0 works and its first host has a reply, so an empty list shows
  // that the round was refused before anything was sent.
  EXPECT_TRUE(beacon.urls.empty());
}

// An ended context is reported as it is, without the prefix that failed requests get, so callers
// can tell their own cancellation from a beacon failure.
TEST(Fetch, EndedContextStopsTheLoopUnwrapped) {
  // Ended before the first attempt: nothing is sent.
  base::CancelSource cancelled;
  cancelled.Cancel();
  FakeBeacon beacon;
  beacon.hosts[kHost1] = Ok(ReplyJson(1000, kSig1000));
  auto client = beacon.Client();
  auto got = Fetch(cancelled.Get(), &client, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_TRUE(beacon.urls.empty());

  // Ended during the first attempt: the second host is never tried.
  base::CancelSource source;
  FakeBeacon during;
  // The handler cancels and then fails with an error of its own. The context check ahead of the
  // second attempt returns first, so the result reads as cancelled and not as aborted.
  during.hosts[kHost1] = [&](const base::Context&, const http::Request&) {
    source.Cancel();
    return base::Result<Response>(base::Fail("aborted"));
  };
  // This host would succeed if asked, so only the context check can keep the fetch from returning
  // a signature.
  during.hosts[kHost2] = Ok(ReplyJson(1000, kSig1000));
  auto client2 = during.Client();
  got = Fetch(source.Get(), &client2, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_EQ(during.urls.size(), 1u);

  // A deadline that has passed reads as such.
  FakeBeacon late;
  auto client3 = late.Client();
  // A negative time-out puts the deadline in the past from the start. No host has a handler, yet
  // the error must be the time-out and not a failed request.
  got = Fetch(base::Context().WithTimeout(-1s), &client3, 1000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrTimeout));
}

}  // namespace
}  // namespace ekv::launchbeacon
