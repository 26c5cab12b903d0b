#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "chainnet/mail/mailbox.hpp"
#include "chainnet/service/parcel_testing.hpp"
#include "localfs/localfs.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using testing::ParcelNet;
using SysTime = std::chrono::system_clock::time_point;
namespace fs = std::filesystem;

constexpr std::string_view kNoKey =
    "no signed encryption key is available for this wallet; its owner must first connect and "
    "publish their contact";

void expectFailure(const base::Status& st, std::string_view text) {
  ASSERT_FALSE(st) << "expected " << text;
  EXPECT_EQ(st.error().Message(), text);
}
template <class T>
void expectFailure(const base::Result<T>& r, std::string_view text) {
  ASSERT_FALSE(r) << "expected " << text;
  EXPECT_EQ(r.error().Message(), text);
}

CallContext later() { return CallContext(base::WithTimeout(std::chrono::seconds(30))); }

class Directory : public ::testing::Test {
 protected:
  Directory() : net(3) {}
  Service& svc(size_t i) { return *net.cl[i].service; }
  std::string id(size_t i) { return net.cl[i].id(); }
  template <class T>
  T run(base::Task<T> t) {
    return net.cl.loop().Run(std::move(t));
  }
  response ask(size_t from, size_t to, request r) {
    return run(svc(from).call(later(), id(to), std::move(r))).first;
  }
  void connect(size_t from, size_t to) { ASSERT_TRUE(run(svc(from).GetIdentity(later(), id(to)))); }
  ParcelNet net;
};

TEST_F(Directory, AnnouncementsMustComeFromTheContactsOwnNodeAndCarryNoRoute) {
  request r;
  r.Method = "announce-contact";
  r.MailContact = net.contact(0);
  EXPECT_EQ(ask(0, 1, r).Accepted, "ok");
  auto cached = svc(1).mail().cachedContact(Addr('a'));
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(*cached, net.contact(0));

  auto key = *svc(0).mail().parcelKey();
  auto routed = parcel::NewContact(
      svc(0).genesis(), id(0), {"/ip4/127.0.0.1/tcp/4001/p2p/" + id(0)}, &key,
      [](base::ByteView m) { return ledger::testing::W('a').Sign(m); }, ledger::testing::Pub('a'));
  ASSERT_TRUE(routed) << routed.error().Message();
  expectFailure(svc(1).mail().validContact(*routed), "contact embeds a route");
  expectFailure(svc(1).mail().cacheContact(*routed), "contact embeds a route");

  struct Case {
    const char* name;
    std::optional<parcel::Contact> contact;
  };
  const Case refused[] = {
      {"another peer's contact", net.contact(2)},
      {"a contact with a route", *routed},
      {"no contact", std::nullopt},
  };
  for (const auto& c : refused) {
    r.MailContact = c.contact;
    const response got = ask(0, 1, r);
    EXPECT_EQ(got.Error, "invalid wallet contact") << c.name;
    EXPECT_TRUE(got.Accepted.empty()) << c.name;
  }
  EXPECT_FALSE(svc(1).mail().cachedContact(Addr('c')));
  EXPECT_EQ(*svc(1).mail().cachedContact(Addr('a')), net.contact(0));

  request l;
  l.Method = "lookup-contact";
  l.MailAddress = Addr('a');
  auto found = ask(2, 1, l);
  ASSERT_TRUE(found.Contact) << found.Error;
  EXPECT_EQ(*found.Contact, net.contact(0));
  for (std::string address : {Addr('d'), std::string("ekv1notanaddress"), std::string()}) {
    l.MailAddress = address;
    found = ask(2, 1, l);
    EXPECT_EQ(found.Error, "unknown wallet contact") << address;
    EXPECT_FALSE(found.Contact);
  }
}

TEST_F(Directory, TheRelayLoopAnnouncesTheOwnContactToConnectedPeers) {
  // The first tick comes 2 s after the start.
  connect(0, 1);
  for (int i = 0; i < 400 && !svc(1).mail().cachedContact(Addr('a')); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto got = svc(1).mail().cachedContact(Addr('a'));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, net.contact(0));
}

TEST_F(Directory, EntriesThatNoLongerMatchAreReportedAndReplaced) {
  const fs::path path = svc(1).mail().directoryPath(Addr('a'));
  ASSERT_TRUE(svc(1).mail().cacheContact(net.contact(0)));
  // Another wallet's code under this address.
  ASSERT_TRUE(localfs::AtomicWrite(path, base::AsBytes(*net.contact(2).Encode())));
  expectFailure(svc(1).mail().cachedContact(Addr('a')), "incorrect contact");
  ASSERT_TRUE(localfs::AtomicWrite(path, base::AsBytes(std::string("garbage"))));
  EXPECT_FALSE(svc(1).mail().cachedContact(Addr('a')));
  ASSERT_TRUE(svc(1).mail().cacheContact(net.contact(0)));
  EXPECT_EQ(*svc(1).mail().cachedContact(Addr('a')), net.contact(0));
}

TEST(DirectoryWithoutLedgerPath, RefusesLookupsAndStores) {
  testing::Cluster cl({.members = 1});
  Service& s = *cl[0].service;
  expectFailure(s.mail().cachedContact(Addr('a')), "invalid contact lookup");
  auto own = s.Contact();
  ASSERT_TRUE(own);
  expectFailure(s.mail().cacheContact(*own), "contact directory unavailable");
  request l;
  l.Method = "lookup-contact";
  l.MailAddress = Addr('a');
  auto got = cl.loop().Run(s.routeRequest({}, cl[0].id(), l, false));
  EXPECT_EQ(got.Error, "unknown wallet contact");
}

TEST_F(Directory, ResolveAsksNodesThemselvesThenTheirDirectories) {
  auto own = run(svc(0).ResolveContact(later(), Addr('a')));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(*own, net.contact(0));
  expectFailure(run(svc(0).ResolveContact(later(), "ekv1nope")), "invalid recipient EKV address");

  // Member 1 has met c's node; member 0 knows only member 1.
  request a;
  a.Method = "announce-contact";
  a.MailContact = net.contact(2);
  ASSERT_EQ(ask(2, 1, a).Accepted, "ok");
  connect(0, 1);
  // A first-pass answer with c's contact from a node that is not c's own
  // is ignored; the second pass takes the same contact from the directory.
  int contact_asks = 0;
  ServiceTestAccess::SetRouter(svc(1),
                               [this, &contact_asks](base::Context ctx, std::string peer,
                                                     request r) -> base::Task<response> {
                                 if (r.Method == "contact") {
                                   ++contact_asks;
                                   response out;
                                   out.Contact = net.contact(2);
                                   co_return out;
                                 }
                                 co_return co_await svc(1).routeRequest(
                                     std::move(ctx), std::move(peer), std::move(r), true);
                               });
  ASSERT_FALSE(svc(0).mail().cachedContact(Addr('c')));
  auto got = run(svc(0).ResolveContact(later(), Addr('c')));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, net.contact(2));
  EXPECT_EQ(contact_asks, 1);
  EXPECT_EQ(*svc(0).mail().cachedContact(Addr('c')), net.contact(2));
  // Now from the directory, without asking anybody.
  const int opened = net.cl[0].node->opened;
  EXPECT_TRUE(run(svc(0).ResolveContact(later(), Addr('c'))));
  EXPECT_EQ(net.cl[0].node->opened, opened);

  expectFailure(run(svc(0).ResolveContact(later(), Addr('d'))), kNoKey);
  base::CancelSource ended;
  ended.Cancel();
  expectFailure(run(svc(0).ResolveContact(CallContext(ended.Get()), Addr('d'))),
                base::ErrCanceled.Text());
}

// An entry of the directory file layout, independent of the service.
struct Folder {
  localfs::testing::TempDir dir{"ekv-directory"};
  fs::path path = fs::path(dir.path()) / "wallet-directory";
  explicit Folder(bool made = true) {
    if (made) fs::create_directories(path);
  }
  void put(const std::string& name, SysTime modified) {
    std::ofstream(path / name) << "x";
    ASSERT_TRUE(localfs::Os().SetModified(path / name, modified));
  }
  size_t count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
  }
  SysTime modified(const std::string& name) const {
    return localfs::Os().Lstat(path / name)->modified;
  }
};

std::string addressOf(uint32_t i) {
  uint8_t seed[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                     static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  const auto key = crypto::Sha256(seed);
  return wallet::AddressFromPublicKey(key);
}

TEST(DirectoryStore, AnUnchangedEntryIsTouchedOnlyAfterADay) {
  Folder f;
  localfs::testing::FaultFs ffs;
  const std::string a = addressOf(1);
  const SysTime now = std::chrono::system_clock::now();
  ASSERT_TRUE(storeDirectoryEntry(f.path, ffs, a, "code-1", now));
  struct Case {
    std::chrono::hours age;
    bool touched;
  };
  for (const Case c : {Case{std::chrono::hours(23), false}, Case{std::chrono::hours(25), true}}) {
    const SysTime old = now - c.age;
    ASSERT_TRUE(localfs::Os().SetModified(f.path / a, old));
    const int calls = ffs.Calls();
    ASSERT_TRUE(storeDirectoryEntry(f.path, ffs, a, "code-1", now));
    EXPECT_EQ(ffs.Calls(), calls + (c.touched ? 1 : 0)) << c.age.count();
    if (c.touched) {
      EXPECT_EQ(ffs.Ops().back().kind, localfs::testing::Op::kTimes);
    }
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(f.modified(a)),
              std::chrono::floor<std::chrono::seconds>(c.touched ? now : old));
    EXPECT_EQ(*localfs::Read(f.path / a, 100), base::Bytes({'c', 'o', 'd', 'e', '-', '1'}));
  }
  // A different code replaces the entry.
  ASSERT_TRUE(storeDirectoryEntry(f.path, ffs, a, "code-2", now));
  EXPECT_EQ(base::ToString(*localfs::Read(f.path / a, 100)), "code-2");
}

TEST(DirectoryStore, AFullFolderLosesTheOldestValidEntryOfSixteenDraws) {
  Folder f;
  const SysTime now = std::chrono::system_clock::now();
  // Half the names are no address and may never be chosen.
  for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
    const std::string name = i % 2 ? addressOf(i) : "junk-" + std::to_string(i);
    f.put(name, now - std::chrono::minutes(1 + (i * 7919) % 4096));
  }
  auto names = *listFolder(f.path);
  std::mt19937_64 rng(41), replay(41);
  std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
  std::optional<std::pair<SysTime, std::string>> victim;
  for (int i = 0; i < kEvictionDraws; ++i) {
    const std::string& n = names[pick(replay)];
    if (!wallet::ValidateAddress(n)) continue;
    if (!victim || f.modified(n) < victim->first) victim.emplace(f.modified(n), n);
  }
  ASSERT_TRUE(victim);

  const std::string fresh = addressOf(100000);
  ASSERT_TRUE(storeDirectoryEntry(f.path, localfs::Os(), fresh, "code", now, &rng));
  EXPECT_EQ(f.count(), kDirectoryEntries);
  EXPECT_TRUE(fs::exists(f.path / fresh));
  EXPECT_FALSE(fs::exists(f.path / victim->second));

  // Replacing an entry's content frees nothing.
  ASSERT_TRUE(storeDirectoryEntry(f.path, localfs::Os(), fresh, "newer", now, &rng));
  EXPECT_EQ(f.count(), kDirectoryEntries);
  EXPECT_EQ(*listFolder(f.path), [&] {
    auto after = names;
    std::erase(after, victim->second);
    after.push_back(fresh);
    std::sort(after.begin(), after.end());
    return after;
  }());
}

TEST(DirectoryStore, AFolderOfStrangeNamesCannotFreeASlot) {
  Folder f;
  const SysTime now = std::chrono::system_clock::now();
  for (uint32_t i = 0; i < kDirectoryEntries; ++i) f.put("junk-" + std::to_string(i), now);
  expectFailure(storeDirectoryEntry(f.path, localfs::Os(), addressOf(1), "code", now),
                "wallet directory cannot free a slot");
  EXPECT_EQ(f.count(), kDirectoryEntries);
  EXPECT_FALSE(fs::exists(f.path / addressOf(1)));
}

TEST(DirectoryStore, EveryFailurePointKeepsStoredEntries) {
  const SysTime now = std::chrono::system_clock::now();
  // The first store may make the folder: the power cut may then take the folder too.
  for (bool made : {true, false}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(made ? "folder there" : "folder made by the first store");
      Folder f(made);
      localfs::testing::FaultFs ffs;
      ffs.FailAt(n, true);
      std::vector<std::string> stored;
      for (uint32_t i = 0; i < 4; ++i) {
        const std::string code = "code-" + std::to_string(i);
        if (storeDirectoryEntry(f.path, ffs, addressOf(i), code, now)) stored.push_back(code);
      }
      const bool fired = ffs.Fired();
      ffs.PowerCut();
      for (uint32_t i = 0; i < stored.size(); ++i) {
        auto got = localfs::Read(f.path / addressOf(i), kContactFileLimit);
        ASSERT_TRUE(got) << n << " " << i;
        EXPECT_EQ(base::ToString(*got), stored[i]);
      }
      // Whatever else survived is whole.
      for (uint32_t i = static_cast<uint32_t>(stored.size()); i < 4; ++i) {
        auto got = localfs::Read(f.path / addressOf(i), kContactFileLimit);
        if (got) {
          EXPECT_EQ(base::ToString(*got), "code-" + std::to_string(i));
        }
      }
      if (!fired) break;
    }
  }
}

TEST(DirectoryStore, SigkillAtRandomMomentsLosesNoStoredEntry) {
  std::mt19937_64 rng(7);
  const SysTime now = std::chrono::system_clock::now();
  for (int round = 0; round < 20; ++round) {
    Folder f;
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (uint32_t i = 0; i < 32; ++i) {
            if (!storeDirectoryEntry(f.path, localfs::Os(), addressOf(i), "code-" + addressOf(i),
                                     now))
              ::_exit(2);
            ack(i);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(killed.exit_code, 0);
    for (uint64_t i : killed.acked) {
      auto got = localfs::Read(f.path / addressOf(static_cast<uint32_t>(i)), kContactFileLimit);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(base::ToString(*got), "code-" + addressOf(static_cast<uint32_t>(i)));
    }
    for (uint32_t i = 0; i < 32; ++i) {
      auto got = localfs::Read(f.path / addressOf(i), kContactFileLimit);
      if (got) {
        EXPECT_EQ(base::ToString(*got), "code-" + addressOf(i));
      }
    }
  }
}

}  // namespace
}  // namespace ekv::chainnet
