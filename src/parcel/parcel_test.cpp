/*
 * Exercises sealing, parsing and opening end to end, and the content checks underneath on their
 * own. Most parcel tests share a fixture holding one set of keys and a contact for the recipient:
 * they seal to that contact, change the packet or the inputs, and expect a particular sentinel
 * error. Fixed output comes from sealing with a scripted random source and comparing against
 * stored golden lines. Packets edited after sealing are encoded again, and where a test must get
 * past the signature check they are signed again first. The content tests call the payload
 * validator, encoder and decoder directly, without any cryptography.
 */
#include "parcel/parcel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parcel/fixture_test.hpp"
#include "parcel/internal.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::parcel {
namespace {

using testing::goldenLine;
using testing::Keys;

std::string parcelGenesis() { return goldenLine("genesis"); }

Contact recipientContact(const Keys& k) {
  return *NewContact(parcelGenesis(), "12D3KooWGoldenPeer", {}, &k.recipient_x, k.recipientSign(),
                     k.recipientPub());
}

// The script's random source: the ephemeral key, then the nonce.
RandomSource scripted() {
  // The count sits behind a shared pointer so that copies of the returned lambda advance the same
  // sequence. With a plain int each copy would start again at the ephemeral key's bytes.
  auto calls = std::make_shared<int>(0);
  return [calls](base::MutableByteView out) -> Status {
    // Call order decides the bytes: the first request gets the hash of "ephemeral", later ones the
    // hash of "nonce". Sealing code that drew the nonce first would no longer match the golden
    // lines.
    const std::string_view seed = (*calls)++ == 0 ? "ephemeral" : "nonce";
    const crypto::Hash256 h = crypto::Sha256(base::AsBytes(seed));
    // A hash gives 32 bytes, so a longer request fails here instead of reading past the end of the
    // array.
    if (out.size() > h.size()) return base::Fail("scripted source too short");
    std::copy_n(h.begin(), out.size(), out.begin());
    return base::Ok();
  };
}

Bytes goldenFile() {
  Bytes f(1000);
  // The pattern runs through 0 to 250 and repeats every 251 bytes: index 35 gives 245, index 36
  // gives 252 % 251 = 1. The golden full parcel holds exactly these 1000 bytes.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 % 251);
  return f;
}

Bytes bytesOf(const std::string& s) { return base::ToBytes(s); }

// Encodes a changed packet canonically, as a holder trying to pass it on would.
Bytes reencode(const Packet& p) { return bytesOf(*json::Encode(p)); }

// Makes an edited packet pass the signature check again, so that a test can reach the checks
// behind it. The old signature is cleared first so that it cannot become part of the bytes being
// signed.
void resign(const Keys& k, Packet& p) {
  p.Signature.clear();
  const auto sig = k.sender.Sign(base::AsBytes(*signingBytes(p)));
  p.Signature.assign(sig.begin(), sig.end());
}

class SealedParcel : public ::testing::Test {
 protected:
  // Must stay declared before the contact, which is built from these keys: members are initialised
  // in declaration order.
  Keys k;
  Contact to = recipientContact(k);

  Result<Bytes> seal(const Payload& p, const std::vector<std::string>& hosts = {}) {
    return SealForHosts(k.senderPub(), k.senderSign(), hosts, to, p);
  }
  Result<Payload> open(ByteView sealed) {
    return Open(sealed, parcelGenesis(), k.recipientPub(), &k.recipient_x);
  }
};

// Pins the exact wire form: with the random bytes scripted, the sealed text and its commitment
// must equal the stored lines, so any change to field order, key derivation or encoding shows up
// here.
TEST_F(SealedParcel, MatchesIndependentEncoder) {
  struct Case {
    const char* line;
    std::vector<std::string> hosts;
    Payload payload;
  };
  const Case cases[] = {
      {"parcel_full",
       {"12D3KooWHostA", "12D3KooWHostB"},
       {"Hello, parcel \u00e9", "notes.txt", goldenFile()}},
      {"parcel_text", {}, {"text only", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto sealed = sealWith(scripted(), k.senderPub(), k.senderSign(), c.hosts, to, c.payload);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(base::AsText(*sealed), goldenLine(c.line));
    EXPECT_EQ(Commitment(*sealed), goldenLine(std::string(c.line) + "_commitment"));

    // Opens the stored line and not the fresh result. The comparisons above do not stop the test,
    // so opening is still checked when sealing has drifted.
    auto opened = open(bytesOf(goldenLine(c.line)));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->Text, c.payload.Text);
    EXPECT_EQ(opened->Name, c.payload.Name);
    EXPECT_EQ(opened->File, c.payload.File);
  }
}

// A name marks an attachment even when the file has no bytes, so an empty file must come back with
// its name, and a text alone with neither.
TEST_F(SealedParcel, TextOnlyAndEmptyAttachmentRoundTrip) {
  for (const Payload& p : {Payload{"just text", "", {}}, Payload{"", "empty.bin", {}},
                           Payload{"", "one.bin", Bytes{0}}}) {
    SCOPED_TRACE(p.Name);
    auto sealed = seal(p);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    auto packet = Parse(*sealed, parcelGenesis());
    ASSERT_TRUE(packet) << packet.error().Message();
    // The 24 bytes are the two 4-byte lengths in front of the content plus 16 bytes that
    // encryption adds. "just text" has 9 bytes and no attachment, so its ciphertext is 33 bytes.
    EXPECT_EQ(packet->Ciphertext.size(), 24 + p.Text.size() + p.Name.size() + p.File.size());
    // Hosts are asked for room by the estimate, so it may be too high but not too low. For "just
    // text" it is 4 * 11 + 1500 = 1544.
    EXPECT_LE(sealed->size(), p.EstimatedWireBytes());
    auto opened = open(*sealed);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->Text, p.Text);
    EXPECT_EQ(opened->Name, p.Name);
    EXPECT_EQ(opened->File, p.File);
  }
}

TEST(ParcelContent, AttachmentNames) {
  struct Case {
    std::string name;
    const base::Sentinel* want;  // null: accepted
  };
  // Reserved names match in any letter case and on the part before the first dot, ignoring a space
  // at its end: "con.tar.gz" and "nul .txt" are refused, "console.txt" and "LPT10" pass. Names
  // that are too long or not valid UTF-8 report the content limit error, not the unsafe name
  // error. The name with a zero byte needs its explicit length, since a plain literal would end at
  // that byte.
  const Case cases[] = {
      {"report.pdf", nullptr},
      {"COM0", nullptr},
      {"console.txt", nullptr},
      {"nul_x", nullptr},
      {"LPT10", nullptr},
      {"caf\u00e9 \u65e5\u672c.txt", nullptr},
      {".hidden", nullptr},
      {"a/b", &ErrUnsafeName},
      {"a\\b", &ErrUnsafeName},
      {"c:x", &ErrUnsafeName},
      {std::string("a\0b", 3), &ErrUnsafeName},
      {"a\rb", &ErrUnsafeName},
      {"a\nb", &ErrUnsafeName},
      {".", &ErrUnsafeName},
      {"..", &ErrUnsafeName},
      {" lead", &ErrUnsafeName},
      {"trail ", &ErrUnsafeName},
      {"\u3000ideographic", &ErrUnsafeName},
      {"nbsp\u00a0", &ErrUnsafeName},
      {"dot.", &ErrUnsafeName},
      {"what?", &ErrUnsafeName},
      {"a<b", &ErrUnsafeName},
      {"a>b", &ErrUnsafeName},
      {"a|b", &ErrUnsafeName},
      {"a*b", &ErrUnsafeName},
      {"a\"b", &ErrUnsafeName},
      {"tab\tin", &ErrUnsafeName},
      {"del\x7f", &ErrUnsafeName},
      {"c1\u0085x", &ErrUnsafeName},
      {"gpj.\u202eexe", &ErrUnsafeName},
      {"soft\u00adhyphen", &ErrUnsafeName},
      {"zero\u200bwidth", &ErrUnsafeName},
      {"word\u2060joiner", &ErrUnsafeName},
      {"bom\ufeff", &ErrUnsafeName},
      {"tag\U000E0041", &ErrUnsafeName},
      {"lpt1", &ErrReservedName},
      {"Com9.txt", &ErrReservedName},
      {"con.tar.gz", &ErrReservedName},
      {"aux", &ErrReservedName},
      {"Prn.x", &ErrReservedName},
      {"nul .txt", &ErrReservedName},
      {std::string(kMaxName, 'n'), nullptr},
      {std::string(kMaxName + 1, 'n'), &ErrContentLimits},
      {"bad\xff", &ErrContentLimits},
      {"surrogate\xed\xa0\x80", &ErrContentLimits},
      {"overlong\xc0\xaf", &ErrContentLimits},
  };
  for (const auto& c : cases) {
    // Names are traced in hexadecimal because several hold control characters, invisible
    // characters or invalid UTF-8.
    SCOPED_TRACE(encoding::HexEncode(base::AsBytes(c.name)));
    // The text and the one-byte file are both valid, which leaves the name as the sole reason for
    // a refusal.
    auto st = validatePayload(Payload{"t", c.name, Bytes{1}});
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
}

TEST(ParcelContent, LimitsAndEmptiness) {
  struct Case {
    const char* what;
    Payload p;
    const base::Sentinel* want;
  };
  // A file without a name counts as an empty parcel error even when there is text, while a name
  // with an empty file is enough on its own. The bad text is a two-byte lead followed by "(",
  // which cannot continue it.
  const Case cases[] = {
      {"longest text", {std::string(kMaxText, 't'), "", {}}, nullptr},
      {"text one byte too long", {std::string(kMaxText + 1, 't'), "", {}}, &ErrContentLimits},
      {"text not UTF-8", {"\xc3(", "", {}}, &ErrContentLimits},
      {"nothing at all", {"", "", {}}, &ErrEmptyParcel},
      {"file without a name", {"t", "", Bytes{1}}, &ErrEmptyParcel},
      {"name with an empty file", {"", "empty.txt", {}}, nullptr},
      {"file too large", {"", "big.bin", Bytes(kMaxFile + 1)}, &ErrContentLimits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = validatePayload(c.p);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    }
  }
}

TEST(ParcelContent, ByteForm) {
  const Payload p{"hi", "a.txt", Bytes{9, 8, 7}};
  auto form = encodePayload(p);
  ASSERT_TRUE(form);
  // Two big-endian 4-byte lengths, for text and name, come before the content. The file has no
  // length of its own and takes what remains: 18 bytes less 8 + 2 + 5 leaves 3.
  const Bytes want = {0, 0, 0, 2, 0, 0, 0, 5, 'h', 'i', 'a', '.', 't', 'x', 't', 9, 8, 7};
  EXPECT_EQ(Bytes(form->view().begin(), form->view().end()), want);
  auto back = decodePayload(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text, "hi");
  EXPECT_EQ(back->Name, "a.txt");
  EXPECT_EQ(back->File, p.File);

  struct Case {
    Bytes form;
    const base::Sentinel* want;
  };
  // The first form is one byte short of the two lengths. The third promises 8 + 1 + 1 = 10 bytes
  // but has 9. In the fourth, 8 plus both lengths would wrap to 6 in 32-bit arithmetic and seem to
  // fit. The last two have consistent lengths and are refused by the content rules, which decoding
  // applies too.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, &ErrPayloadLength},
      {{0, 0, 0, 1, 0, 0, 0, 0}, &ErrPayloadFields},
      {{0, 0, 0, 1, 0, 0, 0, 1, 't'}, &ErrPayloadFields},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 't'}, &ErrPayloadFields},
      {{0, 0, 0, 1, 0, 0, 0, 2, 't', '.', '.'}, &ErrUnsafeName},
      {{0, 0, 0, 0, 0, 0, 0, 0, 'x'}, &ErrEmptyParcel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encoding::HexEncode(c.form));
    auto got = decodePayload(c.form);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
  }
}

TEST(ParcelContent, WireEstimate) {
  // Four characters stand for each started group of three bytes: 3 bytes of text and the 24 added
  // ones make 27, so 9 groups and 36 characters, plus the flat 1500.
  EXPECT_EQ((Payload{"abc", "", {}}.EstimatedWireBytes()), 4 * ((3 + 24 + 2) / 3) + 1500u);
  // The name and the file count like text: 1 + 2 + 24 is again 27 bytes, hence 9 groups.
  EXPECT_EQ((Payload{"", "n", Bytes(2)}.EstimatedWireBytes()), 4 * 9 + 1500u);
}

// Every change a holder can make to a sealed parcel's signed bytes is caught
// by the sender's signature, even when the packet is encoded canonically again.
TEST_F(SealedParcel, TamperingFailsTheSenderSignature) {
  const Bytes sealed = *seal(Payload{"secret", "a.bin", Bytes(100, 5)}, {"12D3KooWHostA"});
  const Packet good = *Parse(sealed, parcelGenesis());
  struct Case {
    const char* what;
    std::function<void(Packet&)> edit;
  };
  // Each edit keeps field sizes and host rules intact, so the header checks pass and the signature
  // is what fails. Changing the sender key fails as well, because the signature is checked against
  // the key named in the header.
  const Case cases[] = {
      {"ciphertext", [](Packet& p) { p.Ciphertext[10] ^= 1; }},
      {"tag", [](Packet& p) { p.Ciphertext.back() ^= 0x80; }},
      {"nonce", [](Packet& p) { p.Header.Nonce[0] ^= 1; }},
      {"ephemeral key", [](Packet& p) { p.Header.Ephemeral[31] ^= 1; }},
      {"recipient key", [](Packet& p) { p.Header.Recipient[0] ^= 1; }},
      {"sender key", [](Packet& p) { p.Header.Sender[5] ^= 1; }},
      {"custodians", [](Packet& p) { p.Header.Custodians = {"12D3KooWHostB"}; }},
      {"signature", [](Packet& p) { p.Signature[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Packet p = good;
    c.edit(p);
    auto got = Parse(reencode(p), parcelGenesis());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrSenderSignature)) << got.error().Message();
  }

  // Re-signed by the sender, a changed header still fails to open: it is
  // bound into both the content key and the associated data.
  for (auto edit : std::vector<std::function<void(Packet&)>>{
           [](Packet& p) { p.Header.Custodians = {"12D3KooWHostB"}; },
           [](Packet& p) { p.Header.Custodians.clear(); },
           [](Packet& p) { p.Header.Custodians.push_back("12D3KooWHostC"); }}) {
    Packet p = good;
    edit(p);
    resign(k, p);
    const Bytes forged = reencode(p);
    // Parsing has to succeed here, which shows that the new signature is good and the refusal
    // below comes from decryption. The host lists stay within the limit of two and hold no
    // duplicates for the same reason.
    ASSERT_TRUE(Parse(forged, parcelGenesis()));
    auto got = open(forged);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrParcelAuth)) << got.error().Message();
  }
}

TEST_F(SealedParcel, OpenRefusesOtherWallets) {
  const Bytes sealed = *seal(Payload{"for you", "", {}});
  Keys other;
  // The private key is the right one, but the public key passed in is not the recipient named in
  // the header, and that alone is enough to refuse.
  auto by_key = Open(sealed, parcelGenesis(), other.senderPub(), &k.recipient_x);
  ASSERT_FALSE(by_key);
  EXPECT_TRUE(by_key.error().Is(ErrNotForWallet));
  auto no_private = Open(sealed, parcelGenesis(), k.recipientPub(), nullptr);
  ASSERT_FALSE(no_private);
  EXPECT_TRUE(no_private.error().Is(ErrNotForWallet));
  // The public key matches the header, so the refusal comes later: the wrong private key gives
  // another shared secret, and authentication fails.
  auto wrong_private = Open(sealed, parcelGenesis(), k.recipientPub(), &k.other_x);
  ASSERT_FALSE(wrong_private);
  EXPECT_TRUE(wrong_private.error().Is(ErrParcelAuth));
}

TEST_F(SealedParcel, ParseRefusesAllButOneCanonicalPacketOfThisNetwork) {
  const Bytes sealed = *seal(Payload{"hello", "", {}});
  const std::string text = base::ToString(sealed);
  std::string other = parcelGenesis();
  // Swaps the first character for a different one and keeps the length, so the value is still well
  // formed and differs only in which network it names.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string input;
    std::string genesis;
    const base::Sentinel* want;
  };
  // Built by appending: g++ 12 misreads an insert into a copy (-Wrestrict).
  std::string spaced = text.substr(0, 1);
  // With a std::string argument, append(text, 1) adds everything from index 1 on, not one
  // character. The result is the packet with a space after its opening brace.
  spaced.append(" ").append(text, 1);
  std::string extra = text;
  extra.insert(1, "\"x\":1,");
  // The oversized input is all spaces and still reports a size error, so the length is judged
  // before the content.
  const Case cases[] = {
      {"another network", text, other, &ErrInvalidHeader},
      {"uppercase network", text,
       [] {
         std::string g = parcelGenesis();
         for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return g;
       }(),
       &ErrInvalidHeader},
      {"empty", "", parcelGenesis(), &ErrParcelSize},
      {"one byte over the limit", std::string(kMaxSealed + 1, ' '), parcelGenesis(),
       &ErrParcelSize},
      {"white space", spaced, parcelGenesis(), &ErrNoncanonical},
      {"trailing white space", text + "\n", parcelGenesis(), &ErrNoncanonical},
      {"two packets", text + text, parcelGenesis(), &ErrTrailingData},
      {"undeclared key", extra, parcelGenesis(), &json::ErrUnknownField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Parse(bytesOf(c.input), c.genesis);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
  }
  // One added space gives another hash. Were both spellings accepted, the same parcel could go by
  // two contract IDs.
  EXPECT_NE(Commitment(bytesOf(spaced)), Commitment(sealed));
  EXPECT_EQ(Commitment(sealed), Commitment(bytesOf(text)));
}

TEST_F(SealedParcel, ValidateChecksHeaderShapeAndHosts) {
  const Packet good = *Parse(*seal(Payload{"x", "", {}}), parcelGenesis());
  struct Case {
    const char* what;
    std::function<void(Packet&)> edit;
    const base::Sentinel* want;
  };
  // Validate is called directly on the edited packet, without encoding or signing it again. The
  // 23-byte ciphertext is one short of an empty payload's 24 bytes, and the oversized one is one
  // byte above the 50,016,663 that the largest payload takes.
  const Case cases[] = {
      {"version 2", [](Packet& p) { p.Header.Version = 2; }, &ErrInvalidHeader},
      {"short nonce", [](Packet& p) { p.Header.Nonce.pop_back(); }, &ErrInvalidHeader},
      {"short ephemeral", [](Packet& p) { p.Header.Ephemeral.pop_back(); }, &ErrInvalidHeader},
      {"ciphertext of 23 bytes", [](Packet& p) { p.Ciphertext.resize(23); }, &ErrInvalidHeader},
      {"ciphertext over the limit",
       [](Packet& p) { p.Ciphertext.resize(24 + kMaxText + kMaxName + kMaxFile + 1); },
       &ErrInvalidHeader},
      {"no signature", [](Packet& p) { p.Signature.clear(); }, &ErrInvalidHeader},
      {"three hosts",
       [](Packet& p) {
         p.Header.Custodians = {"a", "b", "c"};
       },
       &ErrTooManyHosts},
      {"the same host twice",
       [](Packet& p) {
         p.Header.Custodians = {"a", "a"};
       },
       &ErrInvalidHost},
      {"empty host", [](Packet& p) { p.Header.Custodians = {""}; }, &ErrInvalidHost},
      {"129-byte host", [](Packet& p) { p.Header.Custodians = {std::string(129, 'h')}; },
       &ErrInvalidHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so edits do not add up.
    Packet p = good;
    c.edit(p);
    auto st = p.Validate(parcelGenesis());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
  }

  // Sealing refuses the same host lists before anything is sent.
  for (const auto& [hosts, want] :
       std::vector<std::pair<std::vector<std::string>, const base::Sentinel*>>{
           {{"a", "b", "c"}, &ErrTooManyHosts},
           {{"a", "a"}, &ErrInvalidHost},
           {{""}, &ErrInvalidHost}}) {
    auto got = seal(Payload{"x", "", {}}, hosts);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*want)) << got.error().Message();
  }
}

TEST_F(SealedParcel, SealRefusesBadInputs) {
  const Payload p{"x", "", {}};
  // One byte short of a 32-byte public key.
  auto no_key = SealForHosts(Bytes(31), k.senderSign(), {}, to, p);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().Is(ErrMissingSender));
  auto no_sign = SealForHosts(k.senderPub(), nullptr, {}, to, p);
  ASSERT_FALSE(no_sign);
  EXPECT_TRUE(no_sign.error().Is(ErrMissingSender));
  Contact broken = to;
  broken.PeerID.clear();
  auto bad_contact = SealForHosts(k.senderPub(), k.senderSign(), {}, broken, p);
  ASSERT_FALSE(bad_contact);
  EXPECT_TRUE(bad_contact.error().Is(ErrInvalidContact));
  auto empty = seal(Payload{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyParcel));
  // A signer that is not the sender's key never yields a parcel.
  auto wrong_signer = SealForHosts(k.senderPub(), k.recipientSign(), {}, to, p);
  // The key and the signer are each usable but do not belong together, so the mismatch shows up
  // only once the signature is checked against the key.
  ASSERT_FALSE(wrong_signer);
  EXPECT_TRUE(wrong_signer.error().Is(ErrSenderSignature));
  // A random source that fails stops sealing.
  auto failing = sealWith([](base::MutableByteView) -> Status { return base::Fail("no entropy"); },
                          k.senderPub(), k.senderSign(), {}, to, p);
  ASSERT_FALSE(failing);
  // The source's own error must come through unchanged.
  EXPECT_EQ(failing.error().Message(), "no entropy");
}

// Points of small order make an all-zero shared secret, which would give a
// content key anybody can compute.
TEST_F(SealedParcel, LowOrderKeysAreRefused) {
  // The encoding is little-endian, so the point with the value 1 has it in the first byte.
  const std::vector<Bytes> low_order = {
      Bytes(32, 0),
      [] {
        Bytes one(32, 0);
        one[0] = 1;
        return one;
      }(),
      *encoding::HexDecode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
  };
  for (const Bytes& point : low_order) {
    SCOPED_TRACE(encoding::HexEncode(point));
    Contact weak = to;
    weak.EncryptionKey = point;
    weak.Signature.clear();
    const auto sig = k.recipient.Sign(base::AsBytes(signingBytes(weak)));
    weak.Signature.assign(sig.begin(), sig.end());
    // The weak contact is properly signed and verifies, so its refusal has to come from sealing
    // itself.
    ASSERT_TRUE(weak.Verify(parcelGenesis()));
    auto sealed = SealForHosts(k.senderPub(), k.senderSign(), {}, weak, Payload{"x", "", {}});
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().Message().find("low-order"), std::string::npos)
        << sealed.error().Message();

    // A sender that puts such a point in as its ephemeral key is refused on opening.
    Packet p = *Parse(*seal(Payload{"x", "", {}}), parcelGenesis());
    p.Header.Ephemeral = point;
    // Without a new signature the packet would fail in parsing, and the key agreement would not be
    // reached.
    resign(k, p);
    auto opened = open(reencode(p));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().Message().find("low-order"), std::string::npos)
        << opened.error().Message();
  }
}

TEST_F(SealedParcel, LargestAttachmentRoundTrips) {
  Payload p{std::string(kMaxText, 't'), std::string(kMaxName, 'n'), Bytes(kMaxFile)};
  // Marks the first byte of each 4096-byte block with the block's number modulo 256, so index 8192
  // holds 2. Blocks that were lost or swapped would show, without filling all 50 million bytes.
  for (size_t i = 0; i < p.File.size(); i += 4096) p.File[i] = static_cast<uint8_t>(i >> 12);
  auto sealed = seal(p, {"12D3KooWHostA", "12D3KooWHostB"});
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // The ciphertext is 50,016,663 bytes, so the estimate is 4 * 16,672,221 + 1500 = 66,690,384,
  // which stays below the wire limit.
  EXPECT_LE(sealed->size(), kMaxSealed);
  EXPECT_LE(sealed->size(), p.EstimatedWireBytes());
  auto opened = open(*sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Text, p.Text);
  EXPECT_EQ(opened->Name, p.Name);
  // Compared inside EXPECT_TRUE so that a failure does not print file contents.
  EXPECT_TRUE(opened->File == p.File);
}

}  // namespace
}  // namespace ekv::parcel
