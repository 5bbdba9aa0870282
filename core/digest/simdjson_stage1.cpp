/*
 * Runs stage 1 of a simdjson DOM parser on its own and returns a view of the structural offsets it
 * stored in the parser, or nothing when stage 1 refuses.
 */
#include "digest/simdjson_stage1.h"

namespace kelto::jsonl {

std::optional<std::span<const uint32_t>> stage1_structurals(simdjson::dom::parser& parser, const uint8_t* bytes,
                                                           size_t length) {
  auto* stage = parser.implementation.get();
  if (!stage || length > parser.capacity()) return std::nullopt;
  if (stage->stage1(bytes, length, simdjson::stage1_mode::regular) != simdjson::SUCCESS) return std::nullopt;
  return std::span<const uint32_t>(stage->structural_indexes.get(), stage->n_structural_indexes);
}

}  // namespace kelto::jsonl
