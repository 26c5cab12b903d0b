/*
 * Checks which manifests the community verifier accepts and which error it returns for each kind
 * of damage. The plan and contact tests edit a good manifest as a structure and encode it again,
 * so the fault gets past decode and meets the later check it is aimed at. The white-space test
 * edits the text itself to exercise decode. The operators opA and opB are built once and shared
 * read-only, and stored golden lines pin the exact output.
 */
#include "community/community.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "community/internal.hpp"
#include "community/testing.hpp"
#include "sharedprofile/sharedprofile.hpp"

namespace ekv::community {
namespace {

using testing::kHour;
using testing::Operator;

// A function-local static is built on first use and lives until the program ends, so the
// references and pointers the tests take to it stay valid.
const Operator& opA() {
  static const Operator op = testing::makeOperator("test-operator-a");
  return op;
}
const Operator& opB() {
  static const Operator op = testing::makeOperator("test-operator-b");
  return op;
}

base::Result<std::string> verifyText(std::string_view text) {
  return VerifyProfile(base::AsBytes(text));
}

void expectFails(const base::Result<std::string>& r, const base::Sentinel& want,
                 const std::string& name) {
  // A fatal assertion leaves only this helper, which keeps error() from being read on a result
  // that succeeded; the calling test goes on.
  ASSERT_FALSE(r) << name;
  EXPECT_TRUE(r.error().Is(want)) << name << ": " << r.error().Message();
}

// One JSON line of the golden file, with the manifest and the profile held as text inside it. An
// empty founder_genesis marks a line for which FounderGenesis must fail with ErrNeedPair.
struct Golden {
  std::string name, manifest, profile, founder_genesis;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("manifest", manifest);
    v("profile", profile);
    v("founder_genesis", founder_genesis);
  }
};

TEST(CommunityProfile, GoldenManifests) {
  std::ifstream in(EKV_SOURCE_DIR "/tests/community/golden.txt");
  ASSERT_TRUE(in);
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto g = json::Decode<Golden>(line, json::kStrict);
    ASSERT_TRUE(g) << line;
    auto profile = verifyText(g->manifest);
    ASSERT_TRUE(profile) << g->name << ": " << profile.error().Message();
    EXPECT_EQ(*profile, g->profile) << g->name;
    auto compact = json::Compact(g->manifest);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*verifyText(*compact), g->profile) << g->name;

    auto founder = FounderGenesis(base::AsBytes(g->manifest));
    if (g->founder_genesis.empty()) {
      expectFails(founder, ErrNeedPair, g->name);
    } else {
      ASSERT_TRUE(founder) << founder.error().Message();
      EXPECT_EQ(*founder, g->founder_genesis);
    }
    ++seen;
  }
  // Without the count, a golden file with no usable lines would pass with nothing checked.
  EXPECT_EQ(seen, 2);
}

TEST(CommunityProfile, WhiteSpaceIsFreeKeyOrderIsNot) {
  const std::string compact = testing::text(testing::seated(opA(), opB(), opB()));
  const std::string indented = json::Indent(compact);
  std::string tabs = indented;
  // Swaps a line break and two spaces for a line break and a tab, so four spaces become a tab and
  // two spaces. The new text no longer matches, so searching again from the same place moves on.
  for (size_t at = 0; (at = tabs.find("\n  ", at)) != std::string::npos;)
    tabs.replace(at, 3, "\n\t");
  ASSERT_TRUE(verifyText(compact));
  EXPECT_EQ(*verifyText(indented), *verifyText(compact));
  EXPECT_TRUE(verifyText(tabs));
  EXPECT_TRUE(verifyText("\r\n " + indented + "\n\n"));

  // Replaces only the first occurrence. If the pattern is missing, the check names it and replace
  // then throws std::out_of_range, so a case cannot pass on unedited text.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = compact;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  auto emptySignature = [&] {
    std::string s = compact;
    // 13 is the length of "signature":" with its quotes and colon, so the index lands on the first
    // character of the value. The erase stops before the closing quote and leaves an empty string.
    const size_t from = s.find("\"signature\":\"") + 13;
    return s.erase(from, s.find('"', from) - from);
  };
  const size_t ops = compact.find(",\"operators\":");
  const size_t contacts = compact.find(",\"contacts\":");
  // Joins the head, the contacts part without the closing brace, the operators part and the brace
  // again. The assertion below shows that the result is still JSON, so the refusal comes from the
  // order and not from broken syntax.
  const std::string reordered = compact.substr(0, ops) +
                                compact.substr(contacts, compact.size() - 1 - contacts) +
                                compact.substr(ops, contacts - ops) + "}";
  ASSERT_TRUE(json::Parse(reordered));
  struct Case {
    std::string name, text;
    const base::Sentinel* want;
  };
  // Edits that still decode but encode back differently give ErrNoncanonical; text that does not
  // decode at all gives ErrDocument. A repeated key is of the first kind, 3.0 for an integer of
  // the second.
  const std::vector<Case> cases = {
      {"contacts before operators", reordered, &ErrNoncanonical},
      {"extra key", edited("{\"genesis_id\"", "{\"note\":1,\"genesis_id\""), &ErrNoncanonical},
      {"extra ledger key", edited("\"chain_id\"", "\"active\":null,\"chain_id\""),
       &ErrNoncanonical},
      {"key in other case", edited("\"chain_id\"", "\"Chain_ID\""), &ErrNoncanonical},
      {"repeated key", edited("{\"genesis_id\"", "{\"genesis_id\":\"x\",\"genesis_id\""),
       &ErrNoncanonical},
      {"escaped letter", edited("\"ekv-lab-", "\"\\u0065kv-lab-"), &ErrNoncanonical},
      {"number written apart", edited("\"economy_version\":3", "\"economy_version\":3.0"),
       &ErrDocument},
      {"signature written empty", emptySignature(), &ErrNoncanonical},
      {"trailing value", compact + "{}", &ErrDocument},
      {"not JSON", compact.substr(1), &ErrDocument},
      {"empty", "", &ErrDocument},
  };
  for (const Case& c : cases) expectFails(verifyText(c.text), *c.want, c.name);

  // Pads with spaces to exactly 32768 bytes, the largest size accepted; one more space crosses the
  // limit.
  std::string max = compact + std::string(kMaxDocumentBytes - compact.size(), ' ');
  EXPECT_TRUE(verifyText(max));
  expectFails(verifyText(max + " "), ErrDocument, "32769 bytes");
}

TEST(CommunityProfile, PlanIsRecomputed) {
  auto seatedB = [] { return testing::seated(opA(), opB(), opB()); };
  auto founderA = [] { return testing::founderStage(opA()); };
  struct Case {
    const char* name;
    std::function<manifest()> base;
    std::function<void(manifest&)> edit;
    const base::Sentinel* want;
  };
  // The first two rows are controls without an edit. In the row with another genesis ID the
  // contacts no longer match either, so getting ErrPlanMismatch instead of ErrContact shows that
  // the plan is checked first.
  const std::vector<Case> cases = {
      {"seated as made", seatedB, [](manifest&) {}, nullptr},
      {"founder as made", founderA, [](manifest&) {}, nullptr},
      {"one second past the hour", seatedB, [](manifest& m) { m.plan.Ledger.GenesisTime += 1; },
       &ErrPairHour},
      {"founder one second past the hour", founderA,
       [](manifest& m) { m.plan.Ledger.GenesisTime += 1; }, &ErrFounderIdentity},
      {"operators descending", seatedB,
       [](manifest& m) {
         // Both lists are swapped, so the contacts still match their operators and only the order
         // is wrong.
         std::swap(m.plan.Operators[0], m.plan.Operators[1]);
         std::swap(m.Contacts[0], m.Contacts[1]);
       },
       &ErrPlanMismatch},
      {"other seat digit", seatedB,
       [](manifest& m) {
         // The stage letter follows the prefix and the seat digit follows the letter, hence the 1.
         char& seat = m.plan.Ledger.ChainID[ledger::kPairPrefix.size() + 1];
         seat = seat == '0' ? '1' : '0';
       },
       &ErrPlanMismatch},
      {"other commitment", seatedB,
       [](manifest& m) {
         char& last = m.plan.Ledger.ChainID.back();
         last = last == '0' ? '1' : '0';
       },
       &ErrPlanMismatch},
      {"other genesis ID", seatedB, [](manifest& m) { m.plan.GenesisID[0] ^= 1; },
       &ErrPlanMismatch},
      {"test starter", seatedB,
       [](manifest& m) { m.plan.Ledger.TestStarter = m.plan.Ledger.CommitteeAddresses[0]; },
       &ErrPlanMismatch},
      {"committee keys added", seatedB,
       [](manifest& m) {
         m.plan.Ledger.Committee = {opA().id.PublicKey, opB().id.PublicKey};
       },
       &ErrPlanMismatch},
      {"same key twice", seatedB,
       [](manifest& m) {
         m.plan.Operators[1] = m.plan.Operators[0];
         m.Contacts[1] = m.Contacts[0];
       },
       &ErrIdentity},
      {"proof of another key", seatedB,
       [](manifest& m) { m.plan.Operators[0].Proof = m.plan.Operators[1].Proof; }, &ErrIdentity},
      {"one identity on a seated chain", seatedB,
       [](manifest& m) {
         // The chain ID still has the seated form, so Validate takes the pair branch and finds one
         // identity.
         m.plan.Operators.pop_back();
         m.Contacts.pop_back();
       },
       &ErrPairHour},
      {"launch operator not enrolled", seatedB,
       [](manifest& m) {
         // Puts an operator who is not enrolled into the launch seat, whose index is the digit in
         // the chain ID. The ledger then names an address that neither identity has.
         const Operator c = testing::makeOperator("test-operator-c");
         auto& seats = m.plan.Ledger.CommitteeAddresses;
         const size_t seat = m.plan.Ledger.ChainID[ledger::kPairPrefix.size() + 1] - '0';
         seats[seat] = c.id.Address();
       },
       &ErrNotOperator},
      {"founder stage with two identities", founderA,
       [](manifest& m) {
         m.plan.Operators.push_back(opB().id);
         m.Contacts.push_back(testing::signContact(opB(), m.plan.GenesisID));
       },
       &ErrFounderOne},
  };
  for (const Case& c : cases) {
    manifest m = c.base();
    c.edit(m);
    auto r = verifyText(testing::text(m));
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      expectFails(r, *c.want, c.name);
    }
  }
}

TEST(CommunityProfile, ContactsAreVerified) {
  const manifest good = testing::seated(opA(), opB(), opA());
  auto run = [&](const char* name, const std::function<void(manifest&)>& edit,
                 const base::Sentinel& want) {
    manifest m = good;
    edit(m);
    expectFails(verifyText(testing::text(m)), want, name);
  };
  // Both contacts keep good signatures, but contact i must belong to operator i, so the address
  // comparison fails.
  run(
      "swapped", [](manifest& m) { std::swap(m.Contacts[0], m.Contacts[1]); }, ErrContact);
  run(
      "missing", [](manifest& m) { m.Contacts.pop_back(); }, ErrContactCount);
  run(
      "extra", [](manifest& m) { m.Contacts.push_back(m.Contacts[0]); }, ErrContactCount);
  run(
      "signature of the other operator",
      [](manifest& m) { m.Contacts[0].Signature = m.Contacts[1].Signature; }, ErrContact);
  run(
      "seed changed after signing", [](manifest& m) { m.Contacts[1].Seed = opA().seed; },
      ErrContact);
  run(
      "signed for another genesis",
      [](manifest& m) {
        // Contacts stand in address order, so the signer is looked up by address. The new contact
        // is properly signed; only its genesis ID differs from the plan's.
        const Operator& op = testing::byAddress({&opA(), &opB()}, m.Contacts[0].Address);
        m.Contacts[0] = testing::signContact(op, std::string(64, 'e'));
      },
      ErrContact);
  run(
      "both at one meeting point",
      [](manifest& m) {
        // The second operator correctly signs a contact with the first one's seed, so the contact
        // check passes and only the joint check of the seeds can refuse it.
        const Operator& second = testing::byAddress({&opA(), &opB()}, m.Contacts[1].Address);
        Contact c{m.plan.GenesisID, second.id.Address(), m.Contacts[0].Seed, {}};
        const auto sig = second.key.Sign(*c.payload());
        c.Signature.assign(sig.begin(), sig.end());
        m.Contacts[1] = c;
      },
      sharedprofile::ErrSeed);
}

TEST(CommunityProfile, ProfileIsATorMesh) {
  const manifest m = testing::seated(opA(), opB(), opA());
  auto text = verifyText(testing::text(m));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->back(), '\n');
  sharedprofile::Network n;
  ASSERT_TRUE(sharedprofile::Parse(base::AsBytes(*text), n));
  EXPECT_EQ(n.Transport, sharedprofile::kTorMesh);
  EXPECT_EQ(n.GenesisID, m.plan.GenesisID);
  EXPECT_EQ(n.Ledger.ChainID, m.plan.Ledger.ChainID);
  EXPECT_EQ(n.Ledger.CommitteeAddresses, m.plan.Ledger.CommitteeAddresses);
  EXPECT_EQ(n.OnionSeeds,
            (std::vector<sharedprofile::Seed>{m.Contacts[0].Seed, m.Contacts[1].Seed}));

  // The launcher's founder stage, not the other operator's.
  auto founder = FounderGenesis(base::AsBytes(testing::text(m)));
  ASSERT_TRUE(founder);
  EXPECT_EQ(*founder, FounderPlan(opA().id.PublicKey, opA().id.Proof, kHour)->GenesisID);
  EXPECT_NE(*founder, FounderPlan(opB().id.PublicKey, opB().id.Proof, kHour)->GenesisID);
}

TEST(CommunityProfile, FounderPlanInputs) {
  const Identity& a = opA().id;
  EXPECT_TRUE(FounderPlan(a.PublicKey, a.Proof, kHour));
  // The first value breaks the whole-hour rule; 0 and -kHour divide evenly and fail only because
  // they are not positive.
  for (int64_t t : {kHour + 1, int64_t{0}, -kHour}) {
    EXPECT_TRUE(FounderPlan(a.PublicKey, a.Proof, t).error().Is(ErrFounderIdentity)) << t;
  }
  EXPECT_TRUE(FounderPlan(a.PublicKey, opB().id.Proof, kHour).error().Is(ErrFounderIdentity));
  base::Bytes short_key(a.PublicKey.begin(), a.PublicKey.end() - 1);
  EXPECT_TRUE(FounderPlan(short_key, a.Proof, kHour).error().Is(ErrFounderIdentity));
  // The address belongs to a third operator, so neither identity sets the seat and it stays at -1.
  EXPECT_TRUE(planForOperator({a, opB().id}, kHour, testing::makeOperator("c").id.Address())
                  .error()
                  .Is(ErrNotOperator));
}

TEST(CommunityProfile, VerifyPin) {
  const std::string id = "f01fbc652ce844563117aea5879d0335539ec91d67be359aa20de4121bcaaaff";
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string lock, id;
    bool ok;
  };
  // Only the exact lower-case text passes. An upper-case ID fails even against an upper-case lock,
  // because VerifyPin encodes the decoded bytes again in lower case. The shortened and lengthened
  // IDs stand for 31 and 33 bytes, so they fail although lock and ID agree.
  const std::vector<Case> cases = {
      {"KESTROWIN_GENESIS_V1[" + id + "]", id, true},
      {"KESTROWIN_GENESIS_V1[" + id + "]", upper, false},
      {"KESTROWIN_GENESIS_V1[" + upper + "]", upper, false},
      {"KESTROWIN_GENESIS_V1[" + upper + "]", id, false},
      {"KESTROWIN_GENESIS_V1[" + id + "] ", id, false},
      {"KESTROWIN_GENESIS_V2[" + id + "]", id, false},
      {"KESTROWIN_GENESIS_V1[" + id.substr(2) + "]", id.substr(2), false},
      {"KESTROWIN_GENESIS_V1[" + id + "00]", id + "00", false},
      {"KESTROWIN_GENESIS_V1[]", "", false},
  };
  for (const Case& c : cases) {
    base::Status st = VerifyPin(c.lock, c.id);
    EXPECT_EQ(bool(st), c.ok) << c.lock << " / " << c.id;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrPin));
    }
  }
}

}  // namespace
}  // namespace ekv::community
