#pragma once
// Throw-away minisign key pairs made in the test, and signatures written in
// minisign's file format, so tests never need a key from the repository.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace tv::testing {

inline std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
inline std::string base64(std::string_view s) {
  return base64(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct SignOptions {
  bool prehashed = true;  // "ED"; false: "Ed", the file itself
  std::string trusted_comment = "timestamp:1700000000\tfile:tolvanger";
};

struct TestKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  static TestKey generate() {
    if (sodium_init() < 0) std::abort();
    TestKey k;
    randombytes_buf(k.key_id.data(), k.key_id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }

  // The key file's two lines.
  [[nodiscard]] std::string public_key_file() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id.begin(), key_id.end());
    raw.insert(raw.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + base64(raw.data(), raw.size()) + "\n";
  }
  // The form the application's settings carry: base64 of the key file.
  [[nodiscard]] std::string public_key_setting() const { return base64(public_key_file()); }

  // A .minisig file for `data`.
  [[nodiscard]] std::string sign(std::string_view data, const SignOptions& o = {}) const {
    std::array<std::uint8_t, 64> hash{};
    const auto* msg = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t msg_len = data.size();
    if (o.prehashed) {
      crypto_generichash(hash.data(), hash.size(), msg, msg_len, nullptr, 0);
      msg = hash.data();
      msg_len = hash.size();
    }
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg, msg_len, sk.data());

    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(o.prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), sig.begin(), sig.end());

    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), o.trusted_comment.begin(), o.trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());

    return "untrusted comment: signature from a test key\n" + base64(line.data(), line.size()) +
           "\ntrusted comment: " + o.trusted_comment + "\n" + base64(global.data(), global.size()) + "\n";
  }
};

// Replaces the trusted comment of a .minisig text, leaving its signatures as
// they were.
inline std::string with_trusted_comment(std::string minisig, std::string_view comment) {
  auto start = minisig.find("trusted comment: ", minisig.find('\n'));
  auto end = minisig.find('\n', start);
  return minisig.replace(start, end - start, "trusted comment: " + std::string(comment));
}

}  // namespace tv::testing
