#include <cstring>
#include <vector>

#include <sodium.h>

#include "updater/updater.h"

namespace kelto::updater {

namespace {

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  const char* end = nullptr;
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

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string file = unwrap(text);
  std::string_view key_line;
  for (auto line : lines_of(file)) {
    if (line.empty() || starts_with(line, "untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto raw = from_base64(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return err("업데이트 서명 공개 키의 형식이 올바르지 않습니다");
  PublicKey k;
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

Status verify_signature(std::string_view data, std::string_view signature, const PublicKey& key) {
  if (!sodium_ready()) return err("서명 검사 라이브러리를 시작하지 못했습니다");
  std::string file = unwrap(signature);
  auto lines = lines_of(file);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    return err("패키지 서명의 형식이 올바르지 않습니다");
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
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
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(s, digest, sizeof digest, key.key);
  } else {
    bad = crypto_sign_verify_detached(s, reinterpret_cast<const uint8_t*>(data.data()), data.size(), key.key);
  }
  if (bad) return err("패키지 서명이 맞지 않습니다");
  // The trusted comment is signed too, together with the signature.
  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  std::vector<uint8_t> signed_text(s, s + 64);
  signed_text.insert(signed_text.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_text.data(), signed_text.size(), key.key))
    return err("패키지 서명의 신뢰 주석이 맞지 않습니다");
  return {};
}

}  // namespace kelto::updater
