// The monitor client: streams a validator's counters to a monitor server
// reached as an onion service, over TLS 1.3 pinned to the server's key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::onion {
class Participant;
}

namespace ekv::monitor {

using base::ByteView;
using base::Context;
using base::Result;
using base::Status;
using base::Task;

inline const base::Sentinel ErrInvalidProfile{
    "invalid Kestrowin Server profile for this test network"};
inline const base::Sentinel ErrUnexpectedKey{"unexpected monitor key"};

inline constexpr size_t kMaxProfile = 2048;
inline constexpr size_t kFrameBytes = 272;
inline constexpr size_t kFrameBytesV1 = 208;

// The monitor server profile.
struct Config {
  int64_t Version = 0;
  std::string Genesis;
  std::string Hostname;
  std::string ServerKey;  // 64 lowercase hexadecimal digits

  template <class V>
  void Fields(V& v) {
    v("kestrowin_monitor", Version);
    v("genesis", Genesis);
    v("hostname", Hostname);
    v("server_key", ServerKey);
  }
};

Result<Config> ParseConfig(ByteView data, std::string_view genesis);

// The counters of one frame, in wire order.
struct Sample {
  int64_t OpenMillis = 0, AdmitMillis = 0, WriteMillis = 0, ReceiptMillis = 0, ShardBytes = 0,
          ShardUnix = 0, FailureStage = 0, Target = 0, InBytes = 0, OutBytes = 0, Height = 0,
          Peers = 0, Uploading = 0, WaitPayment = 0, WaitBlock = 0, Retry = 0, StoredBytes = 0,
          AckBytes = 0, SentBytes = 0, LastBlockUnix = 0, QuorumWaitUnix = 0, LeaseRejectUnix = 0,
          QueueMillis = 0, AckMillis = 0, ProofMillis = 0,
          // the counters below travel on version 2 only
      RewardSinceUnix = 0, RewardCredits = 0, RewardMissed = 0, RewardGaps = 0, LastCreditUnix = 0,
          RoundMillis = 0, RoundUnix = 0, RoundStatus = 0;

  template <class V>
  void Fields(V& v) {
    v("openMillis", OpenMillis);
    v("admitMillis", AdmitMillis);
    v("writeMillis", WriteMillis);
    v("receiptMillis", ReceiptMillis);
    v("shardBytes", ShardBytes);
    v("shardUnix", ShardUnix);
    v("failureStage", FailureStage);
    v("target", Target);
    v("inBytes", InBytes);
    v("outBytes", OutBytes);
    v("height", Height);
    v("peers", Peers);
    v("uploading", Uploading);
    v("waitPayment", WaitPayment);
    v("waitBlock", WaitBlock);
    v("retry", Retry);
    v("storedBytes", StoredBytes);
    v("ackBytes", AckBytes);
    v("sentBytes", SentBytes);
    v("lastBlockUnix", LastBlockUnix);
    v("quorumWaitUnix", QuorumWaitUnix);
    v("leaseRejectUnix", LeaseRejectUnix);
    v("queueMillis", QueueMillis);
    v("ackMillis", AckMillis);
    v("proofMillis", ProofMillis);
    v("rewardSinceUnix", RewardSinceUnix);
    v("rewardCredits", RewardCredits);
    v("rewardMissed", RewardMissed);
    v("rewardGaps", RewardGaps);
    v("lastCreditUnix", LastCreditUnix);
    v("roundMillis", RoundMillis);
    v("roundUnix", RoundUnix);
    v("roundStatus", RoundStatus);
  }
};

using SampleFunc = std::function<Sample()>;
// Receives "unsupported", "connecting", "online" and "retry".
using StatusFunc = std::function<void(std::string_view)>;
using Seed = std::array<uint8_t, 32>;

// Runs until ctx or the participant ends. The seed makes the client's
// Ed25519 identity; the client's copies are wiped when it returns.
Task<void> RunClient(Context ctx, std::shared_ptr<onion::Participant> participant,
                     SampleFunc sample, StatusFunc status, Seed seed, Config config);

}  // namespace ekv::monitor
