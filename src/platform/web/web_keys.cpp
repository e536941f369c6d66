// KeyboardEvent.code names to KeyCodes, by a look through CODE_KEYS (a key
// event or two a second: no index needed).

#include "platform/web/web_keys.h"

#include <cstring>

namespace platform::web {

int keycode_of_code(const char* code) {
  if (!code || !*code) {
    return 0;
  }
  for (const CodeRow& row : CODE_KEYS) {
    if (std::strcmp(row.code, code) == 0) {
      return row.key;
    }
  }
  return 0;
}

const char* code_of_keycode(int key) {
  for (const CodeRow& row : CODE_KEYS) {
    if (row.key == key) {
      return row.code;
    }
  }
  return "";
}

// F5, F11, F12.
inline constexpr int BROWSER_KEYS[] = {63, 87, 88};

bool browser_keeps(int key, bool ctrl, bool meta) {
  if (ctrl || meta) {
    return true;
  }
  for (const int browser_key : BROWSER_KEYS) {
    if (key == browser_key) {
      return true;
    }
  }
  return false;
}

} // namespace platform::web
