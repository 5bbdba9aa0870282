/*
 * Checks minisign signatures with libsodium and reads the release a signature vouches for.
 * parse_public_key yields an 8-byte key id and a 32-byte key; verify_signature checks the detached
 * signature over the package bytes, then the global signature over that signature and its trusted
 * comment, and returns the comment. check_signed_release then requires the comment to name this
 * platform, the offered version and a version newer than the running one.
 */
#include <cstring>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <sodium.h>

#include "updater/updater.h"

namespace kelto::updater {

namespace {

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  // Empty text would hand the decoder a null buffer.
  if (text.empty()) return std::nullopt;
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  const char* end = nullptr;
  // Line breaks inside the text are skipped; end must reach the last character, so trailing junk
  // such as a space fails the decode instead of being cut off.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return before the line feed is dropped, so CRLF files split like LF ones; a final
    // line feed adds no empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A minisign file given as itself or wrapped once more in base64, as update
// manifests carry it.
std::string unwrap(std::string_view text) {
  if (text.find("untrusted comment:") != std::string_view::npos) return std::string(text);
  // Trailing whitespace is trimmed because from_base64 refuses anything after the last base64
  // character.
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  if (auto raw = from_base64(t)) {
    std::string s(raw->begin(), raw->end());
    if (s.find("untrusted comment:") != std::string::npos) return s;
  }
  return std::string(text);
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  if (blank(text)) return err("업데이트 서명 공개 키가 비어 있습니다");
  std::string file = unwrap(text);
  std::string_view key_line;
  for (auto line : lines_of(file)) {
    // The first line that is neither empty nor an untrusted comment is the key; with none,
    // from_base64 refuses the empty key_line.
    if (line.empty() || starts_with(line, "untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto raw = from_base64(key_line);
  // 42 bytes: a two-byte algorithm tag, which must be "Ed", the 8-byte key id and the 32-byte
  // public key, as the copies below take them.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return err("업데이트 서명 공개 키의 형식이 올바르지 않습니다");
  PublicKey k;
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

Result<std::string> verify_signature(std::string_view data, std::string_view signature, const PublicKey& key) {
  if (blank(signature)) return err("패키지 서명이 비어 있습니다");
  if (!sodium_ready()) return err("서명 검사 라이브러리를 시작하지 못했습니다");
  std::string file = unwrap(signature);
  auto lines = lines_of(file);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    return err("패키지 서명의 형식이 올바르지 않습니다");
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // The signature line decodes to 74 bytes: the two-byte algorithm tag, the 8-byte key id and the
  // 64-byte signature at offset 10.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return err("패키지 서명의 형식이 올바르지 않습니다");
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0) return err("패키지 서명의 키가 설정된 키와 다릅니다");
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    prehashed = false;
  else
    return err("패키지 서명의 알고리즘을 알 수 없습니다");
  const uint8_t* s = sig->data() + 10;
  int bad;
  if (prehashed) {
    // An unkeyed BLAKE2b digest of crypto_generichash_BYTES_MAX (64) bytes; the signer must have
    // hashed the same way for it to verify.
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(s, digest, sizeof digest, key.key);
  } else {
    bad = crypto_sign_verify_detached(s, reinterpret_cast<const uint8_t*>(data.data()), data.size(), key.key);
  }
  if (bad) return err("패키지 서명이 맞지 않습니다");
  // The trusted comment is signed too, together with the signature.
  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the 64 raw signature bytes followed by the trusted comment without
  // its prefix, binding the comment to this exact signature.
  std::vector<uint8_t> signed_text(s, s + 64);
  signed_text.insert(signed_text.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_text.data(), signed_text.size(), key.key))
    return err("패키지 서명의 신뢰 주석이 맞지 않습니다");
  // Returned only after both checks pass, so the version and platform read from it are vouched for
  // by the key.
  return std::string(trusted);
}

Result<SignedRelease> parse_trusted_comment(std::string_view comment) {
  SignedRelease r;
  bool has_version = false, has_platform = false;
  size_t i = 0;
  // Fields are split on spaces and tabs and matched by prefix; others are ignored. Example:
  // "timestamp:1 file:a platform:x version:1.2.0" gives version "1.2.0" and platform "x".
  while (i < comment.size()) {
    size_t start = comment.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    size_t end = comment.find_first_of(" \t", start);
    std::string_view field = comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    i = end == std::string_view::npos ? comment.size() : end;
    for (auto [name, value, seen] : {std::tuple{std::string_view("version:"), &r.version, &has_version},
                                      std::tuple{std::string_view("platform:"), &r.platform, &has_platform}}) {
      if (field.substr(0, name.size()) != name) continue;
      if (*seen) return err(fmt::format("패키지 서명의 신뢰 주석에 {}가 두 번 있습니다", name.substr(0, name.size() - 1)));
      *seen = true;
      *value = std::string(field.substr(name.size()));
    }
  }
  if (!has_version || r.version.empty()) return err("패키지 서명의 신뢰 주석에 버전이 없습니다");
  if (!has_platform || r.platform.empty()) return err("패키지 서명의 신뢰 주석에 플랫폼이 없습니다");
  return r;
}

Status check_signed_release(std::string_view trusted_comment, std::string_view offered_version,
                            std::string_view running_version) {
  auto signed_release = parse_trusted_comment(trusted_comment);
  if (!signed_release) return Error{signed_release.error()};
  if (signed_release->platform != PLATFORM)
    return err(fmt::format("서명된 패키지는 다른 플랫폼({})용입니다", signed_release->platform));
  // Compared by version rules, not as text, so a signed "v1.2.0+b" matches an offered "1.2.0".
  auto same = compare_versions(signed_release->version, offered_version);
  if (!same || *same != 0)
    return err(fmt::format("서명된 패키지의 버전 {}이 알려진 새 버전 {}과 다릅니다", signed_release->version,
                           offered_version));
  // The signed text itself must name a newer release than the one running, so an older signed
  // package cannot replace it whatever the manifest said.
  auto newer = compare_versions(signed_release->version, running_version);
  if (!newer || *newer <= 0)
    return err(fmt::format("서명된 패키지의 버전 {}이 지금 버전 {}보다 새롭지 않습니다", signed_release->version,
                           running_version));
  return {};
}

}  // namespace kelto::updater
