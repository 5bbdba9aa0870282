/*
 * Unpacks a gzip-compressed tar package into an existing folder. gunzip inflates the whole archive
 * in memory up to MAX_UNPACKED; unpack_tar_gz then walks the 512-byte headers, checking each
 * checksum and size and carrying pax and GNU long-name records over to the next real entry. Each
 * name passes parts_of, which refuses absolute and climbing names, and is created below folders
 * opened by open_parent without following links. Regular files, folders and both kinds of link are
 * written; any other type, a truncated archive or a missing end block fails the unpack, leaving
 * what was already written in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <zlib.h>

#include "shared/fd.h"
#include "updater/updater.h"

namespace kelto::updater {

namespace {

// A signed package is ours, but a fault in our own release must still not
// fill the disk.
constexpr uint64_t MAX_UNPACKED = 4ull << 30;

Result<std::string> gunzip(std::string_view in) {
  std::string out;
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a zlib one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return err("압축을 풀 준비를 하지 못했습니다");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each chunk, so the output can pass the cap by less than one 64 KiB buffer
    // before failing.
    if (out.size() > MAX_UNPACKED) {
      inflateEnd(&z);
      return err("패키지가 너무 큽니다");
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Concatenated members are one stream to gzip.
      if (inflateReset(&z) != Z_OK) break;
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the input ended inside the stream
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return err("패키지의 압축이 깨졌거나 잘렸습니다");
  return out;
}

// Reads a numeric header field: big-endian binary when the first byte's high bit is set, otherwise
// optional leading spaces, octal digits, then only spaces or NULs.
std::optional<uint64_t> octal(const char* p, size_t n) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {  // GNU base-256
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  return any ? std::optional<uint64_t>(v) : std::optional<uint64_t>(0);
}

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

bool checksum_ok(const char* h) {
  auto want = octal(h + 148, 8);
  if (!want) return false;
  uint64_t sum = 0;
  // The checksum is the plain byte sum of the 512-byte header with its own 8-byte field counted as
  // spaces: a header otherwise all zero sums to 256.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *want;
}

// The parts of a name inside the package; nothing for an absolute name or
// one that climbs with "..".
std::optional<std::vector<std::string>> parts_of(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    // Empty and "." parts are dropped, so "./pkg//bin/" gives "pkg", "bin" and "./" alone gives no
    // parts.
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

using files::Fd;

// Opens the folder that will hold an entry, creating what is missing and
// refusing any link on the way, so every name lands where it says.
Result<int> open_parent(int root, const std::vector<std::string>& parts, const std::string& name) {
  int dir = dup(root);
  if (dir < 0) return err(std::strerror(errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is let through since the name may have appeared after the failed open; the reopen
      // below decides whether it is a usable folder.
      if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        int e = errno;
        close(dir);
        return err(fmt::format("{}: {}", name, std::strerror(e)));
      }
      next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int e = errno;
      close(dir);
      if (e == ELOOP || e == ENOTDIR) return err(fmt::format("패키지의 {} 항목이 링크를 거쳐 갑니다", name));
      return err(fmt::format("{}: {}", name, std::strerror(e)));
    }
    close(dir);
    dir = next;
  }
  return dir;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// pax records: "<len> <key>=<value>\n"
void read_pax(std::string_view data, std::string& path, std::string& link) {
  // Only path and linkpath are kept, for the next entry; a malformed length ends parsing quietly
  // with what was read so far.
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return;
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return;
      len = len * 10 + (data[i] - '0');
    }
    // len counts the whole record, digits, space and line feed included: "12 path=abc\n" has len
    // 12 and sp 2, giving the record "path=abc".
    if (len <= sp + 1 || len > data.size()) return;
    std::string_view rec = data.substr(sp + 1, len - sp - 2);  // without the line feed
    size_t eq = rec.find('=');
    if (eq != std::string_view::npos) {
      if (rec.substr(0, eq) == "path") path = std::string(rec.substr(eq + 1));
      if (rec.substr(0, eq) == "linkpath") link = std::string(rec.substr(eq + 1));
    }
    data.remove_prefix(len);
  }
}

}  // namespace

Status unpack_tar_gz(std::string_view archive, const fs::path& dest) {
  auto tar = gunzip(archive);
  if (!tar) return Error{tar.error()};
  Fd root(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return err(fmt::format("{}: {}", dest.string(), std::strerror(errno)));
  std::string_view t = *tar;
  size_t pos = 0;
  std::string long_name, long_link;
  bool ended = false;
  while (pos + 512 <= t.size()) {
    const char* h = t.data() + pos;
    bool zero = true;
    for (int i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
    if (zero) {
      ended = true;
      break;
    }
    if (!checksum_ok(h)) return err("패키지의 tar 머리말이 깨졌습니다");
    auto size = octal(h + 124, 12);
    // Written as a subtraction from what remains so a huge size cannot overflow the sum; the loop
    // condition keeps the subtraction from going below zero.
    if (!size || *size > t.size() - pos - 512) return err("패키지가 잘렸습니다");
    std::string_view data = t.substr(pos + 512, *size);
    // Data is padded to whole blocks: a 600-byte entry moves pos past its header and two data
    // blocks, 512 + 1024.
    pos += 512 + (*size + 511) / 512 * 512;
    char type = h[156];
    if (type == 'x') {
      read_pax(data, long_name, long_link);
      continue;
    }
    if (type == 'g') continue;
    if (type == 'L' || type == 'K') {
      std::string v(data.data(), strnlen(data.data(), data.size()));
      (type == 'L' ? long_name : long_link) = v;
      continue;
    }
    std::string name = long_name;
    if (name.empty()) {
      name = field(h, 100);
      std::string prefix = field(h + 345, 155);
      // ustar headers may split a long name, with the 155-byte prefix joined before the 100-byte
      // name.
      if (std::memcmp(h + 257, "ustar", 5) == 0 && !prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = long_link.empty() ? field(h + 157, 100) : long_link;
    long_name.clear();
    long_link.clear();
    auto parts = parts_of(name);
    if (!parts) return err(fmt::format("패키지의 {} 항목이 폴더 밖을 가리킵니다", name));
    if (parts->empty()) continue;  // "./" itself
    auto mode = octal(h + 100, 8);
    // Only permission bits survive, so setuid, setgid and sticky bits are dropped; an unreadable
    // mode defaults to 0644.
    mode_t perm = static_cast<mode_t>(mode.value_or(0644) & 0777);
    auto parent = open_parent(root.get(), *parts, name);
    if (!parent) return Error{parent.error()};
    Fd dir(*parent);
    const char* last = parts->back().c_str();
    switch (type) {
      case '0':
      case '\0':
      case '7': {
        // O_EXCL refuses any existing name, a link included, so no entry writes through or over
        // another; owner write is added for the write and fchmod then sets the exact mode. Type
        // '7' is treated as a regular file.
        Fd f(openat(dir.get(), last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm | 0200));
        if (f.get() < 0) return err(fmt::format("{}: {}", name, std::strerror(errno)));
        if (auto w = write_all(f.get(), data); !w) return err(fmt::format("{}: {}", name, w.error()));
        if (fchmod(f.get(), perm) != 0) return err(fmt::format("{}: {}", name, std::strerror(errno)));
        break;
      }
      case '5': {
        // 0700 is added so later entries can be created inside; an existing folder, perhaps made
        // by open_parent for an earlier entry, is accepted.
        if (mkdirat(dir.get(), last, perm | 0700) != 0) {
          struct stat st;
          if (errno != EEXIST || fstatat(dir.get(), last, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return err(fmt::format("{}: {}", name, std::strerror(errno ? errno : EEXIST)));
        }
        break;
      }
      case '2': {
        // A relative target that never climbs stays below the link's own
        // folder, whatever other links it passes through.
        auto target = parts_of(link);
        if (!target || target->empty()) return err(fmt::format("패키지의 링크 {}가 폴더 밖을 가리킵니다", name));
        if (symlinkat(link.c_str(), dir.get(), last) != 0) return err(fmt::format("{}: {}", name, std::strerror(errno)));
        break;
      }
      case '1': {
        auto target = parts_of(link);
        if (!target || target->empty()) return err(fmt::format("패키지의 링크 {}가 폴더 밖을 가리킵니다", name));
        // The target is found from the package root through folders opened without following
        // links, and linkat with no flags does not follow a link at the target either.
        auto tparent = open_parent(root.get(), *target, link);
        if (!tparent) return Error{tparent.error()};
        Fd tdir(*tparent);
        if (linkat(tdir.get(), target->back().c_str(), dir.get(), last, 0) != 0)
          return err(fmt::format("{}: {}", name, std::strerror(errno)));
        break;
      }
      default:
        return err(fmt::format("패키지의 {} 항목은 풀 수 없는 종류입니다", name));
    }
  }
  // Data that runs out before an all-zero block counts as truncated.
  if (!ended) return err("패키지가 잘렸습니다");
  return {};
}

}  // namespace kelto::updater
