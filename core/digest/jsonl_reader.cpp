// Reading a JSON Lines file line by line with one reused parser: the read
// buffer and its growth, the line split, and the parse of a whole line or
// of only what a reader keeps of it (jsonl_skim.h).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "digest/digest.h"
#include "digest/jsonl_index.h"
#include "shared/allocator.h"
#include "shared/files.h"

namespace kelto {

namespace {

// What one read() asks for. Small enough that the bytes are still in the
// core's own cache when the line split and the parser walk them, which
// matters most when every core reads a file of its own.
constexpr size_t kReadChunk = 256u << 10;
// The buffer and the parser keep room for the longest line they saw, up
// to these; past them, they are given back after the file. Memory kept
// from file to file spares a page fault for every page touched again,
// which costs more than the bytes it holds.
constexpr size_t kKeptBufferCapacity = 4u << 20;
constexpr size_t kKeptParserCapacity = 8u << 20;
// The smallest capacity a parser starts with; beyond it, it grows by
// doubling, so that a file whose lines get longer and longer does not
// make it give up and fault in fresh memory at every longer line.
constexpr size_t kFirstParserCapacity = 64u << 10;

// Rewrites integer literals outside strings that no 64-bit integer holds
// (JavaScript writes numbers up to 1e21 with all their digits) as fractions,
// so the line parses and such a member reads as "not a count" instead of the
// whole line being lost. None when there is nothing to rewrite.
std::optional<std::string> widen_big_integers(std::string_view line) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t i = 0, copied = 0;
  while (i < line.size()) {
    char c = line[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    bool negative = c == '-';
    if (negative) ++i;
    size_t digits_from = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    std::string_view digits = line.substr(digits_from, i - digits_from);
    bool fraction = i < line.size() && (line[i] == '.' || line[i] == 'e' || line[i] == 'E');
    if (fraction || digits.empty()) continue;
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    bool fits = digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
    if (fits) continue;
    out.append(line.substr(copied, i - copied));
    out.append(".0");
    copied = i;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(line.substr(copied));
  return out;
}

}  // namespace

JsonlReader::JsonlReader() = default;

JsonlReader& JsonlReader::of_this_thread() {
  thread_local JsonlReader reader;
  return reader;
}

JsonlReader::~JsonlReader() { close(); }

void JsonlReader::close(bool release) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!release) return;
  if (cap_ > kKeptBufferCapacity + simdjson::SIMDJSON_PADDING) {
    buf_.reset();
    cap_ = 0;
  }
  if (parser_.capacity() > kKeptParserCapacity) parser_ = simdjson::dom::parser();
  if (allocator::heavy_job_running()) {
    // The job's heaps take large pages: what a reader kept after the job
    // would hold whole ones at rest. The thread's own reader keeps its
    // buffers for the next file of the job (fresh ones were faulted in for
    // every file) and gives them back when the job is over; any other
    // reader gives them back now.
    if (this == &of_this_thread())
      allocator::release_when_jobs_end([] { of_this_thread().give_back(); });
    else
      give_back();
  }
}

void JsonlReader::give_back() {
  if (fd_ >= 0) return;  // a file is being read: what it uses stays
  buf_.reset();
  cap_ = 0;
  parser_ = simdjson::dom::parser();
  std::string().swap(widened_);
  std::string().swap(kept_);
  std::vector<uint32_t>().swap(structurals_);
}

size_t JsonlReader::held_bytes() const {
  return cap_ + parser_.capacity() + widened_.capacity() + kept_.capacity() +
         structurals_.capacity() * sizeof(uint32_t);
}

Status JsonlReader::open(const fs::path& path) {
  close();
  // A regular file reads as usual with O_NONBLOCK left on; a file system
  // that answers EAGAIN all the same has it cleared then (fill).
  auto fd = files::open_regular(path, nullptr, true);
  if (!fd) return err(fd.error());
  fd_ = *fd;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!buf_) {
    cap_ = kReadChunk + simdjson::SIMDJSON_PADDING;
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  }
  begin_ = end_ = 0;
  eof_ = failed_ = skipping_ = blocking_ = false;
  return {};
}

// Reads more bytes after what is held, first moving the unfinished line to
// the front and growing the buffer when that line fills it. The buffer
// always keeps simdjson's padding after the held bytes.
bool JsonlReader::fill() {
  if (eof_ || failed_ || fd_ < 0) return false;
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Doubled when the held line fills it, but never past the longest line
  // kept and one chunk (next_line drops a line before it gets longer); the
  // last step goes straight there, so old and new buffer never both hold
  // twice the limit.
  const size_t most = kMaxLineBytes + kReadChunk;
  const size_t room = cap_ - simdjson::SIMDJSON_PADDING;
  if (room - end_ < kReadChunk / 2 && room < most) {
    size_t cap = (room * 2 >= kMaxLineBytes ? most : room * 2) + simdjson::SIMDJSON_PADDING;
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  const size_t want = std::min(cap_ - simdjson::SIMDJSON_PADDING - end_, kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !blocking_) {
        int fl = ::fcntl(fd_, F_GETFL);
        blocking_ = fl >= 0 && ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK) == 0;
        if (blocking_) continue;
      }
      failed_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    // The parser may look at the padding; keep it defined.
    std::memset(buf_.get() + end_, ' ', simdjson::SIMDJSON_PADDING);
    return true;
  }
}

std::optional<std::string_view> JsonlReader::next_line() {
  size_t scanned = begin_;
  for (;;) {
    if (const void* nl = std::memchr(buf_.get() + scanned, '\n', end_ - scanned)) {
      size_t at = static_cast<const char*>(nl) - buf_.get();
      std::string_view line(buf_.get() + begin_, at - begin_);
      begin_ = at + 1;
      if (skipping_) {
        // The end of a line too long to keep: it counts as a bad line.
        skipping_ = false;
        scanned = begin_;
        continue;
      }
      return line;
    }
    if (skipping_ || end_ - begin_ > kMaxLineBytes) {
      // A line past the limit (a file that never ends a line, such as a
      // link to a device) is dropped as it is read, never held whole.
      skipping_ = true;
      begin_ = end_;
    }
    size_t held = end_ - begin_;
    if (!fill()) break;
    scanned = begin_ + held;  // fill() moved the held bytes to the front
  }
  if (skipping_) {
    skipping_ = false;
    return std::nullopt;
  }
  if (failed_ || begin_ == end_) return std::nullopt;
  // A last line without a line feed.
  std::string_view line(buf_.get() + begin_, end_ - begin_);
  begin_ = end_;
  return line;
}

simdjson::simdjson_result<simdjson::dom::element> JsonlReader::parse(std::string_view line) {
  reserve_parser(line.size());
  // Lines handed out by next_line lie inside buf_ with the padding behind.
  auto r = parser_.parse(reinterpret_cast<const uint8_t*>(line.data()), line.size(), false);
  if (r.error() != simdjson::NUMBER_ERROR) return r;
  auto widened = widen_big_integers(line);
  if (!widened) return r;
  widened_ = std::move(*widened);
  size_t size = widened_.size();
  widened_.append(simdjson::SIMDJSON_PADDING, ' ');
  reserve_parser(size);
  return parser_.parse(widened_.data(), size, false);
}

std::atomic<bool> JsonlReader::skimming{true};

// Below this a line is parsed whole: skimming it first would cost more than
// the values it leaves out.
constexpr size_t kSkimFrom = 2048;

simdjson::simdjson_result<simdjson::dom::element> JsonlReader::parse_kept(std::string_view line,
                                                                          const jsonl::Shape& shape) {
  if (line.size() >= kSkimFrom && skimming.load(std::memory_order_relaxed)) {
    if (jsonl::index_line(line, structurals_) && jsonl::keep_members(line, structurals_, shape, kept_)) {
      const size_t size = kept_.size();
      kept_.append(simdjson::SIMDJSON_PADDING, ' ');
      reserve_parser(size);
      auto r = parser_.parse(kept_.data(), size, false);
      if (!r.error()) {
        ++skimmed_;
        return r;
      }
    }
  }
  return parse(line);
}

// Left to itself, the parser grows to exactly each longer document.
void JsonlReader::reserve_parser(size_t size) {
  if (size <= parser_.capacity() && size <= parser_.doc.capacity()) return;
  // A line longer than what is kept gets exactly its size: it is given
  // back after the file anyway.
  size_t cap = size > kKeptParserCapacity ? size : std::min(kKeptParserCapacity, std::max(kFirstParserCapacity, std::bit_ceil(size)));
  // A failure here leaves the parser as it was; parse() then tries the
  // exact size itself and reports what it cannot do.
  if (parser_.doc.allocate(cap) != simdjson::SUCCESS) return;
  if (parser_.allocate(cap) != simdjson::SUCCESS) return;
}

}  // namespace kelto
