// The node as the rewards engine's verifier: proof requests go to hosts over
// the shard protocol's control lanes.
#pragma once

#include <memory>

#include "p2p/node.hpp"
#include "rewards/chain.hpp"

namespace ekv::p2p {

class NodeVerifier final : public rewards::Verifier, public rewards::BatchVerifier {
 public:
  explicit NodeVerifier(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Task<Result<proof::Proof>> RequestProof(Context ctx, std::string peer, std::string hash,
                                          uint32_t index) override {
    return node_->RequestProof(std::move(ctx), std::move(peer), std::move(hash), index);
  }
  Task<Result<std::vector<proof::Proof>>> RequestProofs(Context ctx, std::string peer,
                                                        std::string hash,
                                                        std::vector<uint32_t> indices) override {
    return node_->RequestProofs(std::move(ctx), std::move(peer), std::move(hash),
                                std::move(indices));
  }

 private:
  std::shared_ptr<Node> node_;
};

}  // namespace ekv::p2p
