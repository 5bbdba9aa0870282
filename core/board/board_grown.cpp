#include "board/board_grown.h"

namespace kelto {

GrownMark mark_after(const files::FileIdentity& id, uint64_t offset, std::string_view bytes) {
  const size_t nl = bytes.rfind('\n');
  // A window without a line feed names no line's end to go on from.
  if (nl == std::string_view::npos) return GrownMark{};
  return GrownMark{id, offset + nl + 1};
}

std::optional<Grown> read_grown(const std::filesystem::path& path, const GrownMark& mark, uint64_t max_bytes) {
  if (mark.end == 0) return std::nullopt;
  auto reader = files::BlockReader::open(path);
  if (!reader || reader->id() != mark.id || reader->size() < mark.end || reader->size() - mark.end > max_bytes)
    return std::nullopt;
  Grown g;
  g.mark = mark;
  for (uint64_t at = mark.end; at < reader->size();) {
    auto block = reader->read(at, static_cast<size_t>(std::min<uint64_t>(reader->size() - at, 1u << 20)));
    if (!block) return std::nullopt;
    if (block->empty()) break;
    g.lines.append(*block);
    at += block->size();
  }
  // The last line may still be being written: it is read at the next look.
  const size_t nl = g.lines.rfind('\n');
  g.lines.resize(nl == std::string::npos ? 0 : nl + 1);
  g.mark.end += g.lines.size();
  return g;
}

}  // namespace kelto
