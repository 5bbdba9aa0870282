#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/stamped.h"
#include "stamped_cache.h"
#include "support.h"

using namespace kelto;

namespace {

struct Note : StampTaken {
  std::string text;
};

bool read_note(const json::Json& j, Note& n) {
  const json::Json* t = json::member(j, "text");
  if (!t || !t->is_string()) return false;
  n.text = t->get<std::string>();
  return true;
}

bool read_note_fast(simdjson::dom::element j, Note& n) {
  std::string_view t;
  if (j["text"].get_string().get(t)) return false;
  n.text = std::string(t);
  return true;
}

void write_note(const Note& n, json::Json& j) { j["text"] = n.text; }

using Notes = std::map<std::string, Note>;

constexpr int64_t kSecond = 1'000'000'000;

// A stamp taken long after its file last changed.
Note note(std::string text, uint64_t ino) {
  Note n;
  n.stamp = files::FileStamp{1, ino, 10, 1000, 0, 1000, 0};
  n.taken = 2000 * kSecond;
  n.text = std::move(text);
  return n;
}

std::map<std::string, std::string> texts(const Notes& notes) {
  std::map<std::string, std::string> out;
  for (const auto& [key, n] : notes) out[key] = n.text;
  return out;
}

// Both readers of one format: through simdjson, and through nlohmann only.
struct Reader {
  const char* name;
  StampedCacheFile<Note> file;
};
std::vector<Reader> readers(const std::string& version = "notes 1") {
  return {{"simdjson", StampedCacheFile<Note>(version, {"notes", "key", read_note, read_note_fast, write_note})},
          {"nlohmann", StampedCacheFile<Note>(version, {"notes", "key", read_note, nullptr, write_note})}};
}

}  // namespace

// Which kept values may answer for a file, by its stamp now.
TEST(Stamped, StillHoldsOnlyForTheSameSettledStamp) {
  const Note kept = note("a", 7);
  files::FileStamp other = kept.stamp;
  other.ctime_ns = 1;
  Note unsettled = kept;
  unsettled.taken = 1000 * kSecond + 5'000'000;  // 5 ms after the file changed
  struct Case {
    const char* name;
    const StampTaken& kept;
    std::optional<files::FileStamp> now;
    bool holds;
  } cases[] = {
      {"same stamp", kept, kept.stamp, true},
      {"changed since", kept, other, false},
      {"file gone", kept, std::nullopt, false},
      {"taken before it settled", unsettled, unsettled.stamp, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kept.still_holds(c.now), c.holds) << c.name;
}

// A cache file reads back what was written, less entries whose stamp had
// not settled; an entry that does not read is skipped and the others kept;
// a file that does not parse, or is of another version, reads as empty.
// Both readers answer the same for every text.
TEST(StampedCacheFile, DamagedEntrySkippedOthersKept) {
  Notes notes{{"a", note("first", 1)}, {"b", note("second", 2)}, {"c", note("third", 3)}};
  Note young = note("young", 4);
  young.taken = young.stamp.ctime_s * kSecond;  // the very moment it changed
  notes["d"] = young;
  const std::string text = readers()[0].file.text(notes);
  const std::map<std::string, std::string> all{{"a", "first"}, {"b", "second"}, {"c", "third"}};

  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    Notes back = r.file.read<Notes>(text);
    EXPECT_EQ(texts(back), all);
    for (const auto& [key, n] : back) EXPECT_TRUE(n.still_holds(notes.at(key).stamp)) << key;
  }

  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  const std::map<std::string, std::string> without_b{{"a", "first"}, {"c", "third"}};
  const std::map<std::string, std::string> none;
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"a stamp of another shape", with("[1,2,10,1000,0,1000,0]", "[1,2,10]"), without_b},
      {"a moment that is a fraction", with("\"key\":\"b\",\"stamp\":[1,2,10,1000,0,1000,0],\"taken\":2000000000000",
                                           "\"key\":\"b\",\"stamp\":[1,2,10,1000,0,1000,0],\"taken\":2.5"),
       without_b},
      {"no moment", with(",\"taken\":2000000000000,\"text\":\"second\"", ",\"text\":\"second\""), without_b},
      {"a value of another type", with("\"text\":\"second\"", "\"text\":2"), without_b},
      {"a key of another type", with("\"key\":\"b\"", "\"key\":5"), without_b},
      {"an entry that is no object", with("{\"key\":\"b\"", "7,{\"key\":\"b\""), all},
      {"a key given twice keeps its last value", with("\"text\":\"second\"", "\"text\":\"x\",\"text\":\"second\""),
       all},
      {"another version", with("notes 1", "notes 0"), none},
      {"not JSON", text.substr(0, text.size() - 2), none},
      {"no list", with("\"notes\":[", "\"other\":["), none},
      {"no file", "", none},
  };
  for (const Case& c : cases)
    for (const Reader& r : readers()) EXPECT_EQ(texts(r.file.read<Notes>(c.text)), c.want) << c.name << ", " << r.name;
}
