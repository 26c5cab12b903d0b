/*
 * Turns a time-stamping reply into a short stamp and checks such stamps again offline. The compact
 * form keeps the values that cannot be predicted (two times, serial, nonce, signature); tstInfo
 * and attributes rebuild the signed DER from these, the profile, the message and the certificate,
 * so a changed byte breaks the signature. A request runs through Query, post and compact, which
 * decodes the reply, demands that it equals the rebuilt form and ends in the same verify that
 * later checks use. Decoded views borrow from the reply, so its buffer must outlive them.
 */
#include "launchstamp/launchstamp.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/der/der.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::launchstamp {
namespace {

using base::Fail;
namespace tag = der::tag;
using Seconds = std::chrono::sys_seconds;

constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kTstInfo = "1.2.840.113549.1.9.16.1.4";
constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kSigningTime = "1.2.840.113549.1.9.5";
constexpr std::string_view kSigningCert = "1.2.840.113549.1.9.16.2.12";
constexpr std::string_view kSigningCertV2 = "1.2.840.113549.1.9.16.2.47";

// Widths within the compact stamp: version 1 byte, generation time 8, signing time 8, serial 20,
// nonce 16 and signature 512 add up to kCompactSize, 565. The fields start at 0, 1, 9, 17, 37 and
// 53; verify and compact both write offsets out as literals, so change them together.
constexpr size_t kSerialSize = 20, kNonceSize = 16, kSignatureSize = 512;

auto invalid() { return Fail(ErrInvalidStamp); }

// True if e is an object identifier with exactly the content of the dotted one.
bool isOid(const der::Element& e, std::string_view dotted) {
  // raw includes tag and length, as does the element der::Oid builds, so the two compare byte for
  // byte.
  return e.tag == tag::kOid && std::ranges::equal(e.raw, der::Oid(dotted));
}

// The message goes in as the SHA-256 digest itself and is not hashed again. The NULL parameter is
// part of the signed bytes: a token whose imprint omits it does not match.
Bytes message(ByteView msg) {
  return der::Sequence({der::Sequence({der::Oid(kSha256), der::Null()}), der::OctetString(msg)});
}

// Optional fields such as accuracy are left out, so a token that has them differs from this
// rebuild and is refused. verify passes the serial padded to 20 bytes, compact passes it unpadded;
// both must give the same INTEGER, so der::UnsignedInteger has to drop leading zeros.
Bytes tstInfo(const Profile& p, ByteView msg, ByteView serial, int64_t generated, ByteView nonce) {
  return der::Sequence({der::Integer(1), der::Oid(p.policy), message(msg),
                        der::UnsignedInteger(serial), der::GeneralizedTime(generated),
                        der::UnsignedInteger(nonce)});
}

Bytes attribute(std::string_view id, ByteView value) {
  return der::Sequence({der::Oid(id), der::Tlv(tag::kSet, value)});
}

// From the outside in: the attribute value, its list of certificates, and one entry holding just
// the hash. An entry that also names issuer and serial would not match.
Bytes essCertId(ByteView hash) {
  return der::Sequence({der::Sequence({der::Sequence({der::OctetString(hash)})})});
}

Bytes sha1(ByteView data) {
  Bytes out(20);
  ::EVP_Digest(data.data(), data.size(), out.data(), nullptr, ::EVP_sha1(), nullptr);
  return out;
}

// Builds the exact bytes the signature covers. The message is bound through a chain: it is inside
// tst, the hash of tst is the message digest here, and the signature covers this set. A token with
// one attribute more or fewer fails the comparison in compact.
Bytes attributes(ByteView tst, ByteView cert, int64_t signing_time) {
  const crypto::Hash256 digest = crypto::Sha256(tst);
  const crypto::Hash256 cert_hash = crypto::Sha256(cert);
  return der::SetOf({
      attribute(kContentType, der::Oid(kTstInfo)),
      attribute(kSigningTime, der::SigningTime(signing_time)),
      attribute(kSigningCert, essCertId(sha1(cert))),
      attribute(kMessageDigest, der::OctetString(digest)),
      attribute(kSigningCertV2, essCertId(cert_hash)),
  });
}

// The comparison is between texts, so the profile's fingerprint must be lowercase hex like the
// encoder's output.
bool pinned(const Profile& p, ByteView cert) {
  return encoding::HexEncode(crypto::Sha256(cert)) == p.issuer_sha256;
}

struct X509Free {
  void operator()(X509* x) const { ::X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseCertificate(ByteView der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it parsed; if p stops short of the end, bytes are left over and the
  // certificate is refused.
  X509Ptr x(::d2i_X509(nullptr, &p, long(der.size())));
  if (x && p != der.data() + der.size()) x.reset();
  return x;
}

// der is a view into the caller's buffer, while x509 is owned.
struct Certificate {
  ByteView der;
  X509Ptr x509;
};

// The certificates of a concatenation of DER certificates, at most max of them.
std::optional<std::vector<Certificate>> splitCertificates(ByteView all, size_t max) {
  std::vector<Certificate> out;
  der::Reader r(all);
  while (!r.Empty()) {
    auto c = r.Read(tag::kSequence);
    // The limit is tested after reading a further element, so exactly max certificates pass and
    // one more refuses the whole input. Empty input gives an empty list, not a failure, so callers
    // check what they need.
    if (!c || out.size() == max) return std::nullopt;
    X509Ptr x = parseCertificate(c->raw);
    if (!x) return std::nullopt;
    out.push_back({c->raw, std::move(x)});
  }
  return out;
}

// Raw issuer Name and serial number content of a certificate.
std::optional<std::pair<ByteView, ByteView>> issuerAndSerial(ByteView cert) {
  der::Reader outer(cert);
  auto c = outer.Enter(tag::kSequence);
  if (!c) return std::nullopt;
  auto tbs = c->Enter(tag::kSequence);
  if (!tbs) return std::nullopt;
  // The version is optional in a certificate; when present it comes before the serial and is
  // skipped.
  if (tbs->PeekTag() == tag::Context(0)) (void)tbs->Any();
  auto serial = tbs->Read(tag::kInteger);
  // The SEQUENCE read here is the signature algorithm, which stands between serial and issuer.
  if (!serial || !tbs->Read(tag::kSequence)) return std::nullopt;
  auto issuer = tbs->Read(tag::kSequence);
  if (!issuer) return std::nullopt;
  // Issuer with its header, serial without: the same forms that signer stores, so compact can
  // compare them directly.
  return std::pair{issuer->raw, serial->content};
}

std::string lastCommonName(X509* x) {
  X509_NAME* name = ::X509_get_subject_name(x);
  int last = -1;
  // Each search resumes after the previous hit, so last ends at the final common name when a
  // subject has several. Without one, the result is empty and fails a non-empty prefix.
  for (int i = -1; (i = ::X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n =
      ::ASN1_STRING_to_UTF8(&utf8, ::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(name, last)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), size_t(n));
  ::OPENSSL_free(utf8);
  return out;
}

bool onlyTimeStamping(X509* leaf) {
  const int at = ::X509_get_ext_by_NID(leaf, NID_ext_key_usage, -1);
  // The second lookup starts after the first hit and refuses a certificate that carries the
  // extension twice.
  if (at < 0 || ::X509_get_ext_by_NID(leaf, NID_ext_key_usage, at) >= 0) return false;
  if (!::X509_EXTENSION_get_critical(::X509_get_ext(leaf, at))) return false;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      ::X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return false;
  const int n = sk_ASN1_OBJECT_num(eku);
  // Starting from n > 0 refuses an empty usage list; after that a single purpose other than time
  // stamping turns ok false.
  bool ok = n > 0;
  for (int i = 0; i < n; ++i)
    ok = ok && ::OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_time_stamp;
  sk_ASN1_OBJECT_pop_free(eku, ::ASN1_OBJECT_free);
  return ok;
}

// Checks the signing certificate as of time at: key type and size, exponent, extensions, name,
// then the chain to the pinned issuer. The 4096-bit key is what makes a signature 512 bytes, the
// fixed kSignatureSize.
bool validLeaf(const Profile& p, X509* leaf, X509* issuer, int64_t at) {
  EVP_PKEY* key = ::X509_get0_pubkey(leaf);
  if (key == nullptr || ::EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
      ::EVP_PKEY_get_bits(key) != 4096) {
    return false;
  }
  // With e null, OpenSSL allocates the number, so it must be freed here before the result is
  // tested.
  BIGNUM* e = nullptr;
  if (::EVP_PKEY_get_bn_param(key, "e", &e) != 1) return false;
  const bool f4 = ::BN_is_word(e, 65537) == 1;
  ::BN_free(e);
  if (!f4) return false;

  const uint32_t flags = ::X509_get_extension_flags(leaf);
  // OpenSSL reports all usage bits as set when the key usage extension is absent, so EXFLAG_KUSAGE
  // must be tested as well as the bit.
  if ((flags & (EXFLAG_CA | EXFLAG_INVALID)) || !(flags & EXFLAG_KUSAGE) ||
      !(::X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) || !onlyTimeStamping(leaf)) {
    return false;
  }
  if (!lastCommonName(leaf).starts_with(p.responder_prefix)) return false;

  // The store holds the pinned issuer alone and no untrusted certificates are passed in, so the
  // chain can only run from the leaf to that issuer. ctx is declared after store and is therefore
  // freed before it.
  std::unique_ptr<X509_STORE, decltype(&::X509_STORE_free)> store(::X509_STORE_new(),
                                                                  ::X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&::X509_STORE_CTX_free)> ctx(::X509_STORE_CTX_new(),
                                                                        ::X509_STORE_CTX_free);
  if (!store || !ctx || ::X509_STORE_add_cert(store.get(), issuer) != 1 ||
      ::X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr) != 1) {
    return false;
  }
  // Validity is judged at the stamp's generation time, not by the clock. A stamp thus stays valid
  // after its certificate expires, and nodes checking it on different days agree.
  X509_VERIFY_PARAM* param = ::X509_STORE_CTX_get0_param(ctx.get());
  ::X509_VERIFY_PARAM_set_time(param, time_t(at));
  // The pinned issuer is the anchor whether or not it signed itself.
  ::X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (::X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN) != 1) return false;
  return ::X509_verify_cert(ctx.get()) == 1;
}

// EVP_DigestVerify hashes data itself, so callers pass the attributes and not their digest. It can
// return a negative value on error, hence the test for exactly 1.
bool rsaSha256(X509* cert, ByteView data, ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> md(::EVP_MD_CTX_new(),
                                                               ::EVP_MD_CTX_free);
  return md &&
         ::EVP_DigestVerifyInit(md.get(), nullptr, ::EVP_sha256(), nullptr,
                                ::X509_get0_pubkey(cert)) == 1 &&
         ::EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

// Big-endian, highest byte first: 1735689600 is 0x67748580 and becomes 00 00 00 00 67 74 85 80.
// Shifting the unsigned value keeps negative input well defined.
void putInt64(uint8_t* out, int64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(uint64_t(v) >> (56 - 8 * i));
}
int64_t getInt64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return int64_t(v);
}

bool allZero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Generation times from 2025 to 2038 (UTC), as Unix seconds.
constexpr int64_t kFirstSecond = 1735689600;  // 2025-01-01T00:00:00Z
// Exclusive bound: 2038-12-31T23:59:59Z is the last second accepted.
constexpr int64_t kEndSecond = 2177452800;    // 2039-01-01T00:00:00Z

Result<Seconds> verify(const Profile& p, ByteView compact, ByteView bundle, ByteView msg) {
  // The size test comes first, as the reads of compact below rely on all 565 bytes being there.
  // Byte 0 is the format version, 1.
  if (compact.size() != kCompactSize || compact[0] != 1 || bundle.empty() ||
      bundle.size() > kMaxBundle || msg.size() != 32) {
    return invalid();
  }
  const int64_t generated = getInt64(&compact[1]);
  const int64_t signing = getInt64(&compact[9]);
  const ByteView serial = compact.subspan(17, kSerialSize);
  const ByteView nonce = compact.subspan(37, kNonceSize);
  const ByteView signature = compact.subspan(53, kSignatureSize);
  // The range test on generated must precede the window test: getInt64 can return any 64-bit
  // value, and adding or subtracting 60 near the limits would overflow. For generated 1735689600,
  // signing may run from 1735689540 to 1735689660, both included.
  if (generated < kFirstSecond || generated >= kEndSecond || signing < generated - 60 ||
      signing > generated + 60 || allZero(serial) || allZero(nonce)) {
    return invalid();
  }
  auto certs = splitCertificates(bundle, 2);
  // The order is fixed, signing certificate first and pinned issuer second; a swapped bundle is
  // refused.
  if (!certs || certs->size() != 2 || !pinned(p, (*certs)[1].der)) return invalid();
  const Certificate &leaf = (*certs)[0], &issuer = (*certs)[1];
  if (!validLeaf(p, leaf.x509.get(), issuer.x509.get(), generated)) return invalid();
  // Nothing stored is trusted as DER: the signed bytes are built anew, so a wrong message, serial,
  // nonce or time shows up as a failed signature.
  const Bytes attrs = attributes(tstInfo(p, msg, serial, generated, nonce), leaf.der, signing);
  if (!rsaSha256(leaf.x509.get(), attrs, signature)) return invalid();
  return Seconds(std::chrono::seconds(generated));
}

// ---- Reply decoding: every field in order; trailing elements of a sequence are ignored.

Result<der::Element> algorithm(der::Reader& r) {
  // Takes one algorithm identifier off r and returns its object identifier; parameters are not
  // looked at.
  auto alg = r.Enter(tag::kSequence);
  if (!alg) return Fail(alg.error());
  return alg->Read(tag::kOid);
}

struct Signer {
  // attrs_raw keeps the tag and length for the comparison with the rebuilt set; attrs is the
  // content to walk through.
  ByteView issuer, serial, attrs_raw, attrs, signature;
};

Result<Signer> signer(der::Reader& signers) {
  auto s = EKV_TRY(signers.Enter(tag::kSequence));
  // Anything left after the first entry means a second signer, which is refused.
  if (!signers.Empty()) return invalid();
  // Version 1 is the form that names the signer by issuer and serial, which the next lines read.
  if (EKV_TRY(der::SmallInteger(EKV_TRY(s.Any()))) != 1) return invalid();
  auto id = EKV_TRY(s.Enter(tag::kSequence));
  Signer out;
  out.issuer = EKV_TRY(id.Read(tag::kSequence)).raw;
  out.serial = EKV_TRY(id.Read(tag::kInteger)).content;
  if (!isOid(EKV_TRY(algorithm(s)), kSha256)) return invalid();
  const der::Element attrs = EKV_TRY(s.Read(tag::Context(0)));
  out.attrs_raw = attrs.raw;
  out.attrs = attrs.content;
  if (!isOid(EKV_TRY(algorithm(s)), kRsaEncryption)) return invalid();
  out.signature = EKV_TRY(s.Read(tag::kOctetString)).content;
  if (out.signature.size() != kSignatureSize) return invalid();
  return out;
}

struct Reply {
  ByteView tst, certs;
  Signer signer;
};

Result<Reply> decodeReply(ByteView reply) {
  // post lets one byte more than kMaxReply through, so an overlong reply arrives here cut to 32769
  // bytes and is refused.
  if (reply.size() > kMaxReply) return invalid();
  der::Reader top(EKV_TRY(der::ParseOne(reply)).content);
  {
    auto status = EKV_TRY(top.Enter(tag::kSequence));
    // Just status 0, granted, passes; 1, granted with modifications, is refused too.
    if (EKV_TRY(der::SmallInteger(EKV_TRY(status.Any()))) != 0) return invalid();
  }
  auto token = EKV_TRY(top.Enter(tag::kSequence));
  if (!isOid(EKV_TRY(token.Read(tag::kOid)), kSignedData)) return invalid();
  auto explicit_data = EKV_TRY(token.Enter(tag::Context(0)));
  auto sd = EKV_TRY(explicit_data.Enter(tag::kSequence));
  if (EKV_TRY(der::SmallInteger(EKV_TRY(sd.Any()))) != 3) return invalid();
  {
    auto algs = EKV_TRY(sd.Enter(tag::kSet));
    if (!isOid(EKV_TRY(algorithm(algs)), kSha256) || !algs.Empty()) return invalid();
  }
  Reply out;
  {
    auto content = EKV_TRY(sd.Enter(tag::kSequence));
    if (!isOid(EKV_TRY(content.Read(tag::kOid)), kTstInfo)) return invalid();
    auto info = EKV_TRY(content.Enter(tag::Context(0)));
    out.tst = EKV_TRY(info.Read(tag::kOctetString)).content;
  }
  // The certificates are optional in the format. If absent, certs stays empty and compact fails
  // for want of a signing certificate.
  if (sd.PeekTag() == tag::Context(0)) out.certs = EKV_TRY(sd.Any()).content;
  auto signers = EKV_TRY(sd.Enter(tag::kSet));  // a CRL field ([1]) fails here
  out.signer = EKV_TRY(signer(signers));
  return out;
}

struct Info {
  ByteView serial;  // magnitude
  int64_t generated;
};

// Extracts the values that cannot be known beforehand. Version, policy and imprint are stepped
// over unchecked, because compact then compares the whole token with its own rebuild.
Result<Info> decodeTstInfo(ByteView tst, ByteView nonce) {
  der::Reader r(EKV_TRY(der::ParseOne(tst)).content);
  (void)EKV_TRY(der::SmallInteger(EKV_TRY(r.Any())));
  (void)EKV_TRY(r.Read(tag::kOid));
  {
    auto imprint = EKV_TRY(r.Enter(tag::kSequence));
    (void)EKV_TRY(algorithm(imprint));
    (void)EKV_TRY(imprint.Read(tag::kOctetString));
  }
  const ByteView serial = EKV_TRY(r.Read(tag::kInteger)).content;
  const int64_t generated = EKV_TRY(der::Time(EKV_TRY(r.Read(tag::kGeneralizedTime))));
  const ByteView got_nonce = EKV_TRY(r.Read(tag::kInteger)).content;
  // An INTEGER has no leading zero padding, so the nonce's own leading zeros are dropped before
  // comparing: 00 00 2a ... must equal a magnitude starting at 2a.
  ByteView want = nonce;
  while (!want.empty() && want[0] == 0) want = want.subspan(1);
  if (!der::IsPositive(serial) || der::Magnitude(serial).size() > kSerialSize ||
      !der::IsPositive(got_nonce) || der::Magnitude(got_nonce).size() > kNonceSize ||
      !std::ranges::equal(der::Magnitude(got_nonce), want)) {
    return invalid();
  }
  return Info{der::Magnitude(serial), generated};
}

Result<Stamp> compact(const Profile& p, ByteView reply, ByteView nonce, ByteView msg) {
  if (nonce.size() != kNonceSize || msg.size() != 32) return invalid();
  auto decoded = decodeReply(reply);
  if (!decoded) return invalid();
  const Reply& rep = *decoded;
  auto info = decodeTstInfo(rep.tst, nonce);
  if (!info) return invalid();
  const Bytes tst = tstInfo(p, msg, info->serial, info->generated, nonce);
  // This settles policy, imprint, message and trailing fields at once: whatever the rebuild does
  // not reproduce is refused. Without it, verify would hash other bytes than the authority signed.
  if (!std::ranges::equal(tst, rep.tst)) return invalid();

  // Up to five certificates may come along, in any order; those that are neither the signer's nor
  // the pinned issuer are dropped.
  auto certs = splitCertificates(rep.certs, 5);
  if (!certs) return invalid();
  std::optional<ByteView> signing, issuer;
  for (const Certificate& c : *certs) {
    auto is = issuerAndSerial(c.der);
    if (is && std::ranges::equal(is->first, rep.signer.issuer) &&
        std::ranges::equal(is->second, rep.signer.serial)) {
      signing = c.der;
    }
    if (pinned(p, c.der)) issuer = c.der;
  }
  if (!signing || !issuer) return invalid();

  // Only the signing time is taken from the attributes. The others need no check of their own,
  // since the set is compared as a whole below.
  std::optional<int64_t> signing_time;
  der::Reader attrs(rep.signer.attrs);
  while (!attrs.Empty()) {
    auto a = attrs.Enter(tag::kSequence);
    if (!a) return invalid();
    auto id = a->Read(tag::kOid);
    auto values = a->Read(tag::kSet);
    if (!id || !values) return invalid();
    if (isOid(*id, kSigningTime)) {
      auto t = der::ParseOne(values->content);
      if (!t) return invalid();
      auto secs = der::Time(*t);
      if (!secs) return invalid();
      signing_time = *secs;
    }
  }
  if (!signing_time) return invalid();
  const Bytes want = attributes(tst, *signing, *signing_time);
  // The reply tags the set [0], but the signature covers it tagged as SET, so the first byte
  // differs and is skipped. Equal sizes must be established first, or std::equal could read past
  // the end.
  if (want.size() != rep.signer.attrs_raw.size() ||
      !std::equal(want.begin() + 1, want.end(), rep.signer.attrs_raw.begin() + 1)) {
    return invalid();
  }

  Stamp out;
  out.compact.assign(kCompactSize, 0);
  uint8_t* c = out.compact.data();
  c[0] = 1;
  putInt64(c + 1, info->generated);
  putInt64(c + 9, *signing_time);
  // The serial is right-aligned in its 20 bytes: one of 16 bytes starts at offset 21 and leaves 17
  // to 20 zero.
  std::copy(info->serial.begin(), info->serial.end(), c + 37 - info->serial.size());
  std::copy(nonce.begin(), nonce.end(), c + 37);
  std::copy(rep.signer.signature.begin(), rep.signer.signature.end(), c + 53);
  base::Append(out.bundle, *signing);
  base::Append(out.bundle, *issuer);
  // The signature, certificate chain, time limits and bundle size have not been checked up to
  // here. This call does it, so a stamp that verify would refuse is not handed out.
  EKV_CHECK(verify(p, out.compact, out.bundle, msg));
  return out;
}

// "type/subtype" in lower case, parameters checked for form and dropped.
std::optional<std::string> mediaType(std::string_view v) {
  auto isToken = [](char ch) {
    // Bytes from 0x80 up fail this range test whether char is signed or not.
    return ch > 0x20 && ch < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", ch);
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  const size_t semi = v.find(';');
  const std::string_view type = trim(v.substr(0, semi));
  // A second slash is refused by isToken below, as it is among the separators.
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !isToken(type[i])) return std::nullopt;
  }
  std::string_view rest = semi == std::string_view::npos ? "" : v.substr(semi + 1);
  // Each round takes one name=value pair. In a/b; x="p;q" the semicolon inside the quotes belongs
  // to the value, which is why the text is not simply split at semicolons. A trailing semicolon is
  // accepted.
  while (!trim(rest).empty()) {
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(rest.substr(0, eq));
    if (name.empty() || !std::ranges::all_of(name, isToken)) return std::nullopt;
    std::string_view value = rest.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    size_t end = 0;
    if (!value.empty() && value[0] == '"') {
      end = 1;
      while (end < value.size() && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
      // An escape skips two characters, so a backslash at the very end moves end beyond the size;
      // this test catches that as well as a missing closing quote.
      if (end >= value.size()) return std::nullopt;
      ++end;
    } else {
      while (end < value.size() && isToken(value[end])) ++end;
      if (end == 0) return std::nullopt;
    }
    rest = value.substr(end);
    const std::string_view after = trim(rest);
    if (!after.empty() && after[0] != ';') return std::nullopt;
    rest = after.empty() ? after : after.substr(1);
  }
  std::string out(type);
  for (char& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The one exchange with the authority; the only use of the HTTP layer's API.
Result<http::Response> post(const http::Context& ctx, const http::Client& caller,
                            std::string_view endpoint, Bytes query) {
  // Takes over just the caller's transport and timeout; other settings of the caller's client do
  // not apply to this exchange.
  const http::Client own({.transport = caller.GetTransport(), .timeout = caller.Timeout()});
  http::Request req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.headers = {{"Content-Type", "application/timestamp-query"},
                 {"Accept", "application/timestamp-reply"}};
  req.body = std::move(query);
  // One byte past the bound tells a too-long reply from one that fits exactly.
  return own.Do(ctx.WithTimeout(kRequestTimeout), req, kMaxReply + 1);
}

Result<Stamp> request(const Profile& p, const http::Context& ctx, const http::Client* client,
                      ByteView msg) {
  if (client == nullptr || !client->GetTransport()) return Fail(ErrNeedsTransport);
  if (msg.size() != 32) return invalid();
  // A fresh random nonce ties the reply to this query; decodeTstInfo refuses a reply that carries
  // another.
  std::array<uint8_t, kNonceSize> nonce{};
  EKV_CHECK(crypto::RandomBytes(nonce));
  auto resp = EKV_TRY(post(ctx, *client, p.endpoint, internal::Query(msg, nonce)));
  const std::string_view ctype = resp.HeaderValue("Content-Type");
  const auto type = ctype.empty() ? std::nullopt : mediaType(ctype);
  // A missing or malformed Content-Type counts as a wrong one, and the body is not decoded.
  if (resp.status != 200 || !type || *type != "application/timestamp-reply") {
    return Fail(ErrNotTimestampReply);
  }
  return compact(p, resp.body, nonce, msg);
}

}  // namespace

namespace internal {

// The final true asks the authority to include its certificates, without which compact cannot
// build the bundle.
Bytes Query(ByteView msg, ByteView nonce) {
  return der::Sequence(
      {der::Integer(1), message(msg), der::UnsignedInteger(nonce), der::Boolean(true)});
}

Result<Stamp> Compact(const Profile& p, ByteView reply, ByteView nonce, ByteView msg) {
  // OpenSSL's error queue belongs to the thread. Clearing it in this wrapper covers the many early
  // returns of compact, so stale entries do not surface in later OpenSSL calls.
  auto out = compact(p, reply, nonce, msg);
  ::ERR_clear_error();
  return out;
}

Result<Seconds> Verify(const Profile& p, ByteView compact, ByteView bundle, ByteView msg) {
  auto out = verify(p, compact, bundle, msg);
  ::ERR_clear_error();
  return out;
}

Result<Stamp> Request(const Profile& p, const http::Context& ctx, const http::Client* client,
                      ByteView msg) {
  auto out = request(p, ctx, client, msg);
  ::ERR_clear_error();
  return out;
}

}  // namespace internal

// Uppercase digits are refused because pinned compares with lowercase text.
bool HasIssuer(const Profile& p) {
  const std::string_view h = p.issuer_sha256;
  auto hex = [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); };
  return h.size() == 64 && std::ranges::all_of(h, hex) &&
         !std::ranges::all_of(h, [](char ch) { return ch == '0'; });
}

Result<Stamp> Request(const Profile& p, const http::Context& ctx, const http::Client* client,
                      ByteView message) {
  // Tested before anything else, so no query leaves a build without a pinned issuer.
  if (!HasIssuer(p)) return Fail(ErrNoIssuer);
  return internal::Request(p, ctx, client, message);
}

Result<Seconds> Verify(const Profile& p, ByteView compact, ByteView bundle, ByteView message) {
  if (!HasIssuer(p)) return Fail(ErrNoIssuer);
  return internal::Verify(p, compact, bundle, message);
}

}  // namespace ekv::launchstamp
