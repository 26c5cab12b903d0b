/*
 * Follows a wallet's contact between nodes: a node announces its own, the receiver checks it and
 * files it under the wallet address, and others then look it up there. Resolving ties these
 * together by asking connected nodes and then their directories, and it stores what it finds. Most
 * tests share a fixture of three connected services, where members 0 and 2 own the contacts of
 * wallets 'a' and 'c' and wallet 'd' has none. One test uses a plain cluster to cover a node that
 * has no place for a directory.
 */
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

// The ASSERT leaves only this helper, not the calling test. It is needed so that error() is not
// read from a status that succeeded.
void expectFailure(const base::Status& st, std::string_view text) {
  ASSERT_FALSE(st) << "expected " << text;
  EXPECT_EQ(st.error().Message(), text);
}
template <class T>
void expectFailure(const base::Result<T>& r, std::string_view text) {
  ASSERT_FALSE(r) << "expected " << text;
  EXPECT_EQ(r.error().Message(), text);
}

// Each call gets a fresh limit of 30 seconds, so a peer that does not answer fails the test
// instead of hanging it.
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
  // Sends the request from one member to another through the sender's own service, so the receiver
  // sees the real peer ID of the sender.
  response ask(size_t from, size_t to, request r) {
    return run(svc(from).call(later(), id(to), std::move(r))).first;
  }
  // Asking for the identity is enough to make the first member know the other as a peer.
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
  // Signed by the right wallet for the right node, so the embedded route is the only thing wrong
  // with it.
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
  // The first row is a valid contact that belongs to member 2 but is sent by member 0. All three
  // rows get the same text, so the sender is not told which rule failed.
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
  // The refused announcements neither created an entry for 'c' nor replaced the one for 'a'.
  EXPECT_FALSE(svc(1).mail().cachedContact(Addr('c')));
  EXPECT_EQ(*svc(1).mail().cachedContact(Addr('a')), net.contact(0));

  request l;
  l.Method = "lookup-contact";
  l.MailAddress = Addr('a');
  auto found = ask(2, 1, l);
  ASSERT_TRUE(found.Contact) << found.Error;
  EXPECT_EQ(*found.Contact, net.contact(0));
  // A valid address without an entry, a malformed one and an empty one are answered alike.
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
  // Polls for at most 400 times 20 ms, about 8 seconds, and stops as soon as the contact has
  // arrived.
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
  // The file decodes properly but holds the contact of 'c' under the address of 'a', so reading
  // must compare the two. Trusting the file name would hand out the wrong wallet's key.
  expectFailure(svc(1).mail().cachedContact(Addr('a')), "incorrect contact");
  ASSERT_TRUE(localfs::AtomicWrite(path, base::AsBytes(std::string("garbage"))));
  EXPECT_FALSE(svc(1).mail().cachedContact(Addr('a')));
  // Storing does not depend on the old entry being readable, so a new contact repairs a damaged
  // file.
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
  // Passing false for the stream flag makes no difference here, as routeRequest consults it for
  // announce-contact alone.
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
  // Only "contact" is intercepted; other methods go on to the normal routing, so member 1 still
  // answers from its real directory.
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
  // One direct question was asked in the first pass, and the second pass did not repeat it.
  EXPECT_EQ(contact_asks, 1);
  EXPECT_EQ(*svc(0).mail().cachedContact(Addr('c')), net.contact(2));
  // Now from the directory, without asking anybody.
  const int opened = net.cl[0].node->opened;
  EXPECT_TRUE(run(svc(0).ResolveContact(later(), Addr('c'))));
  EXPECT_EQ(net.cl[0].node->opened, opened);

  expectFailure(run(svc(0).ResolveContact(later(), Addr('d'))), kNoKey);
  // Nobody knows 'd', so this lookup would fail anyway. The cancelled context must still be
  // reported as such and not as a missing key.
  base::CancelSource ended;
  ended.Cancel();
  expectFailure(run(svc(0).ResolveContact(CallContext(ended.Get()), Addr('d'))),
                base::ErrCanceled.Text());
}

}  // namespace
}  // namespace ekv::chainnet
