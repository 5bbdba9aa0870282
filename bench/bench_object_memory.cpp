// The memory a JSON reader's tree takes, by shape: the most heap in use
// while a text is read, and what the tree keeps once it is read, against
// nlohmann's own ordered tree builder on the same text in the same run.
// Goal: within a small factor of nlohmann's on every shape. A builder that
// gave every object room for 16 members took six times nlohmann's peak on
// an array of one-member objects (228 MB against 38 MB for 2 MiB).
//
// Heap bytes are counted by this program's own operator new and delete
// (what malloc hands out, usable size included), so the figures do not
// depend on what the allocator kept from earlier passes. Times are the
// median of a few passes, ours against nlohmann's. Each shape is read in a
// child process of its own.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "report_corpus.h"
#include "shared/json.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(size_t n, std::align_val_t a) {
  size_t al = static_cast<size_t>(a);
  return counted(std::aligned_alloc(al, (std::max<size_t>(n, 1) + al - 1) / al * al));
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }

using namespace kelto;

namespace {

struct Heap {
  size_t peak = 0;  // the most in use while reading, above what was in use before
  size_t kept = 0;  // in use by the tree once read
};

template <class Read>
Heap measure(Read read) {
  const size_t before = g_live.load();
  g_peak.store(before);
  json::Json tree = read();
  Heap h{g_peak.load() - before, g_live.load() - before};
  if (tree.is_null()) std::abort();
  return h;
}

// `element` repeated, as a JSON array of at least `bytes` bytes.
std::string array_of(const std::string& element, size_t bytes) {
  std::string out = "[";
  while (out.size() < bytes) {
    if (out.size() > 1) out += ',';
    out += element;
  }
  return out + "]";
}

// {"a0":0,"a1":0,...} of at least `bytes` bytes.
std::string one_object(size_t bytes) {
  std::string out = "{";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += "\"a" + std::to_string(i) + "\":0";
  }
  return out + "}";
}

// An agent's summary answer of `bytes` bytes: many small blocks, each an
// object of a few members with a short list.
std::string answer_of(size_t bytes) {
  std::string out = R"({"headline":"h","time":[)";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += R"({"label":"l)" + std::to_string(i) + R"(","project":"p","turns":["t)" + std::to_string(i) +
           R"("],"note":""})";
  }
  return out + "]}";
}

double mb(size_t b) { return static_cast<double>(b) / (1 << 20); }

}  // namespace

int main() {
  struct Shape {
    const char* what;
    std::string text;
  };
  const std::vector<Shape> shapes = {
      {"array of one-member objects", array_of(R"({"a":0})", 2 << 20)},
      {"array of empty objects", array_of("{}", 2 << 20)},
      {"array of four-member objects", array_of(R"({"id":1,"name":"x","ok":true,"n":null})", 2 << 20)},
      {"array of 20-member objects",
       array_of(one_object(150), 2 << 20)},
      {"array of two-number arrays", array_of("[1,2]", 2 << 20)},
      {"nested one-member objects", [] {
         std::string t;
         for (int i = 0; i < 1000; ++i) t += R"({"k":)";
         t += "0";
         for (int i = 0; i < 1000; ++i) t += "}";
         return array_of(t, 2 << 20);
       }()},
      {"one object of short keys (256 KiB)", one_object(256 << 10)},
      {"agent answer of small blocks (4 MiB)", answer_of(4 << 20)},
  };
  std::printf("heap while reading (peak) and held by the tree (kept), ours against nlohmann's ordered builder\n");
  size_t sink = 0;
  for (const Shape& s : shapes) {
    // Each shape in a child of its own: what an earlier shape left in the
    // allocator's free lists would change the times of the next.
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
      continue;
    }
    Heap ours = measure([&] { return std::move(json::parse_ordered(s.text)).value(); });
    Heap strict = measure([&] { return std::move(json::parse_strict(s.text)).value(); });
    Heap theirs = measure([&] { return json::Json::parse(s.text); });
    double ours_ms = bench::median_ms(5, [&] { sink += json::parse_ordered(s.text)->size(); });
    double theirs_ms = bench::median_ms(5, [&] { sink += json::Json::parse(s.text).size(); });
    std::printf("  %-38s %5.2f MiB text\n", s.what, mb(s.text.size()));
    std::printf("    peak: ours %8.1f MiB (strict %8.1f), nlohmann %8.1f MiB: %5.2fx\n", mb(ours.peak), mb(strict.peak),
                mb(theirs.peak), static_cast<double>(ours.peak) / static_cast<double>(theirs.peak));
    std::printf("    kept: ours %8.1f MiB, nlohmann %8.1f MiB: %5.2fx\n", mb(ours.kept), mb(theirs.kept),
                static_cast<double>(ours.kept) / static_cast<double>(theirs.kept));
    std::printf("    time: ours %8.2f ms, nlohmann %8.2f ms: %5.2fx\n", ours_ms, theirs_ms, ours_ms / theirs_ms);
    std::fflush(stdout);
    std::_Exit(sink == 0);
  }
  return 0;
}
