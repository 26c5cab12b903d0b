// The file route of one piece transfer. Base contexts carry no values, so a
// transfer's route travels beside its context in this argument type, which
// the node's data lanes read; a plain context converts to one without a
// route, whose lanes take the node's own setting.
#pragma once

#include <string>
#include <utility>

#include "platform/base/context.hpp"

namespace ekv::p2p {

class TransferContext : public base::Context {
 public:
  TransferContext() = default;
  TransferContext(base::Context ctx)  // NOLINT: every context is a transfer context
      : base::Context(std::move(ctx)) {}

 private:
  friend TransferContext WithFileRoute(base::Context ctx, std::string route);
  friend const std::string& FileRoute(const TransferContext& ctx);
  std::string route_;
};

// ctx carrying route ("tor", "auto" or "relay"; the lanes refuse any other
// text with "invalid file route"). An empty route carries none.
inline TransferContext WithFileRoute(base::Context ctx, std::string route) {
  TransferContext out(std::move(ctx));
  out.route_ = std::move(route);
  return out;
}

// The route ctx carries; empty when it carries none.
inline const std::string& FileRoute(const TransferContext& ctx) { return ctx.route_; }

}  // namespace ekv::p2p
