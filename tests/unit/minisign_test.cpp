#include "core/util/minisign.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/context.hpp"
#include "minisign_test_keys.hpp"
#include "updater_support.hpp"

namespace {

namespace ms = tv::minisign;
using tv::testing::base64;
using tv::testing::TestKey;

TEST(MinisignKey, ReadsTheConfiguredKeyAndEveryFormOfAKeyFile) {
  const auto ctx = tv::shell::build_app_context({});
  auto product = ms::parse_public_key(ctx.plugin_settings["updater"]["pubkey"].get<std::string>());
  ASSERT_TRUE(product) << product.error().message();
  EXPECT_EQ(ms::key_id_text(product->key_id), "F83EB946F35CBBA8");

  const TestKey k = TestKey::generate();
  const std::string file = k.public_key_file();
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  for (const std::string& form : {file, k.public_key_setting(), key_line, "  " + file + "\n\n"}) {
    auto key = ms::parse_public_key(form);
    ASSERT_TRUE(key) << form << ": " << key.error().message();
    EXPECT_EQ(key->key_id, k.key_id);
    EXPECT_EQ(key->key, k.pk);
  }
}

struct BadInput {
  const char* name;
  std::string text;
  std::string error;
};

const std::string kComment = "untrusted comment: x\n";

class MinisignBadKey : public ::testing::TestWithParam<BadInput> {};

TEST_P(MinisignBadKey, IsRefusedWithItsReason) {
  auto key = ms::parse_public_key(GetParam().text);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MinisignBadKey,
    ::testing::Values(BadInput{"empty", " \n", "The public key is empty"},
                      BadInput{"garbage", "not a key at all",
                               "The public key is neither a minisign key file, nor its base64 text, nor a key line"},
                      BadInput{"other_algorithm", kComment + base64(std::string("XX") + std::string(40, 'k')) + "\n",
                               "The public key's algorithm \"XX\" is not Ed25519 (\"Ed\")"},
                      BadInput{"short_key", kComment + base64(std::string("Ed") + std::string(30, 'k')) + "\n",
                               "The public key has 32 bytes instead of 42"},
                      BadInput{"broken_base64", kComment + "RWQ*notbase64*\n",
                               "The public key's key line is not valid base64"},
                      BadInput{"extra_line", kComment + base64(std::string("Ed") + std::string(40, 'k')) + "\nmore\n",
                               "The public key file has 3 lines instead of 2"}),
    [](const auto& info) { return info.param.name; });

class MinisignBadSignature : public ::testing::TestWithParam<BadInput> {};

TEST_P(MinisignBadSignature, IsRefusedWithItsReason) {
  auto sig = ms::parse_signature(GetParam().text);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), GetParam().error);
}

const std::string kSigLine = base64(std::string("ED") + std::string(72, 's'));
const std::string kGlobal = base64(std::string(64, 'g'));

INSTANTIATE_TEST_SUITE_P(
    Table, MinisignBadSignature,
    ::testing::Values(
        BadInput{"empty", "", "The signature is empty"},
        BadInput{"garbage", "c2lnbmF0dXJl", "The signature is neither a minisign signature file nor its base64 text"},
        BadInput{"no_trusted_comment", kComment + kSigLine + "\n" + kGlobal + "\n",
                 "The signature file has 3 lines instead of 4"},
        BadInput{"trusted_line_missing", kComment + kSigLine + "\nuntrusted comment: y\n" + kGlobal + "\n",
                 "The signature file has no trusted comment line"},
        BadInput{"other_algorithm",
                 kComment + base64(std::string("EX") + std::string(72, 's')) + "\ntrusted comment: t\n" + kGlobal,
                 "The signature's algorithm \"EX\" is not supported (expected \"ED\" or \"Ed\")"},
        BadInput{"short_signature",
                 kComment + base64(std::string("ED") + std::string(60, 's')) + "\ntrusted comment: t\n" + kGlobal,
                 "The signature has 62 bytes instead of 74"},
        BadInput{"short_global", kComment + kSigLine + "\ntrusted comment: t\n" + base64(std::string(32, 'g')),
                 "The global signature has 32 bytes instead of 64"}),
    [](const auto& info) { return info.param.name; });

// What the verification makes of a signature, given the trusted key `good`.
struct VerifyCase {
  const char* name;
  // Builds the signature text and the data checked against it.
  std::function<std::pair<std::string, std::string>(const TestKey& good, const TestKey& other)> make;
  std::string error;  // empty: verifies
};

const std::string kData = std::string(
    "\x7f"
    "ELF tolvanger 0.2.3\0\xff\xfe",
    24);

class MinisignVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(MinisignVerify, AcceptsOnlyAnUntouchedSignatureOfTheTrustedKey) {
  const TestKey good = TestKey::generate(), other = TestKey::generate();
  auto key = ms::parse_public_key(good.public_key_setting());
  ASSERT_TRUE(key);
  auto [sig_text, data] = GetParam().make(good, other);
  auto sig = ms::parse_signature(sig_text);
  ASSERT_TRUE(sig) << sig.error().message();
  auto ok = ms::verify(*key, *sig, data);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(ok) << ok.error().message();
  } else {
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(),
              fmt::format(fmt::runtime(GetParam().error), ms::key_id_text(other.key_id), ms::key_id_text(good.key_id)));
  }

  // The same file hashed piece by piece, as a download streams it: the same
  // answer for the prehashed form; the legacy form signs the file itself, so
  // its hash cannot stand in for it.
  ms::PrehashedHash hash;
  for (std::size_t i = 0; i < data.size(); i += 5) hash.update(std::string_view(data).substr(i, 5));
  auto streamed = ms::verify_hash(*key, *sig, hash.finish());
  if (sig->algorithm == ms::Algorithm::plain && sig->key_id == key->key_id) {
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(),
              "The signature is in the legacy form, which signs the file itself and not its hash");
  } else {
    ASSERT_EQ(streamed.has_value(), ok.has_value());
    if (!ok) {
      EXPECT_EQ(streamed.error().message(), ok.error().message());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MinisignVerify,
    ::testing::Values(
        VerifyCase{"prehashed",
                   [](const TestKey& g, const TestKey&) {
                     return std::pair{g.sign(kData), kData};
                   },
                   ""},
        VerifyCase{"plain",
                   [](const TestKey& g, const TestKey&) {
                     return std::pair{g.sign(kData, {.prehashed = false}), kData};
                   },
                   ""},
        VerifyCase{"as_base64_in_a_manifest",
                   [](const TestKey& g, const TestKey&) {
                     return std::pair{base64(g.sign(kData)), kData};
                   },
                   ""},
        VerifyCase{"empty_file",
                   [](const TestKey& g, const TestKey&) {
                     return std::pair{g.sign(""), std::string()};
                   },
                   ""},
        VerifyCase{"tampered_file",
                   [](const TestKey& g, const TestKey&) {
                     std::string changed = kData;
                     changed[5] ^= 1;
                     return std::pair{g.sign(kData), changed};
                   },
                   "The signature does not match the file: the file was altered or is not the signed one"},
        VerifyCase{"plain_signature_of_tampered_file",
                   [](const TestKey& g, const TestKey&) {
                     return std::pair{g.sign(kData, {.prehashed = false}), kData + "x"};
                   },
                   "The signature does not match the file: the file was altered or is not the signed one"},
        VerifyCase{"other_key",
                   [](const TestKey&, const TestKey& o) {
                     return std::pair{o.sign(kData), kData};
                   },
                   "The signature was made with key {}, but the trusted public key is {}"},
        VerifyCase{"other_key_claiming_our_key_id",
                   [](const TestKey& g, const TestKey& o) {
                     TestKey forged = o;
                     forged.key_id = g.key_id;
                     return std::pair{forged.sign(kData), kData};
                   },
                   "The signature does not match the file: the file was altered or is not the signed one"},
        VerifyCase{
            "altered_trusted_comment",
            [](const TestKey& g, const TestKey&) {
              return std::pair{tv::testing::with_trusted_comment(g.sign(kData), "timestamp:1\tfile:other"), kData};
            },
            "The signature's trusted comment does not match its global signature: the signature was altered"}),
    [](const auto& info) { return info.param.name; });

// The real minisign tool and this code must agree both ways.
TEST(MinisignInterop, AgreesWithTheMinisignTool) {
  tv::testing::TempDir dir;
  const auto pub = dir / "test.pub", sec = dir / "test.key", file = dir / "package";
  tv::testing::write_text(file, kData);
  tv::testing::run_ok({"minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()}});
  tv::testing::run_ok({"minisign",
                       {"-S", "-s", sec.string(), "-m", file.string(), "-x", (dir / "ED.minisig").string(), "-t",
                        "prehashed by minisign"}});
  tv::testing::run_ok(
      {"minisign", {"-S", "-l", "-s", sec.string(), "-m", file.string(), "-x", (dir / "Ed.minisig").string()}});

  const std::string key_file = tv::testing::read_text(pub);
  auto key = ms::parse_public_key(base64(key_file));
  ASSERT_TRUE(key) << key.error().message();
  for (const char* name : {"ED.minisig", "Ed.minisig"}) {
    auto sig = ms::parse_signature(tv::testing::read_text(dir / name));
    ASSERT_TRUE(sig) << name << ": " << sig.error().message();
    EXPECT_EQ(sig->algorithm, name[1] == 'D' ? ms::Algorithm::prehashed : ms::Algorithm::plain);
    auto ok = ms::verify(*key, *sig, kData);
    EXPECT_TRUE(ok) << name << ": " << ok.error().message();
    EXPECT_FALSE(ms::verify(*key, *sig, kData + "!")) << name;
  }
  EXPECT_EQ(ms::key_id_text(key->key_id), key_file.substr(key_file.find('\n') - 16, 16));

  // Signatures made the way the tests make them pass the real tool's check, so
  // the in-test signer is a faithful stand-in for it.
  const TestKey k = TestKey::generate();
  tv::testing::write_text(dir / "k.pub", k.public_key_file());
  for (bool prehashed : {true, false}) {
    tv::testing::write_text(dir / "k.minisig", k.sign(kData, {.prehashed = prehashed}));
    tv::testing::run_ok(
        {"minisign",
         {"-V", "-q", "-p", (dir / "k.pub").string(), "-x", (dir / "k.minisig").string(), "-m", file.string()}});
  }
}

}  // namespace
