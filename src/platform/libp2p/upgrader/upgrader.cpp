#include "platform/libp2p/upgrader/upgrader.hpp"

#include <functional>

#include "platform/libp2p/upgrader/multistream.hpp"

namespace ekv::libp2p {

Task<Status> NegotiateOne(ByteStream& s, bool initiator, std::string_view protocol) {
  Result<std::string> agreed = base::Fail(ErrMultistream);
  if (initiator) {
    std::vector<std::string> prefs{std::string(protocol)};
    agreed = co_await SelectProtocol(s, prefs);
  } else {
    std::function<bool(std::string_view)> match = [protocol](std::string_view p) {
      return p == protocol;
    };
    agreed = co_await NegotiateProtocol(s, match);
  }
  if (!agreed) co_return base::Fail(agreed.error());
  co_return base::Ok();
}

Task<Result<Upgraded>> Upgrade(asio::strand<asio::any_io_executor> strand,
                               std::shared_ptr<ByteStream> raw, const KeyPair& identity,
                               UpgradeOptions opts) {
  base::Watchdog wd(strand, opts.ctx, [raw] { raw->Abort(); });
  auto fail = [&](base::Error e) {
    raw->Abort();
    return wd.Fired() ? base::Error::Wrap("upgrade", wd.Err().error()) : e;
  };
  if (auto st = co_await NegotiateOne(*raw, opts.initiator, kNoiseProtocolId); !st)
    co_return base::Fail(fail(st.error()));
  NoiseOptions nopts;
  nopts.initiator = opts.initiator;
  nopts.expected_remote = opts.expected_remote;
  auto ns = co_await NoiseHandshake(raw, identity, std::move(nopts));
  if (!ns) co_return base::Fail(fail(ns.error()));
  std::shared_ptr<NoiseStream> secure = *ns;
  if (auto st = co_await NegotiateOne(*secure, opts.initiator, kYamuxProtocolId); !st)
    co_return base::Fail(fail(st.error()));
  Upgraded up;
  up.session = YamuxSession::New(strand, secure, opts.initiator, opts.yamux);
  up.secure = std::move(secure);
  co_return up;
}

}  // namespace ekv::libp2p
