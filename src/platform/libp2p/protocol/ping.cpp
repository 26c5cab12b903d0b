#include "platform/libp2p/protocol/ping.hpp"

#include "platform/crypto/crypto.hpp"

namespace ekv::libp2p {

Task<void> ServePing(YamuxStream& s, std::chrono::milliseconds idle) {
  uint8_t buf[kPingSize];
  while (true) {
    s.SetReadDeadline(std::chrono::steady_clock::now() + idle);
    if (!co_await ReadFull(s, buf)) break;
    if (!co_await s.Write(buf)) break;
  }
  s.Reset();
}

Task<Result<std::chrono::nanoseconds>> PingOnce(ByteStream& s) {
  auto payload = crypto::RandomBytes(kPingSize);
  if (!payload) co_return base::Fail(payload.error());
  auto start = std::chrono::steady_clock::now();
  if (auto st = co_await s.Write(*payload); !st) co_return base::Fail(st.error());
  Bytes echo(kPingSize);
  if (auto st = co_await ReadFull(s, echo); !st) co_return base::Fail(st.error());
  auto rtt = std::chrono::steady_clock::now() - start;
  if (echo != *payload) co_return base::Fail("ping: wrong echo");
  co_return rtt;
}

}  // namespace ekv::libp2p
