// The web page that zindrel-server serves: every file of the built page's
// folder, read once at the start, each also compressed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace server {

struct SiteFile {
  const char* type = "application/octet-stream";
  std::vector<uint8_t> plain;
  std::vector<uint8_t> gzip; // empty when compressing gains nothing
  std::string etag;          // a hash of the contents, quoted
};

// Reads the regular files directly in dir (no subfolders, no dot files).
// False with a reason when dir cannot be read or holds no index.html.
bool load_site(const std::string& dir, std::string& error);
// A page of its own that says the web page is not installed here.
void load_placeholder_site();
// The file for a request path ("/" is index.html), or nullptr.
const SiteFile* site_file(const std::string& path);

} // namespace server
