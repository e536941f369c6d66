/*
 * Keeps the files of a web page in memory and finds them by request path. load_site fills the
 * shared state from a folder, giving each file a media type, a content tag and, where it is
 * smaller, a gzip copy; load_placeholder_site fills it with one built-in page instead. Both empty
 * the state first, so a pointer from site_file is valid only until the next load. No lock guards
 * the state, so loading must be finished before other threads look files up.
 */
#include "server/site.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

namespace server {

namespace {

struct SiteState {
  std::map<std::string, SiteFile> files; // by request path
};

SiteState state;

struct MimeType {
  const char* extension;
  const char* type;
};

inline constexpr MimeType MIME_TYPES[] = {
    {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
    {".wasm", "application/wasm"},         {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},                 {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},             {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"}, {".md", "text/plain; charset=utf-8"},
    {".zrp", "application/octet-stream"},  {".webmanifest", "application/manifest+json"},
};

// Compares the end of the name, case included, and the name must be longer than the extension.
// "app.js" matches ".js", while "app.js.map" falls through to the general binary type. The result
// points to a string literal, so SiteFile can keep it without owning it.
const char* type_of(const std::string& name) {
  for (const MimeType& m : MIME_TYPES) {
    const std::string ext = m.extension;
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      return m.type;
    }
  }
  return "application/octet-stream";
}

// An empty result means the plain bytes are to be used, either because zlib failed or because the
// gzip form is not smaller. An empty file ends up here too, since the wrapper alone takes space.
std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& data) {
  z_stream z = {};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // Sized from zlib's upper bound so that the single Z_FINISH call below can complete the stream;
  // anything but Z_STREAM_END is treated as failure.
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END || out.size() >= data.size()) {
    return {};
  }
  return out;
}

std::string etag_of(const std::vector<uint8_t>& data) {
  // FNV-1a over the bytes: a build that changes a file changes its tag.
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : data) {
    h = (h ^ b) * 0x100000001B3ull;
  }
  // Needs 19 bytes: 16 hex digits, two quotes and the terminating zero.
  char text[24];
  std::snprintf(text, sizeof(text), "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

} // namespace

bool load_site(const std::string& dir, std::string& error) {
  state = SiteState{};
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) {
    error = "cannot read the page's folder " + dir;
    return false;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') {
      continue;
    }
    const std::string path = dir + "/" + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    SiteFile file;
    file.plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that could not be opened fails the whole load rather than being left out of the page.
    if (!in.good() && !in.eof()) {
      ::closedir(folder);
      error = "cannot read " + path;
      return false;
    }
    file.type = type_of(name);
    file.gzip = gzip_of(file.plain);
    file.etag = etag_of(file.plain);
    // Keys carry the leading slash of a request path, so app.js is stored as /app.js.
    state.files["/" + name] = std::move(file);
  }
  ::closedir(folder);
  if (!state.files.count("/index.html")) {
    error = "the page's folder " + dir + " holds no index.html (build it with make web)";
    return false;
  }
  return true;
}

void load_placeholder_site() {
  state = SiteState{};
  static const char PAGE[] =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Zindrel</title>"
      "<p>The Zindrel web page is not installed on this server (it is built with <code>make web</code> "
      "and served with <code>zindrel-server --web-dir build-web</code>). Its rooms are open to the "
      "window: <code>zindrel --new-room</code> with this page's address makes one and prints its invite "
      "link, and <code>zindrel --join LINK</code> joins it.</p></html>\n";
  SiteFile file;
  file.type = type_of("index.html");
  // The minus one leaves out the literal's terminating zero. The gzip field stays empty, so this
  // page has only its plain form.
  file.plain.assign(PAGE, PAGE + sizeof(PAGE) - 1);
  file.etag = etag_of(file.plain);
  state.files["/index.html"] = std::move(file);
}

const SiteFile* site_file(const std::string& path) {
  // Paths are matched exactly against the loaded keys and never reach the file system.
  const auto it = state.files.find(path == "/" ? "/index.html" : path);
  return it == state.files.end() ? nullptr : &it->second;
}

} // namespace server
