/*
 * Looks up the page's built-in files by their exact site path, and picks the content type a path
 * is served with from its extension.
 */
#include "assets.h"

namespace kelto::assets {

// Linear scan with an exact, case-sensitive match: the pointer points into the vector that all()
// returns, and a path that is not built in gives nullptr.
const Asset* find(std::string_view path) {
  for (const auto& a : all())
    if (a.path == path) return &a;
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext TYPES[] = {
      {".html", "text/html;charset=utf-8"},       {".js", "text/javascript;charset=utf-8"},
      {".mjs", "text/javascript;charset=utf-8"},  {".css", "text/css;charset=utf-8"},
      {".svg", "image/svg+xml"},                  {".png", "image/png"},
      {".jpg", "image/jpeg"},                     {".ico", "image/x-icon"},
      {".json", "application/json"},              {".map", "application/json"},
      {".woff2", "font/woff2"},                   {".woff", "font/woff"},
      {".ttf", "font/ttf"},                       {".wasm", "application/wasm"},
      {".txt", "text/plain;charset=utf-8"},       {".webmanifest", "application/manifest+json"},
  };
  // The first suffix in table order wins, case-sensitively: "/index.html" gives text/html, while
  // "/LOGO.PNG" or a name with no listed extension falls to octet-stream.
  for (const auto& t : TYPES)
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.type;
  return "application/octet-stream";
}

}  // namespace kelto::assets
