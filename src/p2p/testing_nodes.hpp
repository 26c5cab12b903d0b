// Test support: nodes on one event loop, with a vault for the ones that store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "localfs/fault_fs.hpp"
#include "p2p/node.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "storage/vault.hpp"

namespace ekv::p2p::testing {

// A vault at path with room for `slots` pieces, or none after a failure.
inline std::unique_ptr<storage::Deroz> smallVault(const std::string& path, size_t slots) {
  auto vault = storage::Deroz::Create(path, storage::kHeaderSize + slots * storage::kSlotStride);
  EXPECT_TRUE(vault) << vault.error().Message();
  return vault ? std::move(*vault) : nullptr;
}

// A fixture whose nodes share one loop. They are closed before the vault and
// the loop go; a fixture with tasks of its own that hold a node ends those
// first and then calls closeNodes().
class NodeFixture : public ::testing::Test {
 protected:
  ~NodeFixture() override { closeNodes(); }

  void closeNodes() {
    for (auto& n : nodes_) loop_.Run(n->Close());
    nodes_.clear();
  }
  Result<std::shared_ptr<Node>> tryStart(NodeConfig cfg, Context ctx = {},
                                         TraversalTimings timings = {}) {
    auto n = loop_.Run(Node::New(ctx, std::move(cfg), timings));
    if (n) nodes_.push_back(*n);
    return n;
  }
  // The tests cannot go on without it: a failure ends the binary.
  std::shared_ptr<Node> start(NodeConfig cfg, TraversalTimings timings = {}) {
    auto n = tryStart(std::move(cfg), {}, timings);
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      std::abort();
    }
    return *n;
  }
  Status connect(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to) {
    return loop_.Run(
        from->Connect(base::WithTimeout(std::chrono::seconds(10)), to->Addresses().at(0)));
  }
  // The fixture's vault of `slots` pieces, made on first use.
  storage::Deroz* vault(size_t slots = 8) {
    if (!vault_) vault_ = smallVault(dir_.Path("vault.dat"), slots);
    return vault_.get();
  }

  localfs::testing::TempDir dir_{"ekv-p2p"};
  std::unique_ptr<storage::Deroz> vault_;
  libp2p::testing::Loop loop_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace ekv::p2p::testing
