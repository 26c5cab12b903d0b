/*
 * Exercises the whole life of a node on real temporary directories: creation, unlock, stop, and
 * what each leaves behind when it fails or is killed. Coroutines of the service run on an
 * IoThreads loop while RunOn hands their result back to the test thread, which then looks at both
 * the files on disk and the service's fields under mu_. File operations of the service pass
 * through a sparse disk into a fault file system, whose hook can fail or count them and whose
 * record gives their order. Tests of unlocking start from a node that was created and closed once,
 * so they begin with a complete directory and nothing running. The killed creations run in a child
 * process of this same binary, because SIGKILL would take the test itself down.
 */
#include "app/lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/catalog/testing.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/monitor/monitor.hpp"
#include "app/repair/owner.hpp"
#include "app/route/route.hpp"
#include "app/transfer/flows.hpp"
#include "app/upload/upload.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "p2p/priority.hpp"
#include "platform/base/pool.hpp"
#include "platform/json/json.hpp"
#include "repair/tracker.hpp"
#include "storage/vault.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using localfs::testing::FaultFs;
using localfs::testing::Op;

// Sits exactly on kMinPasswordBytes, so each creation that succeeds with it also shows that the
// limit is inclusive; the 11-byte password in the refusal table is the other side of it.
constexpr std::string_view kLifecyclePassword = "correct-pony";  // 12 bytes

// Gives the last component only, and an empty string for an empty path, so an operation without a
// second path never matches a file name.
std::string name(const std::string& path) { return std::filesystem::path(path).filename(); }

// A service directory under the fault file system, seen through the sparse
// disk so that a vault's zero fill costs the fault file system no memory.
struct Node {
  // Declaration order matters here: members go in reverse, so the service is destroyed first, then
  // the sparse disk it writes through, then the fault file system under that, and the directory
  // last.
  localfs::testing::TempDir dir{"ekv-life"};
  FaultFs fs;
  testing::SparseDisk sparse{fs};
  std::unique_ptr<Service> svc;
  // Port 0 lets the system pick a free port, so several nodes can listen in one process. The
  // variable is process-wide and is set before the service is built.
  explicit Node(ServiceOptions o = {}) {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    // The service gets a plain pointer into this object, so a Node must stay at its address for as
    // long as its service lives.
    o.fs = &sparse;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
  }
  // Asks the real directory, past both file system layers, so the answer does not depend on a hook
  // that is armed.
  bool has(std::string_view file) { return std::filesystem::exists(dir.Path(std::string(file))); }
};

// The order in which the final names appear.
std::vector<std::string> namesMade(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  for (const Op& op : ops) {
    // A link or a rename is what gives a finished file its final name; creating and writing a
    // temporary file is passed over, and so is an operation that failed.
    if (op.failed || (op.kind != Op::kLink && op.kind != Op::kRename)) continue;
    std::string n = name(op.to);
    // Keeps the first appearance only. With renames to a, b, a the result is a, b, so a file
    // rewritten later does not change the order under test.
    if (std::ranges::find(out, n) == out.end()) out.push_back(n);
  }
  return out;
}

TEST(CreateNode, NewDevelopmentNetworkWritesItsFilesInOrder) {
  base::IoThreads io;
  Node n;
  auto preview = support::RunOn(io, GenerateWallet(*n.svc, {}));
  ASSERT_TRUE(preview) << preview.error().Message();
  auto state =
      support::RunOn(io, StartNode(*n.svc, {}, std::string(kLifecyclePassword), 5, "", ""));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->screen, "dashboard");
  EXPECT_EQ(state->address, preview->address);

  std::vector<std::string> made = namesMade(n.fs.Ops());
  std::vector<std::string> ours;
  // A start makes other files too, and their place is not fixed here; only the four that make up a
  // node are compared.
  for (const std::string& f : made) {
    if (f == "vault.dat" || f == "wallet.enc" || f == "ledger.json" || f == "node.json") {
      ours.push_back(f);
    }
  }
  // "node.json" coming last is the rule to keep: a directory that has it also has the vault, the
  // wallet and the ledger, and the tests of interrupted creation depend on that.
  EXPECT_EQ(ours,
            (std::vector<std::string>{"vault.dat", "wallet.enc", "ledger.json", "node.json"}));

  auto cfg = readNodeConfig(n.dir.path());
  ASSERT_TRUE(cfg);
  const ledger::Config& g = cfg->network.ledger;
  ASSERT_TRUE(g.ChainID.starts_with("ekv-dev-")) << g.ChainID;
  // The prefix "ekv-dev-" is 8 characters long, so what remains is the identifier, which must be
  // 32 lower-case hex digits.
  const std::string id = g.ChainID.substr(8);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << g.ChainID;
  EXPECT_EQ(g.GenesisTime % 3600, 0);
  EXPECT_EQ(cfg->allocation, 5 * kBytesPerGB);
  {
    // The service's fields are read under its mutex, and the block gives the mutex back before
    // Close. RunOn waits on this thread for work done on another, so holding the lock across it
    // could leave both waiting.
    std::lock_guard lk(n.svc->mu_);
    ASSERT_TRUE(n.svc->node_);
    EXPECT_EQ(cfg->network.authority_peer_id, n.svc->node_->ID());
    EXPECT_TRUE(n.svc->engine_) << "the pinned validator builds its engine";
    EXPECT_FALSE(n.svc->pending_);
  }
  // Skips the 10 characters that stand before the text of a log line, then compares the rest with
  // the whole message.
  EXPECT_EQ(n.svc->logLines().back().substr(10), kNodeStartedLine);
  EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
}

TEST(CreateNode, RefusalsBeforeAnyFileIsWritten) {
  base::IoThreads io;
  NetworkConfig pair;
  // The prefix alone makes this a pair network for the allocation check, which raises the minimum
  // from 5 to 10 GB; the rest of the configuration can stay at its defaults because the start is
  // refused early.
  pair.ledger.ChainID = std::string(ledger::kPairPrefix) + "f0-000000000000000000000000";
  struct Case {
    const char* what;
    std::string password;
    int64_t gb;
    bool pair_network;
    bool stale_ledger;
    std::string want;
  };
  // Each value lies one step outside its limit: 11 bytes against 12, 4 GB against 5, 16001 against
  // 16000, and 9 against the pair network's 10. One row breaks one rule, so the message tells
  // which check answered.
  const Case cases[] = {
      {"11-byte password", "eleven-byte", 5, false, false,
       "choose a password of at least 12 characters"},
      {"4 GB", std::string(kLifecyclePassword), 4, false, false,
       "allocation must be 5 through 16000 decimal GB"},
      {"16001 GB", std::string(kLifecyclePassword), 16001, false, false,
       "allocation must be 5 through 16000 decimal GB"},
      {"9 GB on the pair network", std::string(kLifecyclePassword), 9, true, false,
       "allocation must be 10 through 16000 decimal GB"},
      {"a stale ledger", std::string(kLifecyclePassword), 5, false, true,
       "existing node state detected; unlock it instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions o;
    if (c.pair_network) o.fixed_network = pair;
    Node n(o);
    if (c.stale_ledger) {
      // An empty file is enough, since the presence of a ledger is what refuses the creation, not
      // its content. Generating a wallet still succeeds beside it, and only StartNode refuses.
      ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path("ledger.json"), {}));
    }
    ASSERT_TRUE(support::RunOn(io, GenerateWallet(*n.svc, {})));
    auto state = support::RunOn(io, StartNode(*n.svc, {}, c.password, c.gb, "", ""));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().Message(), c.want);
    EXPECT_FALSE(n.has("vault.dat"));
    EXPECT_FALSE(n.has("wallet.enc"));
  }
  {
    SCOPED_TRACE("no pending wallet");
    Node n;
    // No phrase was generated or restored in this directory, so the start has no wallet to save,
    // although password and size are both valid.
    auto state =
        support::RunOn(io, StartNode(*n.svc, {}, std::string(kLifecyclePassword), 5, "", ""));
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().Is(ErrNoPending));
  }
}

// The pending wallet is a single slot: generating again replaces it, and the first phrase can no
// longer reach the disk through StartNode.
TEST(CreateNode, GeneratingTwiceKeepsOnlyTheSecondWallet) {
  base::IoThreads io;
  Node n;
  auto first = support::RunOn(io, GenerateWallet(*n.svc, {}));
  auto second = support::RunOn(io, GenerateWallet(*n.svc, {}));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->mnemonic, second->mnemonic);
  ASSERT_TRUE(
      support::RunOn(io, StartNode(*n.svc, {}, std::string(kLifecyclePassword), 5, "", "")));
  // Reads the saved file itself rather than asking the service, so the address proves which wallet
  // was written.
  auto w = wallet::Load(n.dir.Path("wallet.enc"), kLifecyclePassword);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Address(), second->address);
  // A saved wallet is unlocked, never replaced.
  ASSERT_TRUE(support::RunOn(io, Close(*n.svc)));
  // The first phrase is valid but belongs to another wallet, so accepting it here would put a
  // different wallet over the saved one.
  auto again = support::RunOn(io, RestoreWallet(*n.svc, {}, first->mnemonic));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrWalletExists));
}

// Fails every change of a file whose name begins with prefix, once armed.
void failWrites(FaultFs& fs, std::string prefix) {
  // The hook answers 0 to let an operation go on or an errno to fail it. Both paths are compared
  // because a rename carries the final name in its target, and the prefix is captured by value
  // because the hook outlives this call. Reads are left alone.
  fs.hook = [prefix](const Op& op) {
    const bool named = name(op.path).starts_with(prefix) || name(op.to).starts_with(prefix);
    return op.Changes() && named ? EIO : 0;
  };
}

TEST(CreateNode, FailedCreationLeavesNoFileAndCanBeRetried) {
  base::IoThreads io;
  struct Case {
    const char* what;
    std::string fail_prefix;  // the first write that fails
    bool new_wallet;          // the retry uses another pending wallet
  };
  // Creation makes the vault, the wallet, the ledger and the configuration in that order. Failing
  // "ledger.json" therefore stops it with two files made, and failing "node.json" stops it at the
  // last step, when there is the most to undo.
  const Case cases[] = {
      {"after wallet.enc, same wallet", "ledger.json", false},
      {"after wallet.enc, another wallet", "ledger.json", true},
      {"after the start, same wallet", "node.json", false},
      {"after the start, another wallet", "node.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node n;
    ASSERT_TRUE(support::RunOn(io, GenerateWallet(*n.svc, {})));
    failWrites(n.fs, c.fail_prefix);
    auto failed =
        support::RunOn(io, StartNode(*n.svc, {}, std::string(kLifecyclePassword), 5, "", ""));
    ASSERT_FALSE(failed);
    // Besides the four node files this names what a start may add and the creation marker itself.
    // Anything left over could make the retry look like an existing node.
    for (const char* f : {"vault.dat", "wallet.enc", "ledger.json", "node.json",
                          "routing-hints.json", "coordinator.enc", "committee", "solo-rewards",
                          "wallet-contacts.json", "node-creation.json"}) {
      EXPECT_FALSE(n.has(f)) << f;
    }
    {
      std::lock_guard lk(n.svc->mu_);
      EXPECT_FALSE(n.svc->node_);
      // The pending wallet survives the failure, so the rows with the same wallet can retry
      // without asking for the phrase again.
      EXPECT_TRUE(n.svc->pending_);
    }
    // The fault has to be disarmed first, or the retry would fail at the same file.
    n.fs.hook = nullptr;
    if (c.new_wallet) {
      ASSERT_TRUE(support::RunOn(io, GenerateWallet(*n.svc, {})));
    }
    auto retried =
        support::RunOn(io, StartNode(*n.svc, {}, std::string(kLifecyclePassword), 5, "", ""));
    ASSERT_TRUE(retried) << retried.error().Message();
    auto cfg = readNodeConfig(n.dir.path());
    ASSERT_TRUE(cfg);
    {
      std::lock_guard lk(n.svc->mu_);
      // The configuration must name the node of the retry. An identity kept from the failed
      // attempt would show here, above all in the rows where the second wallet differs from the
      // first.
      EXPECT_EQ(cfg->network.authority_peer_id, n.svc->node_->ID());
    }
    EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
  }
}

// A node that was created and closed, ready to unlock. The loop belongs to the derived struct, so
// it is destroyed before the service in the base. The constructor uses EXPECT because gtest's
// fatal assertions return from the function and cannot be used in a constructor.
struct Created : Node {
  base::IoThreads io;
  explicit Created(ServiceOptions o = {}) : Node(std::move(o)) {
    EXPECT_TRUE(support::RunOn(io, GenerateWallet(*svc, {})));
    EXPECT_TRUE(
        support::RunOn(io, StartNode(*svc, {}, std::string(kLifecyclePassword), 5, "", "")));
    EXPECT_TRUE(support::RunOn(io, Close(*svc)));
  }
  // Waits for the background half of UnlockDesktop by asking for the state until starting is
  // false. Call it only after UnlockDesktop has answered: before that starting is false as well,
  // and the state returned would be the one from before the unlock.
  State settled() {
    for (;;) {
      State st = currentState(*svc);
      if (!st.starting) return st;
      std::this_thread::yield();
    }
  }
};

TEST(UnlockNode, DesktopUnlockAnswersAtOnceAndFinishesBehind) {
  Created n;
  {
    SCOPED_TRACE("wrong password");
    // The password is checked before the answer, so a wrong one is reported by the call itself and
    // no background start is left behind.
    auto st = support::RunOn(n.io, UnlockDesktop(*n.svc, {}, "not-the-password"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(wallet::ErrWrongPassword));
    EXPECT_FALSE(currentState(*n.svc).starting);
  }
  {
    SCOPED_TRACE("a good unlock");
    auto st = support::RunOn(n.io, UnlockDesktop(*n.svc, {}, std::string(kLifecyclePassword)));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st->starting);
    EXPECT_TRUE(st->sync_pending);
    EXPECT_EQ(st->screen, "dashboard");
    EXPECT_EQ(st->status, "Checking local ledger");
    // The capacity is already the 5 GB saved at creation, although the start has not finished and
    // the ledger is still being checked.
    EXPECT_EQ(st->capacity, 5 * kBytesPerGB);
    State done = n.settled();
    EXPECT_EQ(done.startup_error, "");
    EXPECT_EQ(done.screen, "dashboard");
    EXPECT_EQ(n.svc->logLines().back().substr(10), kUnlockedLine);
    EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
    State closed = currentState(*n.svc);
    // A closed node with a saved wallet goes back to "unlock"; a directory that never had one
    // shows "setup" instead.
    EXPECT_EQ(closed.screen, "unlock");
    std::lock_guard lk(n.svc->mu_);
    EXPECT_EQ(n.svc->file_route_, "tor");
    EXPECT_FALSE(n.svc->node_);
    EXPECT_FALSE(n.svc->bulk_);
  }
  {
    SCOPED_TRACE("a corrupt ledger");
    // The JSON breaks off in the middle, so the ledger cannot load. The wallet still opens, which
    // is why the call succeeds and the failure appears only later, in startup_error.
    ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path("ledger.json"), base::AsBytes("{\"x\":")));
    auto st = support::RunOn(n.io, UnlockDesktop(*n.svc, {}, std::string(kLifecyclePassword)));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st->starting);
    State done = n.settled();
    EXPECT_TRUE(done.startup_error.starts_with(kStartFailedPrefix)) << done.startup_error;
    EXPECT_EQ(done.screen, "unlock");
    // Closing after a failed start must also succeed, even though no node came up.
    EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  }
}

TEST(UnlockNode, UnlockCyclesLeaveNothingRunning) {
  Created n;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto st = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
    ASSERT_TRUE(st) << st.error().Message();
    // A second unlock is refused while the node runs, and must not disturb it: the Close that
    // follows still has a whole node to stop.
    auto again = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrUnlockRunning));
    ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  }
}

// When the vault and the configuration disagree on the size, the vault wins: the node was created
// with 5 GB, the file is grown to 6, and unlocking reports 6 and writes it back to "node.json".
TEST(UnlockNode, AVaultEnlargedOutsideCorrectsTheAllocation) {
  Created n;
  {
    // The shared pointer is built from an empty owner, so it refers to the sparse disk without
    // owning it; the Node keeps it, and dropping the vault must not delete it.
    auto vault = storage::Deroz::Open(n.dir.Path("vault.dat"), std::shared_ptr<localfs::FileSystem>(
                                                                   std::shared_ptr<void>(), &n.sparse));
    ASSERT_TRUE(vault);
    base::Status grown = (*vault)->Resize({}, 6 * kBytesPerGB);
    ASSERT_TRUE(grown) << grown.error().Message();
    // The vault holds a lock on its file, so it has to be closed before the service can open it.
    ASSERT_TRUE((*vault)->Close());
  }
  auto st = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->capacity, 6 * kBytesPerGB);
  auto cfg = readNodeConfig(n.dir.path());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->allocation, 6 * kBytesPerGB);
  EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
}

TEST(UnlockNode, ALedgerOfAnotherNetworkLeavesNothingRunning) {
  Created n;
  // Takes the steps of an unlock one by one, so that a ledger of another network can be put
  // between opening the wallet and starting.
  auto opened = support::RunOn(n.io, openWallet(*n.svc, std::string(kLifecyclePassword)));
  ASSERT_TRUE(opened) << opened.error().Message();
  ledger::Config other = opened->cfg.network.ledger;
  // The chain ID has the right form, the prefix and 32 hex digits, but names another chain. The
  // ledger is therefore valid in itself and only its genesis commitment differs.
  other.ChainID = "ekv-dev-" + std::string(32, 'a');
  auto foreign = ledger::Ledger::New(other);
  ASSERT_TRUE(foreign);
  auto vault = storage::Deroz::Open(n.dir.Path("vault.dat"), std::shared_ptr<localfs::FileSystem>(
                                                                 std::shared_ptr<void>(), &n.sparse));
  ASSERT_TRUE(vault);
  std::shared_ptr<storage::Deroz> v = std::move(*vault);
  // A copy of the vault pointer goes into the parts and v stays here, because a failed start
  // leaves the vault to its caller.
  StartParts parts{.wallet = opened->wallet,
                   .vault = v,
                   .ledger = std::shared_ptr<ledger::Ledger>(std::move(*foreign)),
                   .cfg = opened->cfg};
  base::Status st = support::RunOn(n.io, start(*n.svc, std::move(parts)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLedgerGenesis));
  {
    std::lock_guard lk(n.svc->mu_);
    EXPECT_FALSE(n.svc->node_);
    EXPECT_FALSE(n.svc->rpc_);
    EXPECT_FALSE(n.svc->cancel_);
  }
  // The test closes the vault itself after the failure; its lock would otherwise keep the unlock
  // below from opening the file.
  ASSERT_TRUE(v->Close());
  // The start took nothing that a later unlock needs.
  EXPECT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
}

TEST(CreateNode, APowerCutAfterCreationLosesNothing) {
  Created n;
  // Undoes what was written but not made durable. The unlock afterwards works only if creation
  // synced its files and their names before it answered.
  n.fs.PowerCut();
  auto st = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
}

TEST(StopNode, ReportsAVaultItCouldNotClose) {
  Created n;
  ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  // Only the close of the vault fails; other files, and other operations on the vault, go through,
  // so the error that Close returns can come from nowhere else.
  n.fs.hook = [](const Op& op) {
    return op.kind == Op::kClose && name(op.path) == "vault.dat" ? EIO : 0;
  };
  base::Status closed = support::RunOn(n.io, Close(*n.svc));
  // Cleared before the next cycle, whose own Close would fail in the same way.
  n.fs.hook = nullptr;
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Message().find("vault.dat"), std::string::npos)
      << closed.error().Message();
  // The descriptor and its lock went all the same.
  ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
}

TEST(CreateNode, AMarkerBesideAWholeNodeKeepsTheNode) {
  Created n;
  // Killed after "node.json" was durable, before the marker went; a file of
  // the marker's list is there too (this node does not use a contact book).
  ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path("wallet-contacts.json"), base::AsBytes("{}")));
  // The marker lists the contact file as something an interrupted creation would have to remove.
  // With "node.json" present the creation counts as finished, so the list must not be acted on.
  ASSERT_TRUE(
      localfs::AtomicWrite(n.dir.Path(std::string(kCreationMarkerFile)),
                           base::AsBytes("{\"start_entries\":[\"wallet-contacts.json\"]}")));
  // Asking for a new wallet is what makes the service look at the marker here: it drops the
  // marker, keeps every file of the node, and refuses because a wallet exists.
  auto w = support::RunOn(n.io, GenerateWallet(*n.svc, {}));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrWalletExists));
  EXPECT_FALSE(n.has(kCreationMarkerFile));
  for (const char* f :
       {"vault.dat", "wallet.enc", "ledger.json", "node.json", "wallet-contacts.json"}) {
    EXPECT_TRUE(n.has(f)) << f;
  }
  EXPECT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
}

TEST(TorRunFolders, GoAtStopAndWhenAKilledProcessLeftThemAtTheNextStart) {
  Created n;
  // Makes a run folder with an empty "torrc" in it, so that removing it has to deal with a folder
  // that is not empty.
  auto make = [&](const std::string& rel) {
    std::filesystem::create_directories(n.dir.Path(rel));
    ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path(rel + "/torrc"), {}));
  };
  make("tor-client/session-KILLEDRUN");
  // The cached file lies beside the session folders and must survive both clean-ups, so the
  // removal may not take the whole "tor-client" folder.
  ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path("tor-client/cached-certs"), base::AsBytes("c")));
  ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  EXPECT_FALSE(n.has("tor-client/session-KILLEDRUN"));
  EXPECT_TRUE(n.has("tor-client/cached-certs"));
  // Made while the node runs, after the clean-up of the start, so only the stop can be what
  // removes it.
  make("tor-client/session-THISRUN");
  EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  EXPECT_FALSE(n.has("tor-client/session-THISRUN"));
  EXPECT_TRUE(n.has("tor-client/cached-certs"));
}

TEST(NodeParts, StartInstallsWhatTheLoadersGiveAndAFailedLoadStartsNothing) {
  Created n;
  {
    SCOPED_TRACE("the empty forms");
    ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
    {
      std::lock_guard lk(n.svc->mu_);
      EXPECT_TRUE(n.svc->tracker_);
      EXPECT_TRUE(n.svc->payments_);
      EXPECT_EQ(n.svc->file_route_, "tor");
    }
    EXPECT_EQ(MonitorStatus(*n.svc), "unsupported") << "a node without a test seat";
    ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  }
  auto tracker = std::make_shared<UptimeTracker>();
  auto queue = std::make_shared<PaymentQueue>();
  // Hands out the same object at each call, so comparing pointers shows that the start installed
  // exactly what the loader gave and not a copy or a part of its own.
  n.svc->loaders_.tracker = [&](Service&) -> base::Result<std::shared_ptr<UptimeTracker>> {
    return tracker;
  };
  n.svc->loaders_.payments =
      [&](Service&, const wallet::Wallet&,
          const ledger::Config&) -> base::Result<std::shared_ptr<PaymentQueue>> { return queue; };
  n.svc->loaders_.monitor = [](Service&) { return std::string("linked"); };
  n.svc->loaders_.file_route = [](Service&) { return std::string("direct"); };
  {
    SCOPED_TRACE("loaded parts");
    ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
    {
      std::lock_guard lk(n.svc->mu_);
      EXPECT_EQ(n.svc->tracker_, tracker);
      EXPECT_EQ(n.svc->payments_, queue);
      EXPECT_EQ(n.svc->file_route_, "direct");
    }
    EXPECT_EQ(MonitorStatus(*n.svc), "linked");
    ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));
    // The loader's answer counts only while a node runs; after the stop the status is
    // "unsupported" again although the loader is still set.
    EXPECT_EQ(MonitorStatus(*n.svc), "unsupported");
    std::lock_guard lk(n.svc->mu_);
    // The two parts differ in lifetime: the tracker stays in the service from one run to the next,
    // while the payment queue, loaded for one wallet and one ledger configuration, goes with the
    // node.
    EXPECT_EQ(n.svc->tracker_, tracker) << "the tracker outlives a stop";
    EXPECT_FALSE(n.svc->payments_);
    EXPECT_EQ(n.svc->file_route_, "tor");
  }
  const struct {
    const char* what;
    bool tracker_fails;
  } failures[] = {{"the tracker", true}, {"the payment queue", false}};
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    // Saved before one loader is broken and put back after the failure, so each row breaks a
    // single part and the unlock at its end shows that the failed start holds nothing.
    auto saved = n.svc->loaders_;
    // Takes any arguments and returns a plain failure. The lambdas around it name their return
    // type, so the same failure converts to the result of either loader.
    auto broken = [](auto&&...) { return base::Fail("unreadable"); };
    if (c.tracker_fails) {
      n.svc->loaders_.tracker = [=](Service& s) -> base::Result<std::shared_ptr<UptimeTracker>> {
        return broken(s);
      };
    } else {
      n.svc->loaders_.payments = [=](Service& s, const wallet::Wallet&, const ledger::Config&)
          -> base::Result<std::shared_ptr<PaymentQueue>> { return broken(s); };
    }
    auto st = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unreadable");
    {
      std::lock_guard lk(n.svc->mu_);
      EXPECT_FALSE(n.svc->node_);
      EXPECT_FALSE(n.svc->rpc_);
    }
    n.svc->loaders_ = saved;
    ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
    ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  }
}

TEST(NodeParts, TheTrackerIsTheSavedUptimeRecordAndACorruptOneFailsTheStart) {
  Created n;
  // Gives an empty string when the file cannot be read or exceeds 1 MiB, hence the check below
  // that the sample is not empty before anything is compared with it.
  auto read = [](const std::string& path) {
    auto bytes = localfs::Read(path, 1 << 20);
    return bytes ? base::ToString(*bytes) : std::string();
  };
  const std::string saved = read(std::string(EKV_SOURCE_DIR) + "/src/repair/golden/uptime.json");
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path("uptime.json"), base::AsBytes(saved)));
  ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  {
    std::lock_guard lk(n.svc->mu_);
    repair::Tracker* t = n.svc->tracker_->record();
    ASSERT_NE(t, nullptr);
    // Saved under another name, so the service's own record is left alone. The comparison after it
    // is byte for byte: loading and saving may not change the record.
    ASSERT_TRUE(t->Save(n.dir.Path("again.json")));
  }
  EXPECT_EQ(read(n.dir.Path("again.json")), saved);
  ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));

  // Written only after the stop, because a running node saves its uptime record itself and could
  // replace this one. The text is valid JSON but not a valid record, and the start must fail
  // instead of beginning with an empty one.
  ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path("uptime.json"),
                                   base::AsBytes(R"({"version":2,"peers":{}})")));
  auto st = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid tracker state");
  std::lock_guard lk(n.svc->mu_);
  EXPECT_FALSE(n.svc->node_);
}

TEST(NodeParts, StartAppliesTheSavedFileRouteAndStopGoesBackToTor) {
  ServiceOptions o;
  o.public_testnet = true;
  Created n(std::move(o));
  std::string genesis;
  {
    std::lock_guard lk(n.svc->mu_);
    genesis = n.svc->cfg_.network.genesis_id;
  }
  ASSERT_EQ(genesis.size(), 64u);
  // The saved choice carries the genesis ID of its network after the route, so it is built from
  // this node's own configuration.
  ASSERT_TRUE(
      localfs::AtomicWrite(n.dir.Path("file-transport-v1"), base::AsBytes("v2:relay:" + genesis)));
  ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  // This reference keeps the node object alive past Close, which drops the service's own, so its
  // route can still be asked for after the stop.
  std::shared_ptr<p2p::Node> node;
  {
    std::lock_guard lk(n.svc->mu_);
    node = n.svc->node_;
    EXPECT_EQ(n.svc->file_route_, "relay");
  }
  ASSERT_TRUE(node);
  EXPECT_EQ(GetFileTransport(*n.svc), "relay");
  EXPECT_EQ(node->FileRoute(), "relay");
  // The route's name alone would not show that anything serves it, so the host's protocol list is
  // searched for the relay protocol as well.
  const std::vector<std::string> served = node->Host()->Protocols();
  EXPECT_NE(std::ranges::find(served, node->relayHopID()), served.end()) << "relay service on";
  ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  EXPECT_EQ(node->FileRoute(), "tor");
  EXPECT_EQ(GetFileTransport(*n.svc), "unsupported");
  std::lock_guard lk(n.svc->mu_);
  EXPECT_EQ(n.svc->file_route_, "tor");
}

// The result is kept inside the coroutine: passed through co_spawn's
// completion, g++ 12 at -O2 warns that the Error inside it may be used
// uninitialized.
base::Task<void> acquireInto(BulkFlow* flow, base::Context ctx, std::optional<base::Status>* out) {
  // The result is written only when the acquisition ends, so an empty optional means it is still
  // waiting. The flow and the target are plain pointers and must outlive the coroutine.
  base::Task<base::Status> got = flow->acquire(std::move(ctx));
  *out = co_await std::move(got);
}

// Reward rounds and payments are marked where the node's priority is: the
// upload pool of the node's run must narrow under those marks, and the flows
// of a stopped node must leave the state record.
TEST(NodeParts, MarksOnTheNodesPriorityNarrowTheUploadPool) {
  Created n;
  ASSERT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  std::shared_ptr<p2p::Priority> marked;
  {
    std::lock_guard lk(n.svc->mu_);
    ASSERT_TRUE(n.svc->node_);
    marked = n.svc->node_->priority();
  }
  ASSERT_TRUE(marked);
  const std::shared_ptr<UploadRun> up = uploadRun(*n.svc);
  BulkManager::Started flow = up->bulk.startFlow("f", kDirectionUpload, 100, 0);
  // Acquisitions run on a loop turned by hand: one still waiting has nothing
  // left to run.
  asio::io_context io;
  // Once poll runs out of work the context counts as stopped and later polls would return at once,
  // so it needs a restart before each turn.
  auto turn = [&io] {
    io.restart();
    io.poll();
  };
  const struct {
    const char* name;
    p2p::EndFunc (p2p::Priority::*mark)();
    int want;
  } rows[] = {
      {"nothing marked", nullptr, 8},
      {"payment", &p2p::Priority::BeginPayment, 2},
      {"reward round", &p2p::Priority::BeginReward, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Places the mark and keeps the function that takes it back. The first row has no mark and
    // gets a function that does nothing, so all rows can end alike.
    p2p::EndFunc end = r.mark ? (marked.get()->*r.mark)() : p2p::EndFunc([] {});
    // The flow's own window stops at 6 whatever the pool allows: limits of 8, 2 and 1 give windows
    // of 6, 2 and 1.
    EXPECT_EQ(flow.flow->window(), std::min(6, r.want));
    base::CancelSource leave;
    // Nine requests are one more than the widest limit of 8, so at least one has to wait in each
    // row and the count shows the limit itself.
    std::vector<std::optional<base::Status>> got(9);
    for (auto& g : got)
      asio::co_spawn(io, acquireInto(flow.flow.get(), leave.Get(), &g), asio::detached);
    turn();
    // Counts the requests that have ended and ended well; a waiting one has no value yet. It is
    // taken before the cancel, which ends the rest with an error.
    const auto admitted = std::ranges::count_if(got, [](const auto& g) { return g && *g; });
    EXPECT_EQ(admitted, r.want);
    // The waiting requests are cancelled and given a turn before the row ends, since they still
    // point into the vector that is about to go.
    leave.Cancel();
    turn();
    // Gives back exactly what was admitted, so the next row begins with an unused pool.
    for (int i = 0; i < admitted; ++i) flow.flow->release();
    end();
  }
  EXPECT_EQ(currentState(*n.svc).transfers.count("f"), 1u);
  ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  EXPECT_TRUE(currentState(*n.svc).transfers.empty()) << "a stopped node moves nothing";
  // Finished only after the checks, so it is the stop and not the end of the flow that emptied the
  // transfers.
  flow.finish();
}

// The names through which runChild and the child test agree on the directory, the change to die
// at, the descriptor for the answer and the recovery phrase.
constexpr const char* kChildDir = "EKV_KILLED_CREATION_DIR";
constexpr const char* kChildAt = "EKV_KILLED_CREATION_AT";
constexpr const char* kChildFd = "EKV_KILLED_CREATION_FD";
constexpr const char* kChildPhrase = "EKV_KILLED_CREATION_PHRASE";

// The child's half of NodeCreationSurvivesSigkill: creates the node and dies
// by SIGKILL at its n-th file change (none when 0). It writes the number of
// changes it made, then 1 once the creation was acknowledged.
TEST(KilledCreation, Child) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by KilledCreation.NothingAcknowledgedIsLost";
  const int kill_at = std::atoi(std::getenv(kChildAt));
  const int ack = std::atoi(std::getenv(kChildFd));
  FaultFs fs;
  testing::SparseDisk sparse{fs};
  // Atomic because the hook runs on whichever thread does the file operation.
  std::atomic<int> changes{0};
  fs.hook = [&](const Op& op) {
    // The count goes up for changes only and is at least 1 when compared, so a kill_at of 0 never
    // matches and the creation runs to its end.
    if (op.Changes() && ++changes == kill_at) ::raise(SIGKILL);
    return 0;
  };
  base::IoThreads io;
  ServiceOptions o;
  o.fs = &sparse;
  Service svc(dir, std::move(o));
  // Each step has its own exit code, which the parent prints when the child ends in an unexpected
  // way. _exit skips destructors and gtest's own report, which belong to the parent's run.
  if (!support::RunOn(io, RestoreWallet(svc, {}, std::getenv(kChildPhrase)))) ::_exit(2);
  if (!support::RunOn(io, StartNode(svc, {}, std::string(kLifecyclePassword), 5, "", "")))
    ::_exit(3);
  // Counted before Close, so the number covers the creation alone and each later kill point falls
  // inside it.
  const int made[2] = {changes.load(), 1};
  if (::write(ack, made, sizeof made) != sizeof made) ::_exit(4);
  (void)support::RunOn(io, Close(svc));
  ::_exit(0);
}

struct ChildRun {
  bool acked = false;
  int changes = 0;
  bool killed = false;
};

ChildRun runChild(const std::string& dir, int kill_at, const std::string& phrase) {
  const testing::SelfChild child = testing::SpawnSelf(
      "KilledCreation.Child",
      {std::string(kChildDir) + "=" + dir, std::string(kChildAt) + "=" + std::to_string(kill_at),
       std::string(kChildPhrase) + "=" + phrase},
      kChildFd);
  ChildRun out;
  int made[2] = {0, 0};
  // The read waits until the child writes or dies. A child killed before its answer leaves a short
  // read, so acked stays false and the count stays 0.
  out.acked = ::read(child.fd, made, sizeof made) == sizeof made && made[1] == 1;
  out.changes = made[0];
  ::close(child.fd);
  const int status = testing::Reap(child.pid);
  out.killed = testing::KilledBySigkill(status);
  // Being killed and leaving with code 0 are the only accepted ends; a failed step in the child is
  // reported here.
  EXPECT_TRUE(out.killed || testing::ExitedCleanly(status)) << status;
  return out;
}

// Killed at a random file change of its creation, each time before it could
// answer: the user may create again with the same recovery phrase, or unlock
// when every file was made. One that answered unlocks with its wallet.
TEST(KilledCreation, NothingAcknowledgedIsLost) {
  // Generated in the parent so that the phrase and the address are known in advance, even when the
  // child dies before it can report anything.
  auto made = wallet::Wallet::Generate();
  ASSERT_TRUE(made);
  const std::string phrase = made->Mnemonic();
  const std::string address = made->Address();
  int changes = 0;
  {
    Node n;
    // The run without a kill serves as the measure: it must be acknowledged, and its number of
    // changes sets the range for the kill points.
    ChildRun whole = runChild(n.dir.path(), 0, phrase);
    ASSERT_TRUE(whole.acked);
    changes = whole.changes;
    base::IoThreads io;
    auto st = support::RunOn(io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->address, address);
    EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
  }
  // With fewer than 4 changes a quarter could be empty, and the distribution below needs a lower
  // bound that does not exceed the upper.
  ASSERT_GT(changes, 4);
  std::mt19937 rng(std::random_device{}());
  // One kill in each quarter of the creation's changes, and its last.
  std::vector<int> points;
  for (int q = 0; q < 4; ++q) {
    // Integer division splits the changes without gap or overlap: 10 changes give 1 to 2, 3 to 5,
    // 6 to 7 and 8 to 10.
    std::uniform_int_distribution<int> in(1 + q * changes / 4, (q + 1) * changes / 4);
    points.push_back(in(rng));
  }
  points.push_back(changes);
  for (int at : points) {
    // The points are random in each run, so the trace names the one in use; without it a failure
    // could not be repeated.
    SCOPED_TRACE("killed at change " + std::to_string(at) + " of " + std::to_string(changes));
    Node n;
    ChildRun k = runChild(n.dir.path(), at, phrase);
    base::IoThreads io;
    ASSERT_TRUE(k.killed);
    // The first call on the directory after the kill decides which case it is: success means the
    // remains were cleared and the creation starts over, ErrWalletExists means it had come far
    // enough to stand.
    auto restored = support::RunOn(io, RestoreWallet(*n.svc, {}, phrase));
    if (!restored) {
      // The creation had made all of its files: it stands.
      ASSERT_TRUE(restored.error().Is(ErrWalletExists)) << restored.error().Message();
      auto st = support::RunOn(io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      auto st =
          support::RunOn(io, StartNode(*n.svc, {}, std::string(kLifecyclePassword), 5, "", ""));
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(st->address, address);
    }
    // Holds on both paths: whether the creation was undone or kept, the marker must be gone, or a
    // later start would find it again.
    EXPECT_FALSE(n.has(kCreationMarkerFile));
    EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
  }
}

// Reading "/proc/self/fd" opens a descriptor that is counted too. It is in each measurement alike,
// so it cancels out when two are compared.
size_t entries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(LoopbackNetwork, FourNodesConnectAndStopCleanly) {
  ::setenv("EKV_ALLOW_PRIVATE", "true", 1);
  base::IoThreads io(4);
  // Created without a bootstrap address or a network file, so it founds a development network and
  // is its pinned validator; the other three join with its address and its profile.
  Node validator;
  ASSERT_TRUE(support::RunOn(io, GenerateWallet(*validator.svc, {})));
  ASSERT_TRUE(support::RunOn(
      io, StartNode(*validator.svc, {}, std::string(kLifecyclePassword), 5, "", "")));
  std::string address;
  std::string network_file = validator.dir.Path("network-profile.json");
  {
    std::lock_guard lk(validator.svc->mu_);
    ASSERT_TRUE(validator.svc->engine_) << "the pinned validator runs its engine";
    std::vector<std::string> addrs = validator.svc->node_->Addresses();
    ASSERT_FALSE(addrs.empty());
    address = addrs.front();
    auto text = json::Encode(validator.svc->cfg_.network);
    ASSERT_TRUE(text);
    ASSERT_TRUE(localfs::AtomicWrite(network_file, base::AsBytes(*text)));
  }
  // Held by pointer because each service points into its own Node, which must not move when the
  // vector grows.
  std::vector<std::unique_ptr<Node>> others;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    others.push_back(std::make_unique<Node>());
    Node& o = *others.back();
    ASSERT_TRUE(support::RunOn(io, GenerateWallet(*o.svc, {})));
    auto st = support::RunOn(
        io, StartNode(*o.svc, {}, std::string(kLifecyclePassword), 5, address, network_file));
    ASSERT_TRUE(st) << st.error().Message();
    std::lock_guard lk(o.svc->mu_);
    EXPECT_FALSE(o.svc->engine_);
    ASSERT_TRUE(o.svc->cfg_.network.bootstrap);
    EXPECT_EQ(*o.svc->cfg_.network.bootstrap, std::vector<std::string>{address});
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    size_t peers = 0;
    {
      // The lock covers only the reading of the peer count and is free during the sleep, so the
      // node's own work can go on between two looks.
      std::lock_guard lk(validator.svc->mu_);
      peers = validator.svc->node_->Peers();
    }
    if (peers >= 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the validator sees " << peers;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& o : others) EXPECT_TRUE(support::RunOn(io, Close(*o->svc)));
  ASSERT_TRUE(support::RunOn(io, Close(*validator.svc)));

  // Stop and unlock again and again: nothing may pile up.
  ASSERT_TRUE(support::RunOn(io, Unlock(*validator.svc, {}, std::string(kLifecyclePassword))));
  // This cycle comes before the counts are taken, so that whatever is set up once and kept is
  // already there and is not mistaken for a leak.
  ASSERT_TRUE(support::RunOn(io, Close(*validator.svc)));
  // The fault file system keeps a handle on every file it saw written, to
  // undo it in a power cut: the usage history saved at each stop, the uptime
  // record of each repair pass and the block the validator makes when the
  // hour ends inside the loop are not descriptors the node holds.
  const auto node_fds = [&] {
    size_t n = entries("/proc/self/fd") - validator.fs.HeldFiles();
    // The closed nodes' fault file systems still exist and keep their handles open in this
    // process, so theirs are taken off as well.
    for (const auto& o : others) n -= o->fs.HeldFiles();
    return n;
  };
  const size_t fds = node_fds();
  const size_t threads = entries("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto st = support::RunOn(io, Unlock(*validator.svc, {}, std::string(kLifecyclePassword)));
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(support::RunOn(io, Close(*validator.svc)));
  }
  // Compared exactly: a single descriptor or thread lost in each cycle would put the count 20
  // higher.
  EXPECT_EQ(node_fds(), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  // The vault's and the voter's locks were let go.
  auto vault = storage::Deroz::Open(validator.dir.Path("vault.dat"));
  ASSERT_TRUE(vault) << vault.error().Message();
  EXPECT_TRUE((*vault)->Close());
  ::unsetenv("EKV_ALLOW_PRIVATE");
}

TEST(CloseService, NeverRanReturnsNothing) {
  base::IoThreads io;
  Node n;
  // Closing a service that never started is a plain success and may not expect a node, a vault or
  // a wallet to be there.
  EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
  State st = currentState(*n.svc);
  EXPECT_EQ(st.screen, "setup");
  std::lock_guard lk(n.svc->mu_);
  EXPECT_EQ(n.svc->file_route_, "tor");
}

// A full catalog starts; one lease of another chain fails the start, and
// what the start had built is closed again.
TEST(UnlockNode, TheCatalogMustBelongToTheNetwork) {
  Created n;
  auto opened = support::RunOn(n.io, openWallet(*n.svc, std::string(kLifecyclePassword)));
  ASSERT_TRUE(opened) << opened.error().Message();
  // Both references point into opened, which has to stay alive until the last catalog is sealed.
  const wallet::Wallet& w = *opened->wallet;
  const ledger::Config& g = opened->cfg.network.ledger;
  FileMap files;
  for (size_t i = 0; i < kMaxCatalogFiles; ++i) {
    // The content differs for each record because emplace drops a repeated ID without a word,
    // which would leave the catalog short of its limit.
    FileRecord r = testing::MakeRecord(w, g, {.content = std::to_string(i)});
    files.emplace(r.ID, r);
  }
  auto save = [&](const FileMap& f) {
    // Sealed with the node's own wallet, so the unlock can open the catalog and a refusal can only
    // concern what is in it.
    base::Result<base::Bytes> sealed = encodeCatalog(f, w);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    ASSERT_TRUE(localfs::AtomicWrite(n.dir.Path("catalog.enc"), *sealed));
  };
  save(files);
  auto st = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
  ASSERT_TRUE(st) << st.error().Message();
  {
    std::lock_guard lk(n.svc->mu_);
    ASSERT_TRUE(n.svc->files_);
    EXPECT_EQ(n.svc->files_->Files, files);
  }
  ASSERT_TRUE(support::RunOn(n.io, Close(*n.svc)));
  {
    std::lock_guard lk(n.svc->mu_);
    EXPECT_FALSE(n.svc->files_);
  }

  ledger::Config other = g;
  other.ChainID = "ekv-dev-" + std::string(32, 'b');
  rewards::Lease& lease = files.begin()->second.Lease;
  // The old chain is cleared and the lease signed again by the same wallet for the other chain, so
  // it is a properly signed lease whose only fault is its network.
  lease.ChainID.clear();
  lease.GenesisID.clear();
  ASSERT_TRUE(lease.Sign(other, &w));
  save(files);
  st = support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCatalogNetwork)) << st.error().Message();
  {
    std::lock_guard lk(n.svc->mu_);
    EXPECT_FALSE(n.svc->node_);
    EXPECT_FALSE(n.svc->rpc_);
    EXPECT_FALSE(n.svc->files_);
  }
  // The failed start let go of everything a later one needs.
  files.erase(files.begin());
  save(files);
  EXPECT_TRUE(support::RunOn(n.io, Unlock(*n.svc, {}, std::string(kLifecyclePassword))));
  EXPECT_TRUE(support::RunOn(n.io, Close(*n.svc)));
}

}  // namespace
}  // namespace ekv::app
