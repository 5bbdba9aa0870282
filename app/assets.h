// The page's files, built into the program.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelto::assets {

struct Asset {
  std::string_view path;  // from the site root: "/index.html", "/assets/..."
  const unsigned char* data;
  size_t size;
};

const std::vector<Asset>& all();
const Asset* find(std::string_view path);
// The content type served for a path, by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace kelto::assets
